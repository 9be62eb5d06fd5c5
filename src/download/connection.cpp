#include "download/connection.hpp"

#include "download/failure.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <ares.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

namespace wsd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using clock = std::chrono::steady_clock;

using plain_websocket = websocket::stream<tcp::socket>;
using tls_websocket = websocket::stream<ssl::stream<tcp::socket>>;

namespace {

// A closing handshake that the library starts itself, after a broken frame or in answer to the
// server's close frame, waits this long for the server to end the connection.
constexpr std::chrono::seconds longest_closing_after_fault(1);

// Whether the network, not the server's answer, ended a step: connecting again may get further.
retry_advice advice_for(const error_code& error) {
    const bool network =
        error == asio::error::connection_refused || error == asio::error::connection_reset ||
        error == asio::error::connection_aborted || error == asio::error::broken_pipe ||
        error == asio::error::eof || error == asio::error::host_not_found_try_again ||
        error == ssl::error::stream_truncated || error == beast::error::timeout ||
        error == http::error::end_of_stream || error == http::error::partial_message;
    return network ? retry_advice::try_again : retry_advice::give_up;
}

// A refusal that may pass: the server (or proxy) is busy, overloaded or restarting.
retry_advice advice_for(http::status status) {
    const unsigned code = static_cast<unsigned>(status);
    const bool passing = status == http::status::request_timeout ||
                         status == http::status::too_many_requests || (code >= 500 && code < 600);
    return passing ? retry_advice::try_again : retry_advice::give_up;
}

// What a lookup found, filled in by c-ares.
struct lookup {
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<tcp::endpoint> addresses;
};

void take_addresses(void* argument, int status, int, ares_addrinfo* result) {
    lookup& found = *static_cast<lookup*>(argument);
    found.done = true;
    found.status = status;
    if (result == nullptr)
        return;
    for (const ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
        tcp::endpoint address;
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
// came.
void wait_for_name_servers(ares_channel channel, clock::duration longest) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int wanted = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> watched;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        const short events = static_cast<short>((ARES_GETSOCK_READABLE(wanted, i) ? POLLIN : 0) |
                                                (ARES_GETSOCK_WRITABLE(wanted, i) ? POLLOUT : 0));
        if (events != 0)
            watched.push_back({sockets[i], events, 0});
    }
    const auto longest_us = std::chrono::duration_cast<std::chrono::microseconds>(longest).count();
    timeval most{static_cast<time_t>(longest_us / 1000000),
                 static_cast<suseconds_t>(longest_us % 1000000)};
    timeval bound{};
    ares_timeout(channel, &most, &bound);
    const int milliseconds = static_cast<int>(bound.tv_sec * 1000 + (bound.tv_usec + 999) / 1000);
    if (::poll(watched.data(), watched.size(), milliseconds) <= 0) {
        ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD); // retries and time-outs
        return;
    }
    for (const pollfd& socket : watched)
        ares_process_fd(channel,
                        (socket.revents & (POLLIN | POLLERR | POLLHUP)) != 0 ? socket.fd
                                                                             : ARES_SOCKET_BAD,
                        (socket.revents & POLLOUT) != 0 ? socket.fd : ARES_SOCKET_BAD);
}

// OpenSSL's own account of a failed verification, which says more than "certificate verify failed".
std::string tls_reason(SSL* session, const error_code& error) {
    const long verify_result = SSL_get_verify_result(session);
    if (verify_result != X509_V_OK)
        return error.message() + " (" + X509_verify_cert_error_string(verify_result) + ")";
    return error.message();
}

// A setting of the command line that cannot be used.
failure bad_setting(const std::string& option, const std::string& value,
                    const std::string& reason) {
    return failure(failure_kind::command_line, option + " " + value + ": " + reason);
}

// The port of a URL, when it names one from 1 to 65535; Boost.URL takes any digits.
std::optional<std::string> valid_port(const urls::url_view& url, unsigned default_port) {
    unsigned port = default_port;
    if (url.has_port() && !url.port().empty()) {
        const std::string_view digits = url.port();
        const auto [end, error] = std::from_chars(digits.begin(), digits.end(), port);
        if (error != std::errc() || end != digits.end() || port == 0 || port > 65535)
            return std::nullopt;
    }
    return std::to_string(port);
}

// The URL with its password (and the ':' before it) left out.
std::string without_password(const urls::url_view& url) {
    urls::url shown(url);
    shown.remove_password();
    return std::string(shown.buffer());
}

// "Basic" and user:password in Base64 (RFC 7617).
std::string basic_credentials(const std::string& user, const std::string& password) {
    const std::string plain = user + ":" + password;
    std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(plain.data()),
                                       static_cast<int>(plain.size()));
    encoded.resize(static_cast<std::size_t>(length));
    return "Basic " + encoded;
}

