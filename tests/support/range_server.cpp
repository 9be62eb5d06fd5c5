/*
 * Serves one media item over WebSocket with blocking calls, one thread per connection. The
 * acceptor thread registers each connection and starts serve(), which answers the handshake,
 * announces the sizes and then turns each offset request into the frames chosen by answer_at and
 * built by segment_frame, followed by an end marker. What a segment holds depends on its offset
 * alone, so expected_file can compute the result without a client. The mutex guards the lists of
 * sockets, requests and cuts made, which the threads share.
 */
#include "support/range_server.hpp"

#include "peer/segment_peer.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace wsd_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// The port in `address` is left at zero, so bind picks a free one and getsockname then writes it
// back into the same struct. The caller owns the descriptor returned.
loopback_listener listen_on_loopback(int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // When socket() itself failed there is no descriptor to close.
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    return {fd, ntohs(address.sin_port)};
}

range_server::range_server(range_item item) : item_(std::move(item)) {
    // The listener and the port are set before the acceptor thread starts, since that thread reads
    // listener_ without the lock.
    const loopback_listener listener = listen_on_loopback(64);
    listener_ = listener.fd;
    port_ = listener.port;
    acceptor_ = std::thread([this] {
        for (;;) {
            const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (socket < 0)
                return; // shut down
            // Socket, request list and index are registered under one lock, so the index given to
            // the thread is that of its own list. Refused connections get a list too, which stays
            // empty.
            const std::lock_guard lock(mutex_);
            sockets_.push_back(socket);
            requests_.emplace_back();
            // A cut in serve() may be waiting for this many connections.
            came_.notify_all();
            threads_.emplace_back(
                [this, socket, index = requests_.size() - 1] { serve(socket, index); });
        }
    });
}

range_server::~range_server() {
    ::shutdown(listener_, SHUT_RDWR);
    // Shutting the listener down makes the blocked accept4 fail, which ends the thread. The
    // descriptor is closed after the join, so the acceptor can't call accept4 on a number that has
    // been given to something else.
    acceptor_.join();
    ::close(listener_);
    // Every connection still open ends now; wsd has exited by then.
    {
        // The lock must be released before the threads are joined: each one takes it on its way
        // out to remove its socket.
        const std::lock_guard lock(mutex_);
        for (const int socket : sockets_)
            ::shutdown(socket, SHUT_RDWR);
    }
    // No thread is added once the acceptor has ended.
    for (std::thread& thread : threads_)
        thread.join();
}

std::string range_server::uri() const {
    return "ws://127.0.0.1:" + std::to_string(port_) + "/";
}

// With 4000 bytes of media in segments of 1000, bytes_past_total announces 3500. The last segment
// still starts at 3000 and carries 1000 bytes, 500 of them past the total.
std::int64_t range_server::total_size() const {
    const auto size = static_cast<std::int64_t>(item_.media.size());
    if (item_.habit != segment_habit::bytes_past_total)
        return size;
    // The last segment runs half a segment past the total announced.
    return size - item_.segment_size / 2;
}

// With segments of 1000, offset 0 is segment 0 and even, offset 1000 is segment 1 and odd.
bool range_server::odd_segment(std::int64_t offset) const {
    return offset / item_.segment_size % 2 == 1;
}

std::string range_server::segment_media(std::int64_t offset) const {
    // The segment that reaches the announced total takes all the media left, which may be less
    // than a segment or, with bytes_past_total, more than the total allows. The offset must not
    // lie past the end of the media, or substr throws.
    std::string media = item_.media.substr(static_cast<std::size_t>(offset),
                                           offset + item_.segment_size >= total_size()
                                               ? std::string::npos
                                               : static_cast<std::size_t>(item_.segment_size));
    if (item_.habit == segment_habit::short_segments && odd_segment(offset))
        media.resize(media.size() - std::min<std::size_t>(3, media.size()));
    // The extra bytes name the offset, "+2000" for the segment at 2000, so media put in the wrong
    // place shows in the file.
    if (item_.habit == segment_habit::long_segments)
        media.append(1, '+').append(std::to_string(offset));
    return media;
}

// An offset at or past the total gives an empty list, as does the later half under empty_answer.
// With a total of 2500 and segments of 1000, offset 1000 gives 1000 and 2000.
std::vector<std::int64_t> range_server::answer_at(std::int64_t offset) const {
    std::vector<std::int64_t> segments;
    if (item_.habit == segment_habit::empty_answer && offset >= total_size() / 2)
        return segments;
    // With four segments per answer, uneven_answers gives three at an odd segment. The loop raises
    // a result of zero to one, so that such an answer still moves the client on.
    const std::size_t most =
        item_.segments_per_answer -
        (item_.habit == segment_habit::uneven_answers && odd_segment(offset) ? 1 : 0);
    for (std::int64_t at = offset;
         at < total_size() && segments.size() < std::max<std::size_t>(most, 1);
         at += item_.segment_size)
        segments.push_back(at);
    return segments;
}

