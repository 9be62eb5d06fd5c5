// One connection as it is built and used: its io_context and WebSocket stream (over TLS or not),
// the names diagnostics give it, and the drivers of each step, which bound it by a deadline:
// connecting is made of asynchronous steps; once the WebSocket handshake is done, only blocking
// calls on the socket below, whose waits this bounds, are made. A stop request ends every wait at
// once.
#pragma once

#include "download/connection_settings.hpp"
#include "download/failure.hpp"
#include "download/net/pace.hpp"
#include "download/net/trace_sink.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace wsd::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using clock = std::chrono::steady_clock;

struct channel;

// Waits until `fd` is ready for `events` (poll's) within the blocking step that `owner` runs, and
// gives what poll saw; 0, with `error` set, where time ran out first.
short wait_ready(channel& owner, int fd, short events, error_code& error);
// Before each blocking call: a read of `owner` that has turned into the library's closing
// handshake is bounded from then on.
void notice_closing(channel& owner);

// The socket under a connection. Besides the library's asynchronous steps, it makes blocking reads
// and writes whose waits are bounded by the step that its channel runs: the frames of a download
// are read that way, without an event loop turn for each read. It keeps the first bytes that the
// server sent, which tell a server that answered in TLS: Beast and OpenSSL keep what they read to
// themselves.
class timed_socket : public tcp::socket {
  public:
    using tcp::socket::basic_stream_socket;

    // The channel whose steps bound the blocking calls; set once, before the first.
    void wait_within(channel& owner) { owner_ = &owner; }

    // Up to two bytes as they came, fewer while fewer came.
    const std::string& first_bytes() const { return first_bytes_; }

    template <class Buffers, class Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        if (first_bytes_.size() == kept) {
            tcp::socket::async_read_some(buffers, std::forward<Handler>(handler));
            return;
        }
        tcp::socket::async_read_some(buffers,
                                     [this, buffers, handler = std::forward<Handler>(handler)](
                                         error_code error, std::size_t size) mutable {
                                         keep_first(buffers, size);
                                         std::move(handler)(error, size);
                                     });
    }

    template <class Buffers> std::size_t read_some(const Buffers& buffers, error_code& error) {
        if (tls_reads_itself_)
            return wait_readable(error);
        io_vectors parts(buffers);
        msghdr message{};
        message.msg_iov = parts.vectors.data();
        message.msg_iovlen = parts.count;
        const std::size_t size = transfer(parts, POLLIN, error, [&] {
            return ::recvmsg(native_handle(), &message, MSG_DONTWAIT);
        });
        if (size == 0 && !error && parts.count > 0)
            error = asio::error::eof;
        keep_first(buffers, size);
        return size;
    }
    template <class Buffers> std::size_t read_some(const Buffers& buffers) {
        error_code error;
        return or_throw(read_some(buffers, error), error);
    }

    template <class Buffers> std::size_t write_some(const Buffers& buffers, error_code& error) {
        io_vectors parts(buffers);
        msghdr message{};
        message.msg_iov = parts.vectors.data();
        message.msg_iovlen = parts.count;
        return transfer(parts, POLLOUT, error, [&] {
            return ::sendmsg(native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        });
    }
    template <class Buffers> std::size_t write_some(const Buffers& buffers) {
        error_code error;
        return or_throw(write_some(buffers, error), error);
    }

    // From now on OpenSSL reads and writes the socket itself; see read_tls_directly.
    void hand_to_tls() { tls_reads_itself_ = true; }
    bool tls_reads_itself() const { return tls_reads_itself_; }
    // Under OpenSSL writing the socket itself, waits until it takes bytes again.
    void wait_writable(error_code& error) {
        net::wait_ready(*owner_, native_handle(), POLLOUT, error);
    }
    // See notice_closing.
    void notice_closing() { net::notice_closing(*owner_); }

  private:
    // The forms of the calls that throw, which a stream is to have as well.
    static std::size_t or_throw(std::size_t size, const error_code& error) {
        if (error)
            throw boost::system::system_error(error);
        return size;
    }

    // Under OpenSSL reading the socket itself, a read of the TLS layer only waits for bytes and
    // tells the end or a failure of the connection as a read would, so that they read as before.
    std::size_t wait_readable(error_code& error) {
        const short seen = wait_ready(*owner_, native_handle(), POLLIN | POLLRDHUP, error);
        // Only bytes came: nothing to tell, and no system call to make.
        if (seen == 0 || seen == POLLIN)
            return 0;
        char next = 0;
        const io_vectors parts(asio::buffer(&next, 1));
        const std::size_t size = transfer(parts, POLLIN, error, [&] {
            return ::recv(native_handle(), &next, 1, MSG_PEEK | MSG_DONTWAIT);
        });
        if (size == 0 && !error)
            error = asio::error::eof;
        return 0;
    }

    // A buffer sequence as the system calls take it; empty buffers are left out.
    struct io_vectors {
        template <class Buffers> explicit io_vectors(const Buffers& buffers) {
            for (auto at = asio::buffer_sequence_begin(buffers);
                 at != asio::buffer_sequence_end(buffers) && count < vectors.size(); ++at) {
                const auto buffer = *at;
                if (buffer.size() > 0)
                    vectors[count++] = {const_cast<void*>(static_cast<const void*>(buffer.data())),
                                        buffer.size()};
            }
        }
        std::array<iovec, 16> vectors{};
        std::size_t count = 0;
    };

    // One system call, again after each wait for the socket to be ready, until it moves bytes or
    // fails. Nothing to move moves nothing.
    template <class Call>
    std::size_t transfer(const io_vectors& parts, short events, error_code& error, Call call) {
        error = {};
        if (parts.count == 0)
            return 0;
        for (;;) {
            net::notice_closing(*owner_);
            const ssize_t moved = call();
            if (moved >= 0)
                return static_cast<std::size_t>(moved);
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                error.assign(errno, boost::system::system_category());
                return 0;
            }
            if (wait_ready(*owner_, native_handle(), events, error) == 0)
                return 0;
        }
    }

    template <class Buffers> void keep_first(const Buffers& buffers, std::size_t size) {
        if (first_bytes_.size() == kept)
            return;
        char head[kept];
        first_bytes_.append(head, asio::buffer_copy(asio::buffer(head), buffers,
                                                    std::min(size, kept - first_bytes_.size())));
    }

    static constexpr std::size_t kept = 2;
    std::string first_bytes_;
    channel* owner_ = nullptr;
    bool tls_reads_itself_ = false;
};