std::string address_text(const tcp::endpoint& address) {
    const std::string host = address.address().to_string();
    return (address.address().is_v6() ? "[" + host + "]" : host) + ":" +
           std::to_string(address.port());
}

std::string address_list(const std::vector<tcp::endpoint>& addresses) {
    std::string list;
    for (const tcp::endpoint& address : addresses)
        list += (list.empty() ? "" : ", ") + address_text(address);
    return list;
}

enum class proxy_kind { http, socks5, socks5h };

struct proxy_endpoint {
    proxy_kind kind;
    std::string host;
    std::string port;
    bool has_credentials;
    std::string user;
    std::string password;
    std::string shown; // the URL without its password
};

// The proxy URL of the command line; nothing when none is given. Like curl, a proxy without a
// port is taken to listen on 1080.
std::optional<proxy_endpoint> parse_proxy(const std::string& url_text) {
    if (url_text.empty())
        return std::nullopt;
    const auto parsed = urls::parse_uri(url_text);
    if (!parsed)
        throw failure(failure_kind::command_line,
                      "--proxy: not a URL such as http://HOST:PORT or socks5h://HOST:PORT");
    const urls::url_view& url = *parsed;
    const std::string shown = without_password(url);
    proxy_endpoint proxy{proxy_kind::http, url.host_address(), "",   url.has_userinfo(),
                         url.user(),       url.password(),     shown};
    if (url.scheme() == "http")
        proxy.kind = proxy_kind::http;
    else if (url.scheme() == "socks5")
        proxy.kind = proxy_kind::socks5;
    else if (url.scheme() == "socks5h")
        proxy.kind = proxy_kind::socks5h;
    else
        throw bad_setting("--proxy", shown, "the scheme is not http, socks5 or socks5h");
    if (url.encoded_host().empty())
        throw bad_setting("--proxy", shown, "the URL names no host");
    const auto port = valid_port(url, 1080);
    if (!port)
        throw bad_setting("--proxy", shown, "the port is not valid");
    proxy.port = *port;
    if (!url.encoded_path().empty() && url.encoded_path() != "/")
        throw bad_setting("--proxy", shown, "a proxy URL has no path");
    // RFC 1929 carries each in at most 255 bytes.
    if (proxy.kind != proxy_kind::http && (proxy.user.size() > 255 || proxy.password.size() > 255))
        throw bad_setting("--proxy", shown, "a SOCKS5 user name or password is 255 bytes at most");
    return proxy;
}

// The trust anchors, the checks and the client certificate of the command line.
void configure_tls(ssl::context& context, const tls_settings& settings) {
    error_code error;
    if (settings.ca_file.empty() && settings.ca_path.empty())
        // What the system trusts (OpenSSL's SSL_CERT_FILE and SSL_CERT_DIR apply).
        context.set_default_verify_paths(error);
    if (!settings.ca_file.empty() && context.load_verify_file(settings.ca_file, error))
        throw bad_setting("--cacert", settings.ca_file, error.message());
    if (!settings.ca_path.empty()) {
        // OpenSSL looks into the directory only when it verifies: find a wrong one now.
        const char* dir = settings.ca_path.c_str();
        if (access(dir, F_OK) == 0 && !std::filesystem::is_directory(settings.ca_path))
            throw bad_setting("--capath", settings.ca_path, "not a directory");
        if (access(dir, R_OK | X_OK) != 0)
            throw bad_setting("--capath", settings.ca_path, std::strerror(errno));
        if (context.add_verify_path(settings.ca_path, error))
            throw bad_setting("--capath", settings.ca_path, error.message());
    }
    if (settings.certificate.empty()) {
        if (!settings.private_key.empty())
            throw bad_setting("--key", settings.private_key, "no --cert gives its certificate");
        return;
    }
    // An encrypted key fails to load instead of asking for a passphrase on the terminal.
    context.set_password_callback([](std::size_t, ssl::context::password_purpose) { return ""; });
    if (context.use_certificate_chain_file(settings.certificate, error))
        throw bad_setting("--cert", settings.certificate, error.message());
    const bool key_apart = !settings.private_key.empty();
    const std::string& key_file = key_apart ? settings.private_key : settings.certificate;
    const std::string key_option = key_apart ? "--key" : "--cert";
    if (context.use_private_key_file(key_file, ssl::context::pem, error))
        throw bad_setting(key_option, key_file, error.message());
    if (SSL_CTX_check_private_key(context.native_handle()) != 1)
        throw bad_setting(
            key_option, key_file,
            "the key does not match the certificate: " +
                error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category())
                    .message());
}

