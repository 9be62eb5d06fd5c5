#include "download/net/channel.hpp"

#include "download/time_value.hpp"

#include <boost/asio/ssl/error.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <sys/eventfd.h>
#include <unistd.h>

namespace wsd::net {

namespace {

std::variant<plain_websocket, tls_websocket> make_websocket(asio::io_context& io,
                                                            ssl::context* tls) {
    if (tls != nullptr)
        return std::variant<plain_websocket, tls_websocket>(std::in_place_type<tls_websocket>, io,
                                                            *tls);
    return std::variant<plain_websocket, tls_websocket>(std::in_place_type<plain_websocket>, io);
}

} // namespace

stop_wake::stop_wake(std::stop_token stop, asio::io_context& io) : stop_(std::move(stop)) {
    if (!stop_.stop_possible())
        return;
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0)
        throw failure(failure_kind::other,
                      std::string("cannot make an eventfd: ") + std::strerror(errno));
    // Called at once where the stop is requested already.
    callback_.emplace(stop_, poke{fd_, &io});
}

stop_wake::~stop_wake() {
    // Waits for a poke under way on another thread.
    callback_.reset();
    if (fd_ >= 0)
        ::close(fd_);
}

void stop_wake::poke::operator()() const noexcept {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
    io->stop();
}

channel::channel(const std::string& uri, std::chrono::milliseconds timeout, ssl::context* tls,
                 std::stop_token stop)
    : uri(uri), timeout(timeout), websocket(make_websocket(io, tls)), stop(std::move(stop), io) {
    std::visit([this](auto& ws) { beast::get_lowest_layer(ws).wait_within(*this); }, websocket);
}

tcp::socket& channel::socket() {
    return std::visit([](auto& ws) -> tcp::socket& { return beast::get_lowest_layer(ws); },
                      websocket);
}

bool channel::is_open() {
    return std::visit([](auto& ws) { return ws.is_open(); }, websocket);
}

std::string channel::first_bytes() const {
    return std::visit([](const auto& ws) { return beast::get_lowest_layer(ws).first_bytes(); },
                      websocket);
}

void channel::forgo_close_notify() {
    if (auto* ws = std::get_if<tls_websocket>(&websocket)) {
        SSL* session = ws->next_layer().native_handle();
        SSL_set_shutdown(session, SSL_get_shutdown(session) | SSL_RECEIVED_SHUTDOWN);
    }
}

short wait_ready(channel& owner, int fd, short events, error_code& error) {
    return owner.wait_ready(fd, events, error);
}

void notice_closing(channel& owner) {
    owner.notice_closing();
}

// Before the TLS shutdown begins, so that it does not wait for the server's close_notify.
void channel::notice_closing() {
    blocking_step& step = blocking_;
    if (step.reading && !step.closing && !is_open()) {
        step.closing = true;
        forgo_close_notify();
        step.deadline = std::min(step.deadline, clock::now() + longest_closing_after_fault);
    }
}

