/*
 * Talks SOCKS5 to the proxy at the other end of the channel's socket, until that socket leads to
 * the server. The messages follow a fixed order: the offer of authentication methods, the user
 * name and password if the proxy picks that method, then the connect request and its reply. Each
 * goes through the local helpers, which share one deadline and turn a failed step into a throw, so
 * the code after them handles only complete answers. The reply is read to its last byte, because
 * whatever follows on the socket belongs to the tunnel.
 */
#include "download/net/socks_tunnel.hpp"

#include "download/net/error_text.hpp"
#include "download/net/resolver.hpp"
#include "download/net/retry_advice.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace wsd::net {

namespace {

constexpr unsigned char version = 0x05;
constexpr unsigned char no_authentication = 0x00;
constexpr unsigned char username_password = 0x02;
constexpr unsigned char no_acceptable_method = 0xff;
// The user name and password exchange carries its own version number, not the 5 of the other
// messages.
constexpr unsigned char password_version = 0x01;
constexpr unsigned char connect_command = 0x01;
constexpr unsigned char ipv4_address = 0x01;
constexpr unsigned char domain_name = 0x03;
constexpr unsigned char ipv6_address = 0x04;
constexpr unsigned char succeeded = 0x00;

// Keeps only the low eight bits of the value, so a length passed here has to be at most 255 to
// arrive intact.
std::string byte(unsigned value) {
    return std::string(1, static_cast<char>(value));
}

// The address part of a request: an IP address, for the proxy to connect to as it is.
std::string address_field(const asio::ip::address& address) {
    // The bytes come in network order, as the request needs them: 4 after the type byte for IPv4,
    // 16 for IPv6.
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        return byte(ipv4_address) + std::string(bytes.begin(), bytes.end());
    }
    const auto bytes = address.to_v6().to_bytes();
    return byte(ipv6_address) + std::string(bytes.begin(), bytes.end());
}

} // namespace

void open_socks_tunnel(channel& over, const proxy_endpoint& proxy, const endpoint& where,
                       address_family family, clock::time_point deadline) {
    const std::string stage = "waiting for the proxy " + proxy.shown + " to open a tunnel to";
    const auto failed = [&](const error_code& error) {
        return over.cannot_connect("the SOCKS5 exchange failed: " + error_text(error, "proxy"),
                                   advice_for(error));
    };
    // Returns exactly `size` bytes or throws. Asking for no more than the message holds leaves
    // later bytes in the socket for the next reader.
    const auto receive = [&](std::size_t size) {
        std::string answer(size, '\0');
        const error_code error = over.run_step(deadline, stage, [&](auto done) {
            asio::async_read(over.socket(), asio::buffer(answer), done);
        });
        if (error)
            throw failed(error);
        return answer;
    };
    const auto exchange = [&](const std::string& request, std::size_t answer_size) {
        const error_code error = over.run_step(deadline, stage, [&](auto done) {
            asio::async_write(over.socket(), asio::buffer(request), done);
        });
        if (error)
            throw failed(error);
        return receive(answer_size);
    };

    // The greeting is thus 05 01 00 without credentials and 05 02 00 02 with them, the second byte
    // counting the methods.
    const std::string methods = proxy.has_credentials
                                    ? byte(no_authentication) + byte(username_password)
                                    : byte(no_authentication);
    const auto not_socks5 = [&] { return over.cannot_connect("the proxy does not speak SOCKS5"); };
    const std::string chosen = exchange(byte(version) + byte(methods.size()) + methods, 2);
    // Where char is signed, 0xff would be negative and never equal no_acceptable_method without
    // this cast.
    const auto method = static_cast<unsigned char>(chosen[1]);
    if (chosen[0] != version)
        throw not_socks5();
    over.tell([&] {
        return "The SOCKS5 proxy " + proxy.shown + " chose method " +
               std::to_string(static_cast<unsigned char>(method));
    });
    // A proxy that picks this method though it was not offered falls to the branch below and is
    // turned down there.
    if (method == username_password && proxy.has_credentials) {
        over.tell(
            [&] { return "Sending the user name " + proxy.user + " and password [redacted]"; });
        const std::string status =
            exchange(byte(password_version) + byte(proxy.user.size()) + proxy.user +
                         byte(proxy.password.size()) + proxy.password,
                     2);
        if (static_cast<unsigned char>(status[0]) != password_version)
            throw over.cannot_connect(
                "the proxy does not speak SOCKS5's user name and password authentication");
        if (status[1] != 0)
            throw over.cannot_connect("the proxy refused the user name and password");
    } else if (method != no_authentication) {
        throw over.cannot_connect(method == no_acceptable_method && !proxy.has_credentials
                                      ? "the proxy wants a user name and password"
                                      : "the proxy accepts none of the offered authentications");
    }

    std::string address;
    // For the socks5 kind the name is resolved on this side, and `family` applies; resolve throws
    // rather than return an empty list, so front() has an element. Otherwise the name goes to the
    // proxy behind a single length byte, hence the limit of 255: "example.org" is sent as 03 0b
    // and its 11 bytes.
    if (proxy.kind == proxy_kind::socks5 || where.host_is_address)
        address = address_field(
            resolve(over, where.host, where.port, family, deadline, false).front().address());
    else if (where.host.size() > 255)
        throw over.cannot_connect("a host name longer than 255 bytes cannot go to a SOCKS5 proxy");
    else
        address = byte(domain_name) + byte(where.host.size()) + where.host;
    const unsigned port = static_cast<unsigned>(std::stoul(where.port));
    over.tell([&] { return "Asking the SOCKS5 proxy for a tunnel to " + where.authority; });
    // The port goes high byte first: 443 becomes 01 bb. Only the first four bytes of the reply are
    // read here, as the fourth, the address type, decides how many follow.
    const std::string reply = exchange(byte(version) + byte(connect_command) + byte(0) + address +
                                           byte(port >> 8) + byte(port & 0xff),
                                       4);
    if (reply[0] != version)
        throw not_socks5();
    if (static_cast<unsigned char>(reply[1]) != succeeded) {
        const socks_reply_meaning meaning = socks_reply(static_cast<unsigned char>(reply[1]));
        throw over.cannot_connect("the proxy refused the tunnel: " + meaning.text, meaning.advice);
    }
    // The address the proxy connected from and its port, which this side has no use for.
    const auto address_type = static_cast<unsigned char>(reply[3]);
    // Starts with the two bytes of the port: an IPv4 reply leaves 6 bytes to read, an IPv6 one 18,
    // and a name of 11 bytes 13, once its length byte has been read.
    std::size_t rest = 2;
    if (address_type == ipv4_address)
        rest += 4;
    else if (address_type == ipv6_address)
        rest += 16;
    else if (address_type == domain_name)
        rest += static_cast<unsigned char>(receive(1)[0]);
    else
        throw over.cannot_connect("the proxy's reply has an unknown address type");
    // Left unread, these bytes would be taken for the start of the server's own data.
    receive(rest);
    over.tell([] { return "The SOCKS5 proxy opened the tunnel"; });
}

} // namespace wsd::net