// Addresses in the order RFC 8305 tries them: the families alternate, the first address's first.
std::vector<tcp::endpoint> interleaved(const std::vector<tcp::endpoint>& addresses) {
    std::vector<tcp::endpoint> first_family;
    std::vector<tcp::endpoint> other_family;
    for (const tcp::endpoint& address : addresses)
        (address.protocol() == addresses.front().protocol() ? first_family : other_family)
            .push_back(address);
    std::vector<tcp::endpoint> order;
    for (std::size_t i = 0; i < std::max(first_family.size(), other_family.size()); ++i) {
        if (i < first_family.size())
            order.push_back(first_family[i]);
        if (i < other_family.size())
            order.push_back(other_family[i]);
    }
    return order;
}

struct race_outcome {
    std::optional<tcp::socket> winner;
    error_code error; // why the last attempt failed, when none connected
    bool timed_out = false;
    std::vector<tcp::endpoint> tried;
};

// Connects to the first of the addresses to answer (RFC 8305): each attempt gets a head start
// of 250 ms before the next begins, a failed one hands over at once, the first to connect wins
// and the others are closed; all by the deadline.
race_outcome connect_first(asio::io_context& io, const std::vector<tcp::endpoint>& addresses,
                           clock::time_point deadline) {
    constexpr std::chrono::milliseconds head_start(250);
    const std::vector<tcp::endpoint> order = interleaved(addresses);
    std::vector<tcp::socket> attempts;
    attempts.reserve(order.size()); // the handlers hold references into it
    asio::steady_timer next_attempt(io);
    race_outcome outcome;
    std::size_t failed = 0;
    std::optional<std::size_t> won;
    error_code ignored;

    std::function<void()> start_next = [&] {
        if (won || attempts.size() == order.size())
            return;
        const std::size_t index = attempts.size();
        outcome.tried.push_back(order[index]);
        // Opened here, so that running out of descriptors is told as such: the library would
        // report a socket that it cannot open as a cancelled connect.
        error_code not_opened;
        attempts.emplace_back(io).open(order[index].protocol(), not_opened);
        if (not_opened) {
            outcome.error = not_opened;
            ++failed;
            next_attempt.cancel();
            start_next();
            return;
        }
        attempts[index].async_connect(order[index], [&, index](error_code error) {
            if (won || error == asio::error::operation_aborted)
                return;
            if (!error) {
                won = index;
                next_attempt.cancel();
                for (std::size_t other = 0; other < attempts.size(); ++other)
                    if (other != index)
                        attempts[other].close(ignored);
                return;
            }
            outcome.error = error;
            ++failed;
            attempts[index].close(ignored);
            next_attempt.cancel();
            start_next();
        });
        next_attempt.expires_after(head_start);
        next_attempt.async_wait([&](error_code error) {
            if (!error)
                start_next();
        });
    };
    io.restart();
    start_next();
    io.run_until(deadline);
    if (!won && failed < order.size()) {
        // Out of time: abort what still tries and let its handlers run.
        outcome.timed_out = true;
        next_attempt.cancel();
        for (tcp::socket& attempt : attempts)
            attempt.close(ignored);
        io.restart();
        io.run();
    }
    if (won)
        outcome.winner = std::move(attempts[*won]);
    return outcome;
}

// SOCKS5 (RFC 1928), with a user name and password (RFC 1929) when the proxy URL has them.
namespace socks {
constexpr unsigned char version = 0x05;
constexpr unsigned char no_authentication = 0x00;
constexpr unsigned char username_password = 0x02;
constexpr unsigned char no_acceptable_method = 0xff;
constexpr unsigned char password_version = 0x01;
constexpr unsigned char connect_command = 0x01;
constexpr unsigned char ipv4_address = 0x01;
constexpr unsigned char domain_name = 0x03;
constexpr unsigned char ipv6_address = 0x04;
constexpr unsigned char succeeded = 0x00;

struct reply_meaning {
    std::string text;
    retry_advice advice;
};

// The reply codes from 0x01 on: what each says, and whether the refusal may pass.
const reply_meaning refusals[] = {
    {"general SOCKS server failure", retry_advice::try_again},
    {"connection not allowed by ruleset", retry_advice::give_up},
    {"network unreachable", retry_advice::try_again},
    {"host unreachable", retry_advice::try_again},
    {"connection refused", retry_advice::try_again},
    {"TTL expired", retry_advice::try_again},
    {"command not supported", retry_advice::give_up},
    {"address type not supported", retry_advice::give_up},
};

reply_meaning meaning_of(unsigned char reply) {
    if (reply >= 1 && reply <= std::size(refusals))
        return refusals[reply - 1];
    return {"reply code " + std::to_string(reply), retry_advice::give_up};
}

// The address part of a request: the name for the proxy to resolve, or an IP address.
std::string address_field(const asio::ip::address& address) {
    std::string field;
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        field = std::string(1, static_cast<char>(ipv4_address)) +
                std::string(bytes.begin(), bytes.end());
    } else {
        const auto bytes = address.to_v6().to_bytes();
        field = std::string(1, static_cast<char>(ipv6_address)) +
                std::string(bytes.begin(), bytes.end());
    }
    return field;
}
} // namespace socks

} // namespace

