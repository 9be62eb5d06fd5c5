/*
 * Turns a host and port into a non-empty list of TCP endpoints of the wanted family. Pinned
 * addresses come first, then a host that is itself an address, and only then a c-ares lookup. The
 * calling thread drives that lookup: it polls the library's sockets together with the stop
 * descriptor until the callback marks the lookup record done, checking deadline and stop on each
 * turn. Whatever the source, the family filter comes last.
 */
#include "download/net/resolver.hpp"

#include "download/net/retry_advice.hpp"
#include "download/net/route.hpp"

#include <ares.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wsd::net {

namespace {

// What a lookup found, filled in by c-ares.
struct lookup {
    // Set on success and failure alike, as resolve loops until it turns true.
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<tcp::endpoint> addresses;
};

// c-ares calls this from inside its own functions, possibly before ares_getaddrinfo has returned,
// and also when a channel is destroyed with the query pending. The result belongs to the callback,
// which frees it once the addresses are copied.
void take_addresses(void* argument, int status, int, ares_addrinfo* result) {
    lookup& found = *static_cast<lookup*>(argument);
    found.done = true;
    found.status = status;
    if (result == nullptr)
        return;
    for (const ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
        tcp::endpoint address;
        // An address larger than the endpoint's storage is skipped, as the copy would overrun it;
        // the list can thus stay empty though the status is success.
        if (node->ai_addrlen > address.capacity())
            continue;
        std::memcpy(address.data(), node->ai_addr, node->ai_addrlen);
        address.resize(node->ai_addrlen);
        found.addresses.push_back(address);
    }
    ares_freeaddrinfo(result);
}

// A c-ares channel, destroyed with any query that it still holds.
struct resolver_channel {
    ares_channel channel = nullptr;
    resolver_channel() = default;
    resolver_channel(const resolver_channel&) = delete;
    resolver_channel& operator=(const resolver_channel&) = delete;
    ~resolver_channel() {
        if (channel != nullptr)
            ares_destroy(channel);
    }
};

// Waits at most `longest` for the channel's sockets or its next retry, and lets c-ares take what
// came; a stop ends the wait at once.
void wait_for_name_servers(ares_channel channel, clock::duration longest, const stop_wake& stop) {
    // The mask from ares_getsock tells which slots are filled; the others stay uninitialised and
    // are not read, having no events.
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int wanted = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> watched;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        const short events = static_cast<short>((ARES_GETSOCK_READABLE(wanted, i) ? POLLIN : 0) |
                                                (ARES_GETSOCK_WRITABLE(wanted, i) ? POLLOUT : 0));
        if (events != 0)
            watched.push_back({sockets[i], events, 0});
    }
    if (stop.fd() >= 0)
        watched.push_back({stop.fd(), POLLIN, 0});
    const auto longest_us = std::chrono::duration_cast<std::chrono::microseconds>(longest).count();
    timeval most{static_cast<time_t>(longest_us / 1000000),
                 static_cast<suseconds_t>(longest_us % 1000000)};
    timeval bound{};
    ares_timeout(channel, &most, &bound);
    // Rounded up to whole milliseconds: 200 microseconds become 1, where rounding down would give
    // 0 and no wait at all.
    const int milliseconds = static_cast<int>(bound.tv_sec * 1000 + (bound.tv_usec + 999) / 1000);
    if (::poll(watched.data(), watched.size(), milliseconds) <= 0) {
        ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD); // retries and time-outs
        return;
    }
    if (stop.requested())
        return;
    // The stop descriptor was added last and is no socket of c-ares, so it is taken off before the
    // loop.
    if (stop.fd() >= 0)
        watched.pop_back();
    // POLLERR and POLLHUP count as readable so that c-ares meets the failure by reading; otherwise
    // poll would keep returning at once for that socket.
    for (const pollfd& socket : watched)
        ares_process_fd(channel,
                        (socket.revents & (POLLIN | POLLERR | POLLHUP)) != 0 ? socket.fd
                                                                             : ARES_SOCKET_BAD,
                        (socket.revents & POLLOUT) != 0 ? socket.fd : ARES_SOCKET_BAD);
}

