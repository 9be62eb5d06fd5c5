#include "download/connection.hpp"

#include "download/failure.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <ares.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <cstring>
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

failure cannot_connect(const std::string& uri, const std::string& reason,
                       retry_advice advice = retry_advice::give_up) {
    return failure(failure_kind::connect, "cannot connect to " + uri + ": " + reason, advice);
}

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

// A refusal of the handshake that may pass: the server is busy, overloaded or restarting.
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

} // namespace

endpoint split_uri(const std::string& uri) {
    const auto parsed = urls::parse_uri(uri);
    if (!parsed)
        throw cannot_connect(uri, "not a valid URI");
    const urls::url_view& url = *parsed;
    const bool tls = url.scheme_id() == urls::scheme::wss;
    if (!tls && url.scheme_id() != urls::scheme::ws)
        throw cannot_connect(uri,
                             "the scheme \"" + std::string(url.scheme()) + "\" is not ws or wss");
    if (url.encoded_host().empty())
        throw cannot_connect(uri, "the URI has no host");
    endpoint result;
    result.tls = tls;
    result.host = url.host_address();
    // A name holds letters, digits, hyphens, dots and underscores only: a percent-encoded NUL or
    // control byte would have the name looked up and checked differ from the one sent as Host.
    constexpr std::string_view name_bytes = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789-._";
    if (url.host_type() == urls::host_type::ipvfuture ||
        (url.host_type() == urls::host_type::name &&
         result.host.find_first_not_of(name_bytes) != std::string::npos))
        throw cannot_connect(uri, "not a valid URI");
    const unsigned default_port = tls ? 443 : 80;
    // Boost.URL takes any digits as the port; only 1 to 65535 name one.
    unsigned port = default_port;
    if (url.has_port() && !url.port().empty()) {
        const std::string_view digits = url.port();
        const auto [end, error] = std::from_chars(digits.begin(), digits.end(), port);
        if (error != std::errc() || end != digits.end() || port == 0 || port > 65535)
            throw cannot_connect(uri, "the port \"" + std::string(digits) + "\" is not valid");
    }
    const bool explicit_port = port != default_port;
    result.port = std::to_string(port);
    const std::string host =
        url.host_type() == urls::host_type::name ? result.host : std::string(url.encoded_host());
    result.host_header = host + (explicit_port ? ":" + result.port : "");
    if (!url.encoded_path().empty() && !url.encoded_path().starts_with("/"))
        throw cannot_connect(uri, "not a valid URI");
    result.target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
    if (url.has_query())
        result.target += "?" + std::string(url.encoded_query());
    result.host_is_address =
        url.host_type() == urls::host_type::ipv4 || url.host_type() == urls::host_type::ipv6;
    return result;
}

struct connection::state {
    std::string uri;
    std::chrono::seconds timeout;
    asio::io_context io;
    ssl::context tls{ssl::context::tls_client};
    std::variant<plain_websocket, tls_websocket> websocket;

    state(const std::string& uri, std::chrono::seconds timeout, bool use_tls)
        : uri(uri), timeout(timeout), websocket(make_websocket(use_tls)) {}