endpoint split_uri(const std::string& uri) {
    const auto parsed = urls::parse_uri(uri);
    if (!parsed)
        throw failure(failure_kind::connect, "cannot connect to " + uri + ": not a valid URI");
    const urls::url_view& url = *parsed;
    endpoint result;
    result.shown = without_password(url);
    const auto cannot_connect = [&](const std::string& reason) {
        return failure(failure_kind::connect, "cannot connect to " + result.shown + ": " + reason);
    };
    const bool tls = url.scheme_id() == urls::scheme::wss;
    if (!tls && url.scheme_id() != urls::scheme::ws)
        throw cannot_connect("the scheme \"" + std::string(url.scheme()) + "\" is not ws or wss");
    if (url.encoded_host().empty())
        throw cannot_connect("the URI has no host");
    result.tls = tls;
    result.host = url.host_address();
    // A name holds letters, digits, hyphens, dots and underscores only: a percent-encoded NUL or
    // control byte would have the name looked up and checked differ from the one sent as Host.
    constexpr std::string_view name_bytes = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789-._";
    if (url.host_type() == urls::host_type::ipvfuture ||
        (url.host_type() == urls::host_type::name &&
         result.host.find_first_not_of(name_bytes) != std::string::npos))
        throw cannot_connect("not a valid URI");
    const unsigned default_port = tls ? 443 : 80;
    const auto port = valid_port(url, default_port);
    if (!port)
        throw cannot_connect("the port \"" + std::string(url.port()) + "\" is not valid");
    result.port = *port;
    const bool explicit_port = result.port != std::to_string(default_port);
    const std::string host =
        url.host_type() == urls::host_type::name ? result.host : std::string(url.encoded_host());
    result.host_header = host + (explicit_port ? ":" + result.port : "");
    result.authority = host + ":" + result.port;
    if (!url.encoded_path().empty() && !url.encoded_path().starts_with("/"))
        throw cannot_connect("not a valid URI");
    result.target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
    if (url.has_query())
        result.target += "?" + std::string(url.encoded_query());
    result.host_is_address =
        url.host_type() == urls::host_type::ipv4 || url.host_type() == urls::host_type::ipv6;
    result.has_credentials = url.has_userinfo();
    result.user = url.user();
    result.password = url.password();
    return result;
}

std::string shown_uri(const std::string& uri) {
    const auto parsed = urls::parse_uri(uri);
    return parsed ? without_password(*parsed) : uri;
}

void check_connection_settings(const download_request& request) {
    parse_proxy(request.proxy);
    ssl::context context{ssl::context::tls_client};
    configure_tls(context, request.tls);
}

struct connection::state {
    std::string uri;
    std::chrono::seconds timeout;
    // " through the proxy URL", or nothing for a direct connection.
    std::string through;
    asio::io_context io;
    ssl::context tls{ssl::context::tls_client};
    std::variant<plain_websocket, tls_websocket> websocket;

    state(const std::string& uri, std::chrono::seconds timeout, const tls_settings* settings)
        : uri(uri), timeout(timeout), websocket(make_websocket(settings)) {}

    // A TLS stream takes its certificate and key from the context when it is made.
    std::variant<plain_websocket, tls_websocket> make_websocket(const tls_settings* settings) {
        if (settings != nullptr) {
            configure_tls(tls, *settings);
            return std::variant<plain_websocket, tls_websocket>(std::in_place_type<tls_websocket>,
                                                                io, tls);
        }
        return std::variant<plain_websocket, tls_websocket>(std::in_place_type<plain_websocket>,
                                                            io);
    }

    tcp::socket& socket() {
        return std::visit([](auto& ws) -> tcp::socket& { return beast::get_lowest_layer(ws); },
                          websocket);
    }

    bool is_open() {
        return std::visit([](auto& ws) { return ws.is_open(); }, websocket);
    }

    // The library's own closing handshake, once it has begun in the middle of a read, need not
    // wait for the server's TLS close_notify: the connection is done with.
    void forgo_close_notify() {
        if (auto* ws = std::get_if<tls_websocket>(&websocket)) {
            SSL* session = ws->next_layer().native_handle();
            SSL_set_shutdown(session, SSL_get_shutdown(session) | SSL_RECEIVED_SHUTDOWN);
        }
    }

    failure cannot_connect(const std::string& reason,
                           retry_advice advice = retry_advice::give_up) const {
        return failure(failure_kind::connect, "cannot connect to " + uri + through + ": " + reason,
                       advice);
    }

    failure timed_out(const std::string& stage) const {
        return failure(failure_kind::timeout,
                       "timed out after " + std::to_string(timeout.count()) + " s " + stage,
                       retry_advice::try_again);
    }