// Out of time or stopped, the socket is closed; a read that has turned into the library's closing
// handshake is bounded by longest_closing_after_fault, then its reading half is ended, so that the
// read completes with the library's account.
short channel::wait_ready(int fd, short events, error_code& error) {
    blocking_step& step = blocking_;
    for (;;) {
        notice_closing();
        const auto left = step.deadline - clock::now();
        if (left > clock::duration::zero()) {
            const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
            const timespec wait{static_cast<time_t>(nanoseconds.count() / 1'000'000'000),
                                static_cast<long>(nanoseconds.count() % 1'000'000'000)};
            pollfd ready[2] = {{fd, events, 0}, {stop.fd(), POLLIN, 0}};
            const int got = ::ppoll(ready, stop.fd() >= 0 ? 2 : 1, &wait, nullptr);
            if (got > 0 && ready[1].revents == 0)
                return ready[0].revents;
            if (got > 0) {
                error_code ignored;
                socket().close(ignored);
                error = asio::error::operation_aborted;
                return 0;
            }
            if (got < 0 && errno != EINTR) {
                error.assign(errno, boost::system::system_category());
                return 0;
            }
            continue;
        }
        error_code ignored;
        if (step.closing && !step.reading_ended) {
            step.reading_ended = true;
            socket().shutdown(tcp::socket::shutdown_receive, ignored);
            step.deadline = clock::now() + longest_closing_after_fault;
            // What the socket shows now: its end.
            return static_cast<short>(events | POLLHUP);
        }
        step.timed_out = !step.closing;
        socket().close(ignored);
        error = asio::error::operation_aborted;
        return 0;
    }
}

void channel::read_tls_directly() {
    auto* ws = std::get_if<tls_websocket>(&websocket);
    if (ws == nullptr)
        return;
    SSL* session = ws->next_layer().native_handle();
    BIO* pair = SSL_get_rbio(session);
    if (BIO_ctrl_pending(pair) != 0 || BIO_ctrl_wpending(pair) != 0)
        return;
    BIO* direct = BIO_new_socket(socket().native_handle(), BIO_NOCLOSE);
    if (direct == nullptr)
        return;
    SSL_set_bio(session, direct, direct);
    // Each read of the socket takes a whole record and the head of the next, not one record's head
    // and then its body. OpenSSL's buffer stays one record long: it moves what is left in it to
    // its front for every record, so a longer one costs a copy of its rest per record.
    SSL_set_read_ahead(session, 1);
    // Asio has OpenSSL free its buffers whenever they are empty, which then takes them again from
    // the heap for nearly every record; a download keeps them.
    SSL_clear_mode(session, SSL_MODE_RELEASE_BUFFERS);
    beast::get_lowest_layer(*ws).hand_to_tls();
}

// What Asio's engine and its loop of steps make of each outcome of SSL_read, where OpenSSL reads
// the socket itself: a wait for the socket where OpenSSL wants it, the first error of the queue
// where the read failed, and an end without close_notify told as "stream truncated".
std::size_t tls_stream::read_directly(asio::mutable_buffer into, error_code& error) {
    SSL* session = native_handle();
    // SSL_get_error reads the queue, which must be empty before the call. Nothing on this path
    // leaves errors in it; something else on this thread might have.
    if (ERR_peek_error() != 0)
        ERR_clear_error();
    const int size = into.size() < INT_MAX ? static_cast<int>(into.size()) : INT_MAX;
    for (;;) {
        error = {};
        const int result = SSL_read(session, into.data(), size);
        if (result > 0)
            return static_cast<std::size_t>(result);
        const int kind = SSL_get_error(session, result);
        if (kind == SSL_ERROR_WANT_READ) {
            next_layer().read_some(asio::mutable_buffer(), error);
            if (!error)
                continue;
        } else if (kind == SSL_ERROR_WANT_WRITE) {
            next_layer().wait_writable(error);
            if (!error)
                continue;
        } else if (kind == SSL_ERROR_ZERO_RETURN) {
            error = asio::error::eof;
        } else if (kind == SSL_ERROR_SSL || kind == SSL_ERROR_SYSCALL) {
            const auto first = static_cast<int>(ERR_get_error());
            if (kind == SSL_ERROR_SYSCALL && first == 0)
                error = ssl::error::unspecified_system_error;
            else
                error.assign(first, asio::error::get_ssl_category());
        } else {
            error = ssl::error::unexpected_result;
        }
        if (error == asio::error::eof && (SSL_get_shutdown(session) & SSL_RECEIVED_SHUTDOWN) == 0)
            error = ssl::error::stream_truncated;
        return 0;
    }
}

void teardown(beast::role_type role, tls_stream& stream, error_code& error) {
    stream.next_layer().notice_closing();
    stream.shutdown(error);
    error_code ignored;
    teardown(role, stream.next_layer(), error ? ignored : error);
}

void as_through_asio(error_code& error) {
    if (error.category() == asio::error::get_ssl_category() &&
        ERR_GET_REASON(static_cast<unsigned long>(error.value())) ==
            SSL_R_UNEXPECTED_EOF_WHILE_READING)
        error = ssl::error::stream_truncated;
}

failure channel::cannot_connect(const std::string& reason, retry_advice advice) const {
    return failure(failure_kind::connect, "cannot connect to " + uri + through + ": " + reason,
                   advice);
}

failure channel::timed_out(const std::string& stage) const {
    return failure(failure_kind::timeout,
                   "timed out after " + seconds_text(static_cast<double>(timeout.count()) / 1000) +
                       " s " + stage,
                   retry_advice::try_again);
}

void channel::check_stop() const {
    if (stop.requested())
        throw stop_failure();
}

clock::time_point channel::deadline() const {
    return clock::now() + timeout;
}

} // namespace wsd::net
