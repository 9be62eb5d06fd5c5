/*
 * Plays a script to each client from one background thread that runs Asio coroutines. The
 * constructor binds a port, queues the first accept and starts the thread; each accepted
 * connection gets a record and a serve() coroutine, which does the handshakes and then answers
 * each message with the next reply of the script. A session ends when the script hangs up or an
 * operation throws, and the reason goes into the record. The records are written on the server
 * thread without a lock, so a test reads them through finish(), which joins that thread first.
 * While the server runs, tests can wait on two atomic counters.
 */
#include "scripted_server.hpp"

#include "peer/segment_peer.hpp"
#include "peer/tls_identity.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <exception>
#include <mutex>
#include <type_traits>

namespace wsd_test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

using plain_stream = websocket::stream<beast::tcp_stream>;
using tls_stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

std::string to_string(beast::string_view text) {
    return {text.data(), text.size()};
}

// Closes TCP beneath TLS and WebSocket, so the client sees the stream end with neither a close
// frame nor a TLS closing alert. Errors are ignored because the client may have left first.
template <class Stream> void drop_tcp(Stream& ws) {
    auto& socket = beast::get_lowest_layer(ws).socket();
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// Lingering for zero seconds makes close() send a reset instead of an orderly end, and unsent data
// is discarded.
template <class Stream> void reset_tcp(Stream& ws) {
    auto& socket = beast::get_lowest_layer(ws).socket();
    boost::system::error_code ignored;
    socket.set_option(tcp::socket::linger(true, 0), ignored);
    socket.close(ignored);
}

// Reads and discards bytes until the peer leaves, which ends the session with an exception.
template <class Stream> asio::awaitable<void> read_until_gone(Stream& stream) {
    // The loop has no exit but the exception, so code after a call to this function does not run.
    char sink[4096];
    for (;;) {
        co_await stream.async_read_some(asio::buffer(sink), use_awaitable);
    }
}

template <class Stream>
asio::awaitable<message> receive(Stream& ws, std::atomic<std::size_t>& messages_seen) {
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, use_awaitable);
    // Counted once the whole message is in, but before the caller stores it in the record: a test
    // woken by await_messages still has to call finish() before reading the messages.
    ++messages_seen;
    co_return message{ws.got_binary(), beast::buffers_to_string(buffer.data())};
}

// Splits the payload at i * size / pieces: 5 bytes in 2 fragments go out as 2 and 3. More
// fragments than bytes gives some empty frames. Just the last one is marked final, and a count of
// 0 is treated as 1.
template <class Stream> asio::awaitable<void> send(Stream& ws, const action& step) {
    ws.binary(step.what == action::kind::binary);
    const std::string& payload = step.payload;
    const std::size_t pieces = std::max<std::size_t>(step.fragments, 1);
    for (std::size_t i = 0; i < pieces; ++i) {
        const std::size_t begin = i * payload.size() / pieces;
        const std::size_t end = (i + 1) * payload.size() / pieces;
        co_await ws.async_write_some(
            i + 1 == pieces, asio::buffer(payload.data() + begin, end - begin), use_awaitable);
    }
}

// What follows an action: the next one, no more sending while messages are still read, or the end
// of the session.
enum class then { go_on, listen, hang_up };

template <class Stream> asio::awaitable<then> play(Stream& ws, const action& step) {
    switch (step.what) {
    case action::kind::text:
    case action::kind::binary:
        co_await send(ws, step);
        co_return then::go_on;
    case action::kind::ping:
        co_await ws.async_ping({}, use_awaitable);
        co_return then::go_on;
    case action::kind::close_frame:
        // Beast sends the close frame and then waits for the client's own, so a client that
        // doesn't answer keeps the session here.
        co_await ws.async_close(
            websocket::close_reason(websocket::close_code::normal, step.payload), use_awaitable);
        co_return then::hang_up;
    case action::kind::drop:
        drop_tcp(ws);
        co_return then::hang_up;
    case action::kind::reset:
        reset_tcp(ws);
        co_return then::hang_up;
    case action::kind::raw:
        // Written to the layer below WebSocket, so the bytes get no frame header; on a TLS
        // connection they are still encrypted.
        for (std::size_t i = 0; i < step.times; ++i) {
            co_await asio::async_write(ws.next_layer(), asio::buffer(step.payload), use_awaitable);
        }
        co_return then::go_on;
    case action::kind::trickle: {
        asio::steady_timer timer{co_await asio::this_coro::executor};
        // The loop variable is a reference because the buffer points at it during the write, so it
        // has to be a byte of the script itself. The pause follows the last byte as well.
        for (const char& byte : step.payload) {
            co_await asio::async_write(ws.next_layer(), asio::buffer(&byte, 1), use_awaitable);
            timer.expires_after(step.pause);
            co_await timer.async_wait(use_awaitable);
        }
        co_return then::go_on;
    }
    // The session goes on reading through Beast, which answers pings and close frames by itself;
    // the client just gets no further message.
    case action::kind::stall:
        co_return then::listen;
    case action::kind::freeze:
        // Reading below the WebSocket layer leaves pings and close frames unanswered, unlike a
        // stall, while the client's writes still drain.
        co_await read_until_gone(ws.next_layer());
        co_return then::hang_up;
    }
    co_return then::hang_up;
}