// Beast ends a connection over the socket through these, as over a plain one. The blocking one is
// the library's own, made of the socket's bounded reads.
inline void teardown(beast::role_type role, timed_socket& socket, error_code& error) {
    if (role == beast::role_type::server)
        socket.shutdown(tcp::socket::shutdown_send, error);
    if (error)
        return;
    for (;;) {
        char ignored[2048];
        if (socket.read_some(asio::buffer(ignored), error) == 0 || error)
            break;
    }
    if (error && error != asio::error::eof)
        return;
    error = {};
    if (role == beast::role_type::client)
        socket.shutdown(tcp::socket::shutdown_send, error);
    if (!error)
        socket.close(error);
}
template <class Handler>
void async_teardown(beast::role_type role, timed_socket& socket, Handler&& handler) {
    websocket::async_teardown(role, static_cast<tcp::socket&>(socket),
                              std::forward<Handler>(handler));
}

// The TLS layer under a connection's WebSocket stream. Once OpenSSL reads the socket itself, a
// blocking read calls SSL_read as Asio's engine does, with the same account of failures, but
// without its look at the memory pair that carries no bytes any more, and without clearing
// OpenSSL's error queue before every record: only where something left an error in it.
class tls_stream : public ssl::stream<timed_socket> {
  public:
    using ssl::stream<timed_socket>::stream;

    template <class Buffers> std::size_t read_some(const Buffers& buffers, error_code& error) {
        if (!next_layer().tls_reads_itself())
            return ssl::stream<timed_socket>::read_some(buffers, error);
        // Into the first buffer that has room, as Asio's engine reads.
        for (auto at = asio::buffer_sequence_begin(buffers);
             at != asio::buffer_sequence_end(buffers); ++at)
            if (const asio::mutable_buffer into = *at; into.size() > 0)
                return read_directly(into, error);
        error = {};
        return 0;
    }
    template <class Buffers> std::size_t read_some(const Buffers& buffers) {
        error_code error;
        const std::size_t size = read_some(buffers, error);
        if (error)
            throw boost::system::system_error(error);
        return size;
    }

  private:
    std::size_t read_directly(asio::mutable_buffer into, error_code& error);
};

// The library's own, but a read that has turned into its closing handshake is noticed first, which
// OpenSSL reading the socket itself does not show: the TLS shutdown then does not wait for the
// server's close_notify.
void teardown(beast::role_type role, tls_stream& stream, error_code& error);

// OpenSSL reading the socket itself tells an end without close_notify in words of its own: the
// error is told as through Asio, "stream truncated".
void as_through_asio(error_code& error);

using plain_websocket = websocket::stream<timed_socket>;
using tls_websocket = websocket::stream<tls_stream>;

// A closing handshake that the library starts itself, after a broken frame or in answer to the
// server's close frame, waits this long for the server to end the connection.
constexpr std::chrono::seconds longest_closing_after_fault(1);