    // Runs one asynchronous step until it completes or `deadline` passes, and gives its result,
    // or nothing when time ran out. Blocking Asio calls cannot time out, so every step is
    // started asynchronously and driven here, on this thread. `start` is given the completion
    // handler to pass to the operation.
    // A read (`reading`) that meets a broken frame or a close frame turns into the library's
    // closing handshake, which waits for the server to end the connection: a server that does not
    // is given longest_closing_after_fault, then the reading half is ended here, so that the read
    // completes at once with the library's account of what the server did.
    template <class Start>
    std::optional<error_code> run_until(clock::time_point deadline, Start start,
                                        bool reading = false) {
        std::optional<error_code> result;
        io.restart();
        start([&result](error_code error, auto&&...) { result = error; });
        bool closing = false;
        bool reading_ended = false;
        while (!result) {
            if (reading && !closing && !is_open()) {
                closing = true;
                forgo_close_notify();
                deadline = std::min(deadline, clock::now() + longest_closing_after_fault);
            }
            if (io.run_one_until(deadline) != 0)
                continue;
            error_code ignored;
            if (closing && !reading_ended) {
                reading_ended = true;
                socket().shutdown(tcp::socket::shutdown_receive, ignored);
                deadline = clock::now() + longest_closing_after_fault;
                continue;
            }
            // Out of time: abort the step and let its handler run.
            socket().close(ignored);
            io.restart();
            io.run();
            if (!closing)
                return std::nullopt;
        }
        return result;
    }

    // The same, failing the run when time runs out; `stage` says what was going on.
    template <class Start>
    error_code run_step(clock::time_point deadline, const std::string& stage, Start start,
                        bool reading = false) {
        if (const auto result = run_until(deadline, start, reading))
            return *result;
        throw timed_out(stage + " " + uri);
    }

    clock::time_point deadline() const { return clock::now() + timeout; }

    // The addresses of the host of the family asked for, the server's or the proxy's, looked up
    // through c-ares on this thread until `deadline`: getaddrinfo cannot be stopped, so a name
    // server that never answers would hold the run past its timeout, and a thread left waiting in
    // it would take signals meant for the save.
    std::vector<tcp::endpoint> resolve(const std::string& host, const std::string& port,
                                       address_family family, clock::time_point deadline,
                                       bool of_proxy) {
        // "the proxy 127.0.0.1", or the server's host alone.
        const std::string named = (of_proxy ? "the proxy " : "") + host;
        const auto cannot_resolve = [&](const std::string& reason,
                                        retry_advice advice = retry_advice::give_up) {
            return cannot_connect("cannot resolve " + named + ": " + reason, advice);
        };
        std::vector<tcp::endpoint> found_addresses;
        error_code not_address;
        const auto address = asio::ip::make_address(host, not_address);
        if (!not_address) {
            found_addresses = {
                tcp::endpoint(address, static_cast<unsigned short>(std::stoul(port)))};
        } else {
            static const int initialised = ares_library_init(ARES_LIB_INIT_ALL);
            if (initialised != ARES_SUCCESS)
                throw cannot_resolve(ares_strerror(initialised));
            lookup found; // before the channel, which calls back as it is destroyed
            resolver_channel resolver;
            if (const int status = ares_init(&resolver.channel); status != ARES_SUCCESS)
                throw cannot_resolve(ares_strerror(status));
            // Both families even for -4 or -6: a name that has only the other one is told as
            // such, and the hosts file answers without asking a name server.
            ares_addrinfo_hints hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_flags = ARES_AI_NUMERICSERV;
            ares_getaddrinfo(resolver.channel, host.c_str(), port.c_str(), &hints, take_addresses,
                             &found);
            while (!found.done) {
                const auto left = deadline - clock::now();
                if (left <= clock::duration::zero())
                    throw timed_out("resolving " +
                                    std::string(of_proxy ? "the proxy" : "the host") + " of " +
                                    uri);
                wait_for_name_servers(resolver.channel, left);
            }
            // No answer, or a name server that failed: another attempt may get one.
            const bool passing = found.status == ARES_ETIMEOUT ||
                                 found.status == ARES_ECONNREFUSED ||
                                 found.status == ARES_ESERVFAIL;
            if (found.status != ARES_SUCCESS)
                throw cannot_resolve(ares_strerror(found.status),
                                     passing ? retry_advice::try_again : retry_advice::give_up);
            if (found.addresses.empty())
                throw cannot_resolve("no address");
            found_addresses = std::move(found.addresses);
        }
        std::vector<tcp::endpoint> addresses;
        for (const tcp::endpoint& address : found_addresses) {
            const bool v6 = address.address().is_v6();
            if (family == address_family::any || v6 == (family == address_family::ipv6))
                addresses.push_back(address);
        }
        if (addresses.empty())
            throw cannot_connect(named + " has no " +
                                 (family == address_family::ipv6 ? "IPv6" : "IPv4") + " address");
        return addresses;
    }