// The coroutine owns the stream, but the script, the record and the counter are references and
// must outlive it. They belong to the server object.
template <class Stream>
asio::awaitable<void> serve(Stream ws, const script& played, connection_record& record,
                            std::atomic<std::size_t>& messages_seen) {
    if (played.mute) {
        // Comes before any handshake, TLS included: the client gets a TCP connection and silence.
        co_await read_until_gone(beast::get_lowest_layer(ws));
    }
    if (!played.raw_answers.empty()) {
        auto& socket = beast::get_lowest_layer(ws);
        for (const std::string& answer : played.raw_answers) {
            char asked[1024];
            // One read of up to 1024 bytes releases one answer, whatever was asked and whether or
            // not the request was complete. This happens on the bare TCP stream, even when the
            // script uses TLS.
            co_await socket.async_read_some(asio::buffer(asked), use_awaitable);
            co_await asio::async_write(socket, asio::buffer(answer), use_awaitable);
        }
        co_await read_until_gone(socket);
    }
    // Decided at compile time, since the layer below a plain stream has no handshake to call.
    if constexpr (std::is_same_v<Stream, tls_stream>) {
        co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, use_awaitable);
        record.tls_resumed = SSL_session_reused(ws.next_layer().native_handle()) == 1;
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The upgrade request is read here and not by async_accept, so that its target and headers are
    // recorded even when the script replaces the handshake reply.
    co_await http::async_read(ws.next_layer(), buffer, request, use_awaitable);
    record.target = to_string(request.target());
    for (const auto& field : request) {
        record.headers.emplace_back(to_string(field.name_string()), to_string(field.value()));
    }
    if (played.handshake_reply) {
        co_await asio::async_write(ws.next_layer(), asio::buffer(*played.handshake_reply),
                                   use_awaitable);
        drop_tcp(ws);
        co_return;
    }
    ws.set_option(websocket::stream_base::decorator([&played](websocket::response_type& response) {
        for (const auto& [name, value] : played.handshake_headers) {
            response.set(name, value);
        }
    }));
    co_await ws.async_accept(request, use_awaitable);
    // A message goes out in the frames its action asks for, not cut again by Beast.
    ws.auto_fragment(false);

    then next = then::go_on;
    for (auto reply = played.replies.begin(); reply != played.replies.end() && next == then::go_on;
         ++reply) {
        // Each reply waits for one message from the client. A reply list with no actions swallows
        // its message, and the next message gets the next reply.
        record.messages.push_back(co_await receive(ws, messages_seen));
        for (auto step = reply->begin(); step != reply->end() && next == then::go_on; ++step) {
            next = co_await play(ws, *step);
        }
    }
    // Past the script the client gets no answer; its messages still count.
    while (next != then::hang_up) {
        // Runs until the client leaves, when the read throws and ends the session.
        record.messages.push_back(co_await receive(ws, messages_seen));
    }
}