    std::variant<plain_websocket, tls_websocket> make_websocket(bool use_tls) {
        if (use_tls)
            return std::variant<plain_websocket, tls_websocket>(std::in_place_type<tls_websocket>,
                                                                io, tls);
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

    failure timed_out(const std::string& stage) const {
        return failure(failure_kind::timeout,
                       "timed out after " + std::to_string(timeout.count()) + " s " + stage + " " +
                           uri,
                       retry_advice::try_again);
    }

    // The same, failing the run when time runs out; `stage` says what was going on.
    template <class Start>
    error_code run_step(clock::time_point deadline, const std::string& stage, Start start,
                        bool reading = false) {
        if (const auto result = run_until(deadline, start, reading))
            return *result;
        throw timed_out(stage);
    }

    // The addresses of the host, looked up through c-ares on this thread until `deadline`:
    // getaddrinfo cannot be stopped, so a name server that never answers would hold the run past
    // its timeout, and a thread left waiting in it would take signals meant for the save.
    std::vector<tcp::endpoint> resolve(const endpoint& where, clock::time_point deadline) {
        const auto port = static_cast<unsigned short>(std::stoul(where.port));
        if (where.host_is_address) {
            error_code error;
            const auto address = asio::ip::make_address(where.host, error);
            if (error)
                throw cannot_connect(uri, "not a valid address: " + where.host);
            return {tcp::endpoint(address, port)};
        }
        const auto cannot_resolve = [&](const std::string& reason,
                                        retry_advice advice = retry_advice::give_up) {
            return cannot_connect(uri, "cannot resolve " + where.host + ": " + reason, advice);
        };
        static const int initialised = ares_library_init(ARES_LIB_INIT_ALL);
        if (initialised != ARES_SUCCESS)
            throw cannot_resolve(ares_strerror(initialised));
        lookup found; // before the channel, which calls back as it is destroyed
        resolver_channel resolver;
        if (const int status = ares_init(&resolver.channel); status != ARES_SUCCESS)
            throw cannot_resolve(ares_strerror(status));
        ares_addrinfo_hints hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = ARES_AI_NUMERICSERV;
        ares_getaddrinfo(resolver.channel, where.host.c_str(), where.port.c_str(), &hints,
                         take_addresses, &found);
        while (!found.done) {
            const auto left = deadline - clock::now();
            if (left <= clock::duration::zero())
                throw timed_out("resolving the host of");
            wait_for_name_servers(resolver.channel, left);
        }
        // No answer, or a name server that failed: another attempt may get one.
        const bool passing = found.status == ARES_ETIMEOUT || found.status == ARES_ECONNREFUSED ||
                             found.status == ARES_ESERVFAIL;
        if (found.status != ARES_SUCCESS)
            throw cannot_resolve(ares_strerror(found.status),
                                 passing ? retry_advice::try_again : retry_advice::give_up);
        if (found.addresses.empty())
            throw cannot_resolve("no address");
        return found.addresses;
    }

    clock::time_point deadline() const { return clock::now() + timeout; }
};

connection::connection(const download_request& request) {
    const std::string& uri = request.uri;
    const endpoint where = split_uri(uri);
    state_ = std::make_unique<state>(uri, request.timeout, where.tls);
    state& s = *state_;
    // One bound for the whole of connecting, handshakes included.
    const auto deadline = s.deadline();

    const std::vector<tcp::endpoint> addresses = s.resolve(where, deadline);

    // Opened here, so that running out of descriptors is told as such: the library would report
    // a socket that it cannot open as a cancelled connect.
    error_code error;
    s.socket().open(addresses.front().protocol(), error);
    if (error)
        throw cannot_connect(uri, error.message(), advice_for(error));
    error = s.run_step(deadline, "connecting to",
                       [&](auto done) { asio::async_connect(s.socket(), addresses, done); });
    if (error)
        throw cannot_connect(uri, error.message(), advice_for(error));
    // Offset requests are small and each waits for its answer: send them at once.
    s.socket().set_option(tcp::no_delay(true), error);

    if (auto* ws = std::get_if<tls_websocket>(&s.websocket)) {
        // Trust what the system trusts (OpenSSL's SSL_CERT_FILE and SSL_CERT_DIR apply), and
        // check that the certificate names the host.
        s.tls.set_default_verify_paths();
        auto& tls_stream = ws->next_layer();
        tls_stream.set_verify_mode(ssl::verify_peer);
        // OpenSSL's own name check, so that a mismatch is reported as one. Server name
        // indication takes host names only, never addresses.
        SSL* session = tls_stream.native_handle();
        const bool named =
            where.host_is_address
                ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), where.host.c_str()) == 1
                : SSL_set1_host(session, where.host.c_str()) == 1 &&
                      SSL_set_tlsext_host_name(session, where.host.c_str()) == 1;
        if (!named)
            throw cannot_connect(uri, "cannot check the certificate against " + where.host);
        error = s.run_step(deadline, "in the TLS handshake with", [&](auto done) {
            tls_stream.async_handshake(ssl::stream_base::client, done);
        });
        if (error)
            throw cannot_connect(
                uri, "TLS handshake failed: " + tls_reason(tls_stream.native_handle(), error),
                advice_for(error));
    }

    const std::string& origin = request.origin;
    const extra_header& request_headers = request.headers;
    websocket::response_type response;
    error = std::visit(
        [&](auto& ws) {
            ws.read_message_max(0); // no limit: a message may be as large as the download
            ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
                request.set(http::field::origin, origin);
                for (const auto& [name, value] : request_headers)
                    request.set(name, value); // replaces the library's own User-Agent
            }));
            return s.run_step(deadline, "in the WebSocket handshake with", [&](auto done) {
                ws.async_handshake(response, where.host_header, where.target, done);
            });
        },
        s.websocket);
    if (error == websocket::error::upgrade_declined)
        throw cannot_connect(uri,
                             "the server refused the WebSocket handshake with HTTP " +
                                 std::to_string(response.result_int()) + " " +
                                 std::string(response.reason()),
                             advice_for(response.result()));
    if (error)
        throw cannot_connect(uri, "WebSocket handshake failed: " + error.message(),
                             advice_for(error));
    // Neither was offered, and either would change what the frames mean: RFC 6455 has the client
    // fail the connection.
    for (const auto field :
         {http::field::sec_websocket_extensions, http::field::sec_websocket_protocol})
        if (const auto found = response.find(field); found != response.end())
            throw cannot_connect(
                uri, "the server answered the handshake with " + std::string(found->name_string()) +
                         " \"" + std::string(found->value()) + "\", which was not offered");
}

connection::~connection() = default;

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
    if (error)
        throw failure(failure_kind::exchange,
                      "connection to " + s.uri + " failed while " + awaited +
                          " was awaited: " + error.message(),
                      retry_advice::try_again);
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