    // Resolves the host and connects the socket to the first of its addresses to answer.
    void open(const std::string& host, const std::string& port, address_family family,
              clock::time_point deadline, bool of_proxy) {
        const std::vector<tcp::endpoint> addresses =
            resolve(host, port, family, deadline, of_proxy);
        const std::string what = of_proxy ? "the proxy" : "the host";
        race_outcome outcome = connect_first(io, addresses, deadline);
        const std::string tried = " (tried " + address_list(outcome.tried) + ")";
        if (outcome.timed_out)
            throw timed_out("connecting to " + what + " for " + uri + tried);
        if (!outcome.winner)
            throw cannot_connect((of_proxy ? "cannot reach the proxy: " : "") +
                                     outcome.error.message() +
                                     (outcome.tried.size() > 1 ? tried : ""),
                                 advice_for(outcome.error));
        socket() = std::move(*outcome.winner);
    }

    // Asks an HTTP proxy to open a tunnel to the server (RFC 9110 CONNECT).
    void open_http_tunnel(const proxy_endpoint& proxy, const endpoint& where,
                          clock::time_point deadline) {
        http::request<http::empty_body> request{http::verb::connect, where.authority, 11};
        request.set(http::field::host, where.authority);
        if (proxy.has_credentials)
            request.set(http::field::proxy_authorization,
                        basic_credentials(proxy.user, proxy.password));
        const std::string stage = "waiting for the proxy " + proxy.shown + " to open a tunnel to";
        error_code error = run_step(deadline, stage,
                                    [&](auto done) { http::async_write(socket(), request, done); });
        if (error)
            throw cannot_connect("sending CONNECT to the proxy failed: " + error.message(),
                                 advice_for(error));
        beast::flat_buffer buffer;
        http::response_parser<http::empty_body> parser;
        // A tunnel's answer has no body, whatever its fields say.
        parser.skip(true);
        error = run_step(deadline, stage,
                         [&](auto done) { http::async_read(socket(), buffer, parser, done); });
        if (error)
            throw cannot_connect("the proxy's answer to CONNECT: " + error.message(),
                                 advice_for(error));
        const auto& answer = parser.get();
        if (answer.result_int() / 100 != 2)
            throw cannot_connect("the proxy answered CONNECT with HTTP " +
                                     std::to_string(answer.result_int()) + " " +
                                     std::string(answer.reason()) +
                                     (answer.result() == http::status::proxy_authentication_required
                                          ? " (proxy authentication required)"
                                          : ""),
                                 advice_for(answer.result()));
        // The server speaks only when spoken to: anything more came from the proxy.
        if (buffer.size() != 0)
            throw cannot_connect("the proxy sent more than its answer to CONNECT");
    }

    // Asks a SOCKS5 proxy to open a tunnel to the server: by name for socks5h://, by an address
    // resolved here for socks5://.
    void open_socks_tunnel(const proxy_endpoint& proxy, const endpoint& where,
                           address_family family, clock::time_point deadline) {
        const std::string stage = "waiting for the proxy " + proxy.shown + " to open a tunnel to";
        const auto failed = [&](const error_code& error) {
            return cannot_connect("the SOCKS5 exchange failed: " + error.message(),
                                  advice_for(error));
        };
        const auto receive = [&](std::size_t size) {
            std::string answer(size, '\0');
            const error_code error = run_step(deadline, stage, [&](auto done) {
                asio::async_read(socket(), asio::buffer(answer), done);
            });
            if (error)
                throw failed(error);
            return answer;
        };
        const auto exchange = [&](const std::string& request, std::size_t answer_size) {
            const error_code error = run_step(deadline, stage, [&](auto done) {
                asio::async_write(socket(), asio::buffer(request), done);
            });
            if (error)
                throw failed(error);
            return receive(answer_size);
        };
        const auto byte = [](unsigned value) { return std::string(1, static_cast<char>(value)); };

        const std::string methods =
            proxy.has_credentials ? byte(socks::no_authentication) + byte(socks::username_password)
                                  : byte(socks::no_authentication);
        const std::string chosen =
            exchange(byte(socks::version) + byte(methods.size()) + methods, 2);
        const auto method = static_cast<unsigned char>(chosen[1]);
        if (chosen[0] != socks::version)
            throw cannot_connect("the proxy does not speak SOCKS5");
        if (method == socks::username_password && proxy.has_credentials) {
            const std::string status =
                exchange(byte(socks::password_version) + byte(proxy.user.size()) + proxy.user +
                             byte(proxy.password.size()) + proxy.password,
                         2);
            if (status[1] != 0)
                throw cannot_connect("the proxy refused the user name and password");
        } else if (method != socks::no_authentication) {
            throw cannot_connect(method == socks::no_acceptable_method && !proxy.has_credentials
                                     ? "the proxy wants a user name and password"
                                     : "the proxy accepts none of the offered authentications");
        }

        std::string address;
        if (proxy.kind == proxy_kind::socks5 || where.host_is_address)
            address = socks::address_field(
                resolve(where.host, where.port, family, deadline, false).front().address());
        else if (where.host.size() > 255)
            throw cannot_connect("a host name longer than 255 bytes cannot go to a SOCKS5 proxy");
        else
            address = byte(socks::domain_name) + byte(where.host.size()) + where.host;
        const unsigned port = static_cast<unsigned>(std::stoul(where.port));
        const std::string reply =
            exchange(byte(socks::version) + byte(socks::connect_command) + byte(0) + address +
                         byte(port >> 8) + byte(port & 0xff),
                     4);
        if (static_cast<unsigned char>(reply[1]) != socks::succeeded) {
            const socks::reply_meaning meaning =
                socks::meaning_of(static_cast<unsigned char>(reply[1]));
            throw cannot_connect("the proxy refused the tunnel: " + meaning.text, meaning.advice);
        }
        // The address the proxy connected from and its port, which this side has no use for.
        const auto address_type = static_cast<unsigned char>(reply[3]);
        std::size_t rest = 2;
        if (address_type == socks::ipv4_address)
            rest += 4;
        else if (address_type == socks::ipv6_address)
            rest += 16;
        else if (address_type == socks::domain_name)
            rest += static_cast<unsigned char>(receive(1)[0]);
        else
            throw cannot_connect("the proxy's reply has an unknown address type");
        receive(rest);
    }
};