// Waits until `counter` reaches `count`, or `bound` has passed; says which.
bool await_count(const std::atomic<std::size_t>& counter, std::size_t count,
                 std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (counter < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string describe(const std::exception_ptr& failure) {
    // Asio passes a null pointer when the coroutine returned normally; otherwise rethrowing is how
    // the message is got at.
    if (!failure) {
        return "the script ended";
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    }
}

} // namespace

action text(std::string payload, std::size_t fragments) {
    return {action::kind::text, std::move(payload), fragments};
}

action binary(std::string payload, std::size_t fragments) {
    return {action::kind::binary, std::move(payload), fragments};
}

action ping() {
    return {action::kind::ping};
}
action close_frame(std::string reason) {
    return {action::kind::close_frame, std::move(reason)};
}
action drop() {
    return {action::kind::drop};
}
action reset() {
    return {action::kind::reset};
}
action raw(std::string bytes) {
    return {action::kind::raw, std::move(bytes)};
}
// The same action as raw, repeated: a large volume can be sent while the script holds one copy of
// the bytes.
action flood(std::string bytes, std::size_t times) {
    return {action::kind::raw, std::move(bytes), 1, {}, times};
}
action trickle(std::string bytes, std::chrono::milliseconds pause) {
    return {action::kind::trickle, std::move(bytes), 1, pause};
}
action stall() {
    return {action::kind::stall};
}
action freeze() {
    return {action::kind::freeze};
}

// Builds one WebSocket frame by hand for use with raw, so a test can choose opcode, mask and final
// flag freely. A final frame with opcode 1 starts with 0x81.
std::string frame_bytes(std::string_view payload, unsigned char opcode, bool masked, bool final) {
    std::string frame(1, static_cast<char>((final ? 0x80 : 0) | opcode));
    const unsigned mask_bit = masked ? 0x80 : 0;
    const std::uint64_t size = payload.size();
    // Sizes below 126 fit in the second byte itself. Larger ones put 126 or 127 there and follow
    // with 2 or 8 bytes, highest first: 200 becomes 126, 0x00, 0xc8.
    const int length_bytes = size < 126 ? 0 : size < 65536 ? 2 : 8;
    frame += static_cast<char>(mask_bit | (length_bytes == 0   ? size
                                           : length_bytes == 2 ? 126
                                                               : 127));
    for (int i = length_bytes - 1; i >= 0; --i) {
        frame += static_cast<char>(size >> (8 * i) & 0xff);
    }
    const std::string key = masked ? "\x37\x5a\x11\x7e" : std::string(4, '\0');
    if (masked) {
        // The key stands between the length and the payload, where the receiver expects it when
        // the mask bit is set.
        frame += key;
    }
    for (std::size_t i = 0; i < payload.size(); ++i) {
        frame += static_cast<char>(payload[i] ^ key[i % 4]);
    }
    return frame;
}

// `status_line` is given without the protocol version, as in "403 Forbidden". The length is
// counted from the body, so the client can tell where the reply ends.
std::string http_refusal(const std::string& status_line, const std::string& body) {
    return "HTTP/1.1 " + status_line + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

action segment(std::string media) {
    return binary(wsd_peer::segment_header("7", "segment") + std::move(media));
}
action end_marker(std::string payload) {
    return binary(std::move(payload));
}

// HTTP field names ignore case, so the comparison does too. Repeated fields give one value each in
// the order received, and an absent one gives an empty list.
std::vector<std::string> connection_record::header_values(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [field, value] : headers) {
        if (beast::iequals(field, name)) {
            values.push_back(value);
        }
    }
    return values;
}

scripted_server::scripted_server(script played) : script_(std::move(played)) {
    if (script_.tls) {
        const certificate_terms& terms = script_.certificate;
        // An identity in the script takes precedence; otherwise a self-signed certificate is made
        // from the terms. The certificate is also kept as PEM so that a test can make wsd trust
        // it.
        const wsd_peer::tls_identity identity = script_.identity.value_or(
            wsd_peer::make_self_signed(terms.host, terms.not_before, terms.not_after));
        certificate_pem_ = identity.certificate_pem;
        tls_.use_certificate_chain(asio::buffer(identity.certificate_pem));
        tls_.use_private_key(asio::buffer(identity.private_key_pem), asio::ssl::context::pem);
        // Without a context of its own, a session of a connection that presented a client
        // certificate could not be resumed.
        const unsigned char context[] = "wsd scripted server";
        // The length leaves out the terminating null of the literal.
        SSL_CTX_set_session_id_context(tls_.native_handle(), context, sizeof context - 1);
        if (!script_.client_authority_pem.empty()) {
            tls_.add_certificate_authority(asio::buffer(script_.client_authority_pem));
            // verify_peer alone would let a client through that presents no certificate; the
            // second flag makes the handshake fail for it.
            tls_.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
        }
    }
    const tcp::endpoint loopback{asio::ip::make_address(script_.address), 0};
    acceptor_.open(loopback.protocol());
    acceptor_.bind(loopback);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // The accept has to be queued before the thread starts, because io_.run() returns at once when
    // there is no work.
    accept_next();

    // The future lets finish() wait with a time limit, which joining a thread can't do. An
    // exception that leaves run() is stored there and does not end the program.
    std::packaged_task<void()> run{[this] { io_.run(); }};
    stopped_ = run.get_future();
    thread_ = std::thread(std::move(run));
}

// A server that cannot be stopped ends the test program: its thread would go on serving.
// NOLINTNEXTLINE(bugprone-exception-escape)
scripted_server::~scripted_server() {
    // Does nothing more if the test has already called it.
    finish();
}

std::string scripted_server::uri(std::string_view target) const {
    const bool v6 = script_.address.find(':') != std::string::npos;
    return (script_.tls ? "wss://" : "ws://") +
           (v6 ? "[" + script_.address + "]" : script_.address) + ":" + std::to_string(port_) +
           std::string(target);
}

void scripted_server::accept_next() {
    acceptor_.async_accept([this](boost::system::error_code failed, tcp::socket socket) {
        if (failed) {
            // Once finish() closes the acceptor, no new accept is queued, so run() can return when
            // the last session ends.
            return;
        }
        // The count is taken before the new record is added, so the first connection asks for
        // script 0.
        const script& played = script_for(connections_.size());
        // The coroutine keeps this reference for its whole life. It stays valid because adding to
        // the end of a deque doesn't move the existing elements.
        connection_record& record = connections_.emplace_back();
        record.accepted_at = std::chrono::steady_clock::now();
        ++connections_accepted_;
        // The client may have left already; the error is then ignored and the address is a default
        // one.
        boost::system::error_code unknown;
        record.peer_address = socket.remote_endpoint(unknown).address().to_string();
        auto ended = [&record](const std::exception_ptr& failure) {
            record.ended_by = describe(failure);
            record.ended_at = std::chrono::steady_clock::now();
        };
        // TLS is decided by the outer script for the whole server, even when each connection plays
        // a script of its own.
        if (script_.tls) {
            asio::co_spawn(
                io_, serve(tls_stream(std::move(socket), tls_), played, record, messages_seen_),
                ended);
        } else {
            asio::co_spawn(
                io_, serve(plain_stream(std::move(socket)), played, record, messages_seen_), ended);
        }
        accept_next();
    });
}

const script& scripted_server::script_for(std::size_t earlier) const {
    const std::vector<script>& scripts = script_.connections;
    // With two scripts, the connections after the second play the second again. With none listed,
    // each connection plays the outer script.
    return scripts.empty() ? script_ : scripts[std::min(earlier, scripts.size() - 1)];
}

bool scripted_server::await_messages(std::size_t count, std::chrono::milliseconds bound) const {
    return await_count(messages_seen_, count, bound);
}

bool scripted_server::await_connections(std::size_t count, std::chrono::milliseconds bound) const {
    return await_count(connections_accepted_, count, bound);
}

const std::deque<connection_record>& scripted_server::finish() {
    // The thread has been joined already, so the records are final and a repeated call just
    // returns them.
    if (!thread_.joinable()) {
        return connections_;
    }
    // Posted to the server's thread because the acceptor and the records are in use there.
    asio::post(io_, [this] {
        boost::system::error_code failed;
        // Without this, the accept below would block once the backlog is empty; now it fails and
        // ends the loop.
        acceptor_.non_blocking(true, failed);
        // A connection still in the backlog was made by the client all the same.
        for (int i = 0; i < 64 && !failed; ++i) {
            tcp::socket waiting{io_};
            acceptor_.accept(waiting, failed);
            if (!failed) {
                // Such a connection appears in the records but is not added to the count that
                // await_connections watches. Its socket closes at the end of this block.
                connection_record& record = connections_.emplace_back();
                record.ended_by = "not served: the server was stopping";
                record.accepted_at = record.ended_at = std::chrono::steady_clock::now();
            }
        }
        acceptor_.close(failed);
    });
    if (stopped_.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // After 5 seconds the sessions still open are abandoned where they stand, so their records
        // get no reason or end time.
        io_.stop();
    }
    // The join makes everything the server thread wrote visible here, so the records can be
    // returned without a lock.
    thread_.join();
    return connections_;
}

unsigned short unused_port() {
    // Kept bound, never listening, while the tests run: a connection to it is refused, and no
    // server started meanwhile, by this test or a concurrent one, can be given the port.
    static asio::io_context io;
    static std::mutex guard;
    // Static, so the sockets stay bound between calls and each call gets a different port.
    static std::deque<tcp::socket> held;
    const std::lock_guard lock{guard};
    tcp::socket& socket = held.emplace_back(io);
    socket.open(tcp::v4());
    socket.bind({asio::ip::make_address("127.0.0.1"), 0});
    return socket.local_endpoint().port();
}

} // namespace wsd_test