// Wakes the waits of a connection once a stop is requested: an eventfd that turns readable, for
// polls to watch beside their sockets, and the io_context of the asynchronous steps stopped.
class stop_wake {
  public:
    stop_wake(std::stop_token stop, asio::io_context& io);
    ~stop_wake();
    stop_wake(const stop_wake&) = delete;
    stop_wake& operator=(const stop_wake&) = delete;

    bool requested() const { return stop_.stop_requested(); }
    // Readable once a stop is requested; -1 where none can come.
    int fd() const { return fd_; }

  private:
    struct poke {
        int fd;
        asio::io_context* io;
        void operator()() const noexcept;
    };
    std::stop_token stop_;
    int fd_ = -1;
    std::optional<std::stop_callback<poke>> callback_;
};

struct channel {
    // The URI as diagnostics show it.
    std::string uri;
    std::chrono::milliseconds timeout;
    // " through the proxy URL", or nothing for a direct connection.
    std::string through;
    asio::io_context io;
    std::variant<plain_websocket, tls_websocket> websocket;
    // After io, which it stops.
    stop_wake stop;
    // Where what happens is shown (-v, --trace); none: nowhere.
    wsd::trace_sink* trace = nullptr;
    // --resolve: the addresses that names are taken to have; none: each is looked up.
    const std::vector<pinned_host>* pinned = nullptr;
    // The download's --limit-rate, and this connection's --speed-limit.
    rate_limit* rates = nullptr;
    std::optional<speed_watch> speed;
    // The message being received, as the trace has it so far.
    wsd::message_trace traced;

    // A TLS stream when `tls` is given, which takes its certificate and key from the context as
    // it is made.
    channel(const std::string& uri, std::chrono::milliseconds timeout, ssl::context* tls,
            std::stop_token stop = {});

    tcp::socket& socket();
    bool is_open();

    // What the server sent first, up to two bytes: over TLS, the start of its first record.
    std::string first_bytes() const;

    // The library's own closing handshake, once it has begun in the middle of a read, need not
    // wait for the server's TLS close_notify: the connection is done with.
    void forgo_close_notify();

    failure cannot_connect(const std::string& reason,
                           retry_advice advice = retry_advice::give_up) const;
    failure timed_out(const std::string& stage) const;
    // Throws stop_failure() once a stop is requested: nothing is waited for any more.
    void check_stop() const;

    // What -v shows, when it is asked for; `text` is made only then.
    template <class Text> void tell(Text text) const {
        if (trace != nullptr)
            trace->info(text());
    }

    // One timeout from now.
    clock::time_point deadline() const;

    // Runs one asynchronous step until it completes or `deadline` passes, and gives its result,
    // or nothing when time ran out; a stop ends it with stop_failure(). Asio's own blocking calls
    // cannot time out, so each step of connecting is started asynchronously and driven here, on
    // this thread. `start` is given the completion handler to pass to the operation.
    template <class Start>
    std::optional<error_code> run_until(clock::time_point deadline, Start start) {
        std::optional<error_code> result;
        io.restart();
        check_stop();
        start([&result](error_code error, auto&&...) { result = error; });
        while (!result) {
            if (io.run_one_until(deadline) != 0)
                continue;
            // Out of time, or stopped: abort the step and let its handler run.
            error_code ignored;
            socket().close(ignored);
            io.restart();
            io.run();
            check_stop();
            return std::nullopt;
        }
        return result;
    }

    // The same, failing the run when time runs out; `stage` says what was going on.
    template <class Start>
    error_code run_step(clock::time_point deadline, const std::string& stage, Start start) {
        if (const auto result = run_until(deadline, start))
            return *result;
        throw timed_out(stage + " " + uri);
    }

    // Runs one step made of the library's blocking calls on the socket, whose waits end at
    // `deadline`. A read (`reading`) that meets a broken frame or a close frame turns into the
    // library's closing handshake, which waits for the server to end the connection: a server that
    // does not is given longest_closing_after_fault, then the reading half is ended here, so that
    // the read completes at once with the library's account of what the server did. False where
    // time ran out before the step was done; a stop ends it with stop_failure().
    template <class Step> bool run_blocking(clock::time_point deadline, Step step, bool reading) {
        check_stop();
        blocking_ = {deadline, reading};
        step();
        check_stop();
        return !blocking_.timed_out;
    }

    // Once the WebSocket handshake is done, OpenSSL reads the socket itself instead of through
    // Asio's pair of memory buffers, which copied every byte twice more; the library's TLS stream
    // is then used by blocking calls only. Where bytes are already held in the pair, it stays.
    void read_tls_directly();

    // The wait of one blocking call, and what comes before it; see wait_ready and notice_closing.
    short wait_ready(int fd, short events, error_code& error);
    void notice_closing();

  private:
    struct blocking_step {
        clock::time_point deadline;
        bool reading = false;
        bool closing = false;
        bool reading_ended = false;
        bool timed_out = false;
    };
    blocking_step blocking_;
};

} // namespace wsd::net
