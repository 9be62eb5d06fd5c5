// One connection as it is built and used: its io_context and WebSocket stream (over TLS or not),
// the names diagnostics give it, and the driver of each asynchronous step, which bounds it by a
// deadline. Every step of connecting works on it.
#pragma once

#include "download/failure.hpp"
#include "download/pace.hpp"
#include "download/watch.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>

namespace wsd::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using clock = std::chrono::steady_clock;

// The socket under a ws:// connection. It keeps the first bytes that the server sent, which tell a
// server that answered the handshake in TLS: Beast keeps what it read to itself.
class first_bytes_socket : public tcp::socket {
  public:
    using tcp::socket::basic_stream_socket;

    // Up to two bytes as they came, fewer while fewer came.
    const std::string& first_bytes() const { return first_bytes_; }

    template <class Buffers, class Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        if (first_bytes_.size() == kept) {
            tcp::socket::async_read_some(buffers, std::forward<Handler>(handler));
            return;
        }
        tcp::socket::async_read_some(
            buffers, [this, buffers, handler = std::forward<Handler>(handler)](
                         error_code error, std::size_t size) mutable {
                char head[kept];
                first_bytes_.append(head,
                                    asio::buffer_copy(asio::buffer(head), buffers,
                                                      std::min(size, kept - first_bytes_.size())));
                std::move(handler)(error, size);
            });
    }

  private:
    static constexpr std::size_t kept = 2;
    std::string first_bytes_;
};

// Beast ends a connection over the socket through these, as over a plain one.
inline void teardown(beast::role_type role, first_bytes_socket& socket, error_code& error) {
    websocket::teardown(role, static_cast<tcp::socket&>(socket), error);
}
template <class Handler>
void async_teardown(beast::role_type role, first_bytes_socket& socket, Handler&& handler) {
    websocket::async_teardown(role, static_cast<tcp::socket&>(socket),
                              std::forward<Handler>(handler));
}

using plain_websocket = websocket::stream<first_bytes_socket>;
using tls_websocket = websocket::stream<ssl::stream<tcp::socket>>;

// A closing handshake that the library starts itself, after a broken frame or in answer to the
// server's close frame, waits this long for the server to end the connection.
constexpr std::chrono::seconds longest_closing_after_fault(1);

struct channel {
    // The URI as diagnostics show it.
    std::string uri;
    std::chrono::milliseconds timeout;
    // " through the proxy URL", or nothing for a direct connection.
    std::string through;
    asio::io_context io;
    std::variant<plain_websocket, tls_websocket> websocket;
    // Where what happens is shown (-v, --trace); none: nowhere.
    wsd::watch* watch = nullptr;
    // The download's --limit-rate, and this connection's --speed-limit.
    rate_limit* rates = nullptr;
    std::optional<speed_watch> speed;
    // The message being received, for the trace: its length so far and the bytes it shows.
    std::size_t traced_length = 0;
    std::string traced_bytes;

    // A TLS stream when `tls` is given, which takes its certificate and key from the context as
    // it is made.
    channel(const std::string& uri, std::chrono::milliseconds timeout, ssl::context* tls);

    tcp::socket& socket();
    bool is_open();

    // What the server sent first over ws://, up to two bytes; nothing over wss://.
    std::string first_bytes() const;

    // The library's own closing handshake, once it has begun in the middle of a read, need not
    // wait for the server's TLS close_notify: the connection is done with.
    void forgo_close_notify();

    failure cannot_connect(const std::string& reason,
                           retry_advice advice = retry_advice::give_up) const;
    failure timed_out(const std::string& stage) const;

    // What -v shows, when it is asked for; `text` is made only then.
    template <class Text> void tell(Text text) const {
        if (watch != nullptr)
            watch->info(text());
    }

    // One timeout from now.
    clock::time_point deadline() const;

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
};

} // namespace wsd::net