connection::connection(const download_request& request) {
    const endpoint where = split_uri(request.uri);
    const std::optional<proxy_endpoint> proxy = parse_proxy(request.proxy);
    state_ =
        std::make_unique<state>(where.shown, request.timeout, where.tls ? &request.tls : nullptr);
    state& s = *state_;
    // One bound for the whole of connecting, the proxy's part and the handshakes included.
    const auto deadline = s.deadline();

    if (!proxy) {
        s.open(where.host, where.port, request.family, deadline, false);
    } else {
        s.through = " through the proxy " + proxy->shown;
        s.open(proxy->host, proxy->port, request.family, deadline, true);
        if (proxy->kind == proxy_kind::http)
            s.open_http_tunnel(*proxy, where, deadline);
        else
            s.open_socks_tunnel(*proxy, where, request.family, deadline);
    }
    error_code error;
    // Offset requests are small and each waits for its answer: send them at once.
    s.socket().set_option(tcp::no_delay(true), error);

    if (auto* ws = std::get_if<tls_websocket>(&s.websocket)) {
        auto& tls_stream = ws->next_layer();
        SSL* session = tls_stream.native_handle();
        // The certificate is checked against the server's name, never the proxy's: OpenSSL's own
        // name check, so that a mismatch is reported as one. Server name indication takes host
        // names only, never addresses.
        const bool sni =
            where.host_is_address || SSL_set_tlsext_host_name(session, where.host.c_str()) == 1;
        bool named = sni;
        if (request.tls.insecure)
            tls_stream.set_verify_mode(ssl::verify_none);
        else {
            tls_stream.set_verify_mode(ssl::verify_peer);
            named = named &&
                    (where.host_is_address ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session),
                                                                           where.host.c_str()) == 1
                                           : SSL_set1_host(session, where.host.c_str()) == 1);
        }
        if (!named)
            throw s.cannot_connect("cannot check the certificate against " + where.host);
        error = s.run_step(deadline, "in the TLS handshake with", [&](auto done) {
            tls_stream.async_handshake(ssl::stream_base::client, done);
        });
        if (error)
            throw s.cannot_connect("TLS handshake failed: " + tls_reason(session, error),
                                   advice_for(error));
    }

    const std::string& origin = request.origin;
    const extra_header& request_headers = request.headers;
    const bool authorization_given =
        std::any_of(request_headers.begin(), request_headers.end(), [](const auto& header) {
            return beast::iequals(header.first, "Authorization");
        });
    websocket::response_type response;
    error = std::visit(
        [&](auto& ws) {
            ws.read_message_max(0); // no limit: a message may be as large as the download
            ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
                request.set(http::field::origin, origin);
                // The set's one User-Agent replaces the library's in place; the other lines go
                // in their order.
                for (const auto& [name, value] : request_headers) {
                    if (beast::iequals(name, "User-Agent"))
                        request.set(http::field::user_agent, value);
                    else
                        request.insert(name, value);
                }
                // As curl does; an Authorization line of the command line wins.
                if (where.has_credentials && !authorization_given)
                    request.set(http::field::authorization,
                                basic_credentials(where.user, where.password));
            }));
            return s.run_step(deadline, "in the WebSocket handshake with", [&](auto done) {
                ws.async_handshake(response, where.host_header, where.target, done);
            });
        },
        s.websocket);
    if (error == websocket::error::upgrade_declined) {
        const std::string location(response[http::field::location]);
        const bool redirect = response.result_int() / 100 == 3 && !location.empty();
        throw s.cannot_connect(
            "the server refused the WebSocket handshake with HTTP " +
                std::to_string(response.result_int()) + " " + std::string(response.reason()) +
                (redirect ? " (it points to " + location + ", which wsd does not follow)" : ""),
            advice_for(response.result()));
    }
    // A TLS server hangs up on a plain request, or answers it with a TLS alert.
    const bool maybe_tls =
        !where.tls &&
        (error == http::error::end_of_stream || error == asio::error::eof ||
         error.category() == http::make_error_code(http::error::bad_version).category());
    if (error)
        throw s.cannot_connect(
            "WebSocket handshake failed: " + error.message() +
                (maybe_tls ? " (should the port speak TLS, wss:// may be meant)" : ""),
            advice_for(error));
    // Neither was offered, and either would change what the frames mean: RFC 6455 has the client
    // fail the connection.
    for (const auto field :
         {http::field::sec_websocket_extensions, http::field::sec_websocket_protocol})
        if (const auto found = response.find(field); found != response.end())
            throw s.cannot_connect("the server answered the handshake with " +
                                   std::string(found->name_string()) + " \"" +
                                   std::string(found->value()) + "\", which was not offered");
}