// `offset` picks the media and `label` just the number in the header; they differ when an answer
// is mislabelled on purpose.
std::string range_server::segment_frame(std::int64_t offset, std::int64_t label) const {
    const std::string at = std::to_string(label);
    switch (item_.label) {
    case frame_label::first_field:
        return wsd_peer::segment_header(at, "x") + segment_media(offset);
    case frame_label::second_field:
        return wsd_peer::segment_header("x", at) + segment_media(offset);
    case frame_label::none:
        break;
    }
    return wsd_peer::segment_header("7", "segment") + segment_media(offset);
}

// Steps through the same offsets as answer_at and takes the media from segment_media, so short and
// long segments are included as they are sent.
std::string range_server::expected_file() const {
    std::string file;
    for (std::int64_t at = 0; at < total_size(); at += item_.segment_size)
        file += segment_media(at);
    return file;
}

// Returns a copy made under the lock, since connections may still be adding to the lists.
std::vector<std::vector<std::int64_t>> range_server::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

void range_server::serve(int socket, std::size_t index) {
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    beast::error_code failed;
    // From here the stream owns the descriptor and closes it when serve() returns.
    ws.next_layer().assign(tcp::v4(), socket, failed);
    // Out of the list before the stream closes the socket, so that its number, used again, is
    // never shut down by the destructor.
    struct forget {
        range_server& server;
        int socket;
        ~forget() {
            const std::lock_guard lock(server.mutex_);
            std::erase(server.sockets_, socket);
        }
    } forgotten{*this, socket};
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(ws.next_layer(), buffer, request, failed);
    if (failed)
        return;
    // Indexes count from 0, so connections_taken = 2 serves connections 0 and 1 and refuses the
    // rest. The request has been read by now: closing a socket with unread input can reset it and
    // lose the reply.
    if (index >= item_.connections_taken) {
        http::response<http::string_body> refusal{http::status::service_unavailable, 11};
        refusal.set(http::field::connection, "close");
        refusal.prepare_payload();
        http::write(ws.next_layer(), refusal, failed);
        return;
    }
    ws.accept(request, failed);
    ws.binary(true);
    // The opening message, then the offset requests until the client leaves.
    buffer.clear();
    // The opening message is awaited but its content is not looked at.
    ws.read(buffer, failed);
    if (failed)
        return;
    // With a total of 4000, segments of 1000 and connections_announcing_alike = 1, the first
    // connection announces 4000 and the later ones 5000.
    const std::int64_t announced =
        total_size() + (index >= item_.connections_announcing_alike ? item_.segment_size : 0);
    ws.write(asio::buffer(wsd_peer::size_reply(announced, item_.segment_size)), failed);
    std::int64_t cursor = 0;
    std::size_t answers = 0;
    while (!failed) {
        buffer.clear();
        ws.read(buffer, failed);
        if (failed)
            return;
        const auto offset = static_cast<std::int64_t>(
            wsd_peer::parse_offset_request(beast::buffers_to_string(buffer.data())));
        bool cut = false;
        {
            std::unique_lock lock(mutex_);
            // The list is reached by index under the lock each time, because a new connection can
            // make requests_ move its elements.
            requests_[index].push_back(offset);
            cut =
                std::find(item_.cut_at.begin(), item_.cut_at.end(), offset) != item_.cut_at.end() &&
                std::find(cut_done_.begin(), cut_done_.end(), offset) == cut_done_.end();
            if (cut) {
                // Noted before the wait, which releases the mutex: the same offset asked for
                // meanwhile on another connection is then answered in full.
                cut_done_.push_back(offset);
                came_.wait_for(lock, std::chrono::seconds(10),
                               [&] { return requests_.size() >= item_.cut_after_connections; });
            }
        }
        // The sleep comes after the lock is released, so a slow answer doesn't hold up other
        // connections.
        if (item_.delay)
            std::this_thread::sleep_for(item_.delay(offset));
        const std::vector<std::int64_t> answer = answer_at(item_.own_cursor ? cursor : offset);
        // With own_cursor the position moves by what was sent, from 0 to 4000 after four segments
        // of 1000, whatever the client asked for.
        cursor = (item_.own_cursor ? cursor : offset) +
                 static_cast<std::int64_t>(answer.size()) * item_.segment_size;
        ++answers;
        for (const std::int64_t at : answer) {
            // `answers` has already been raised, so the first answer is number 1 and the default
            // of 0 matches none.
            const bool mislabelled =
                index == 0 && answers == item_.mislabelled_answer && at == answer.front();
            ws.write(asio::buffer(segment_frame(at, mislabelled ? at + item_.segment_size : at)),
                     failed);
            if (cut) {
                // A reset as the socket closes: no close frame, no FIN.
                const linger abrupt{1, 0};
                ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
                return;
            }
        }
        // Sent after an empty answer too, where it is the whole answer.
        ws.write(asio::buffer(std::string(wsd_peer::end_marker)), failed);
    }
}

} // namespace wsd_test