// c-ares tells a socket that it could not open as name servers it could not contact. After such a
// failure: 0 where a socket can be opened now, otherwise the system's reason why not.
int sockets_lacking(int status) {
    if (status != ARES_ECONNREFUSED)
        return 0;
    // The probe sends nothing. Only a full descriptor table, the process's or the system's, counts
    // as a reason.
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return errno == EMFILE || errno == ENFILE ? errno : 0;
    ::close(probe);
    return 0;
}

} // namespace

std::vector<tcp::endpoint> resolve(const channel& over, const std::string& host,
                                   const std::string& port, address_family family,
                                   clock::time_point deadline, bool of_proxy) {
    // "the proxy 127.0.0.1", or the server's host alone.
    const std::string named = (of_proxy ? "the proxy " : "") + host;
    const auto cannot_resolve = [&](const std::string& reason,
                                    retry_advice advice = retry_advice::give_up) {
        return over.cannot_connect("cannot resolve " + named + ": " + reason, advice);
    };
    std::vector<tcp::endpoint> found_addresses;
    error_code not_address;
    const auto address = asio::ip::make_address(host, not_address);
    const auto pinned =
        over.pinned != nullptr ? pinned_addresses(*over.pinned, host, port) : std::nullopt;
    if (pinned) {
        over.tell([&] { return "Taking the addresses of --resolve for " + host + ":" + port; });
        for (const std::string& given : *pinned)
            found_addresses.emplace_back(asio::ip::make_address(given),
                                         static_cast<unsigned short>(std::stoul(port)));
    } else if (!not_address) {
        found_addresses = {tcp::endpoint(address, static_cast<unsigned short>(std::stoul(port)))};
    } else {
        // Run once for the process; a failure is kept too, so each later lookup throws it again.
        static const int initialised = ares_library_init(ARES_LIB_INIT_ALL);
        if (initialised != ARES_SUCCESS)
            throw cannot_resolve(ares_strerror(initialised));
        lookup found; // before the channel, which calls back as it is destroyed
        resolver_channel resolver;
        if (const int status = ares_init(&resolver.channel); status != ARES_SUCCESS)
            throw cannot_resolve(ares_strerror(status));
        // Both families even for -4 or -6: a name that has only the other one is told as such,
        // and the hosts file answers without asking a name server.
        ares_addrinfo_hints hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = ARES_AI_NUMERICSERV;
        ares_getaddrinfo(resolver.channel, host.c_str(), port.c_str(), &hints, take_addresses,
                         &found);
        // The query advances only while wait_for_name_servers runs c-ares; one answered at once
        // skips the loop.
        while (!found.done) {
            const auto left = deadline - clock::now();
            if (left <= clock::duration::zero())
                throw over.timed_out("resolving " +
                                     std::string(of_proxy ? "the proxy" : "the host") + " of " +
                                     over.uri);
            wait_for_name_servers(resolver.channel, left, over.stop);
            over.check_stop();
        }
        // Comes before the general status check, which would blame the name servers when the lack
        // is of descriptors.
        if (const int lacking = sockets_lacking(found.status); lacking != 0) {
            const error_code reason(lacking, boost::system::system_category());
            throw cannot_resolve(reason.message(), advice_for(reason));
        }
        if (found.status != ARES_SUCCESS)
            throw cannot_resolve(ares_strerror(found.status), lookup_advice(found.status));
        if (found.addresses.empty())
            throw cannot_resolve("no address");
        found_addresses = std::move(found.addresses);
    }
    std::vector<tcp::endpoint> addresses;
    for (const tcp::endpoint& address : found_addresses) {
        const bool v6 = address.address().is_v6();
        // With ipv4 wanted, an IPv6 address compares true with false and is dropped; an IPv4 one
        // compares false with false and stays.
        if (family == address_family::any || v6 == (family == address_family::ipv6))
            addresses.push_back(address);
    }
    if (addresses.empty())
        throw over.cannot_connect(named + " has no " +
                                  (family == address_family::ipv6 ? "IPv6" : "IPv4") + " address");
    return addresses;
}

} // namespace wsd::net