connection::~connection() = default;

const std::string& connection::uri() const {
    return state_->uri;
}

void connection::send_binary(std::string_view payload) {
    state& s = *state_;
    const error_code error = std::visit(
        [&](auto& ws) {
            ws.binary(true);
            return s.run_step(s.deadline(), "sending to", [&](auto done) {
                ws.async_write(asio::buffer(payload.data(), payload.size()), done);
            });
        },
        s.websocket);
    if (error)
        throw failure(failure_kind::exchange,
                      "connection to " + s.uri + " failed while sending: " + error.message(),
                      retry_advice::try_again);
}

connection::received connection::read_some(std::span<char> into, const std::string& awaited) {
    state& s = *state_;
    std::size_t size = 0;
    bool message_done = false;
    websocket::close_reason closed_with;
    const error_code error = std::visit(
        [&](auto& ws) {
            const error_code e = s.run_step(
                s.deadline(), "waiting for " + awaited + " from",
                [&](auto done) {
                    ws.async_read_some(asio::buffer(into.data(), into.size()),
                                       [&, done](error_code e, std::size_t n) {
                                           size = n;
                                           done(e);
                                       });
                },
                true);
            message_done = ws.is_message_done();
            closed_with = ws.reason();
            return e;
        },
        s.websocket);
    if (error == websocket::error::closed)
        throw failure(
            failure_kind::exchange,
            "the server at " + s.uri + " closed the connection while " + awaited + " was awaited" +
                (closed_with.code == websocket::close_code::none
                     ? ""
                     : ", with close code " + std::to_string(closed_with.code)) +
                (closed_with.reason.empty()
                     ? ""
                     : " (\"" + std::string(closed_with.reason.data(), closed_with.reason.size()) +
                           "\")"),
            retry_advice::try_again);
    // A broken frame is the server breaking the protocol: connecting again would meet it again.
    if (error)
        throw failure(failure_kind::exchange,
                      "connection to " + s.uri + " failed while " + awaited +
                          " was awaited: " + error.message(),
                      error == websocket::condition::protocol_violation ? retry_advice::give_up
                                                                        : retry_advice::try_again);
    return {size, message_done};
}

std::string connection::read_message(const std::string& awaited, std::size_t longest) {
    std::string message;
    std::size_t used = 0;
    for (bool done = false; !done && used <= longest;) {
        // Grown only when full: a message in many small fragments costs no more than its bytes.
        if (used == message.size())
            message.resize(std::min(std::max<std::size_t>(4096, message.size() * 2), longest + 1));
        const auto got = read_some(std::span<char>(message).subspan(used), awaited);
        used += got.size;
        done = got.message_done;
    }
    message.resize(used);
    return message;
}

void connection::close() {
    // Neither an error nor running out of time matters here: the download is complete. A server
    // that does not answer the closing handshake is not waited for long.
    constexpr std::chrono::seconds longest_close(5);
    state& s = *state_;
    std::visit(
        [&](auto& ws) {
            s.run_until(clock::now() + std::min(s.timeout, longest_close),
                        [&](auto done) { ws.async_close(websocket::close_code::normal, done); });
        },
        s.websocket);
    // The socket is given back before the save.
    state_.reset();
}

} // namespace wsd
