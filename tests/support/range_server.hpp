// A segment server on 127.0.0.1 that answers each offset request from the offset itself, as a
// real one does, so that wsd may ask for the offsets in any order over several connections at
// once; or, as a broken one does, from a position of its own. Each connection is served on a
// thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wsd_test {

// How the server departs from an honest one, always the same way at the same offset.
enum class segment_habit {
    honest,
    // Every other segment carries 3 media bytes fewer than segment_size.
    short_segments,
    // Every segment carries a few media bytes more than segment_size.
    long_segments,
    // The answers from the middle of the item on hold no segment frame.
    empty_answer,
    // The last segment is as long as the others, past the total_size announced.
    bytes_past_total,
    // Every answer at an offset of an odd segment holds one segment frame fewer.
    uneven_answers,
};

// Which header field of a segment frame carries its offset; the other holds "x".
enum class frame_label {
    first_field,
    second_field,
    // Neither: every frame's header is "7_segment_".
    none,
};

struct range_item {
    std::string media;
    std::int64_t segment_size = 1000;
    std::size_t segments_per_answer = 4;
    segment_habit habit = segment_habit::honest;
    // A wait before the answer at an offset.
    std::function<std::chrono::milliseconds(std::int64_t offset)> delay = {};
    // Connections after the first this many are refused: 503 on the handshake.
    std::size_t connections_taken = 1000;
    // The first answer at each of these offsets is cut after its first frame: the connection is
    // reset.
    std::vector<std::int64_t> cut_at = {};
    // A cut waits (10 s at most) until this many connections have come, so that a connection cut
    // comes back after them, where connections_taken may refuse it.
    std::size_t cut_after_connections = 0;
    frame_label label = frame_label::first_field;
    // Connections after the first this many announce a total_size one segment longer.
    std::size_t connections_announcing_alike = 1000;
    // Each connection answers from a position of its own, from 0 on, whatever offset it is asked
    // for: right only for a client that asks one connection for every offset in order.
    bool own_cursor = false;
    // The first connection's answer of this number (from 1) labels its first frame with the
    // offset after it, as a server that mixes two answers would.
    std::size_t mislabelled_answer = 0;
};

// A listening TCP socket on 127.0.0.1 at an ephemeral port, and that port; throws where there is
// none.
struct loopback_listener {
    int fd;
    unsigned short port;
};
loopback_listener listen_on_loopback(int backlog);

class range_server {
  public:
    explicit range_server(range_item item);
    ~range_server();
    range_server(const range_server&) = delete;
    range_server& operator=(const range_server&) = delete;

    std::string uri() const;
    // The total_size announced.
    std::int64_t total_size() const;
    // The bytes an honest client saves from one connection: every segment's media in order.
    std::string expected_file() const;
    // The offsets each connection asked for, in the order the connections came (refused ones
    // included, with none).
    std::vector<std::vector<std::int64_t>> requests() const;

  private:
    void serve(int socket, std::size_t index);
    // The media of the segment frame at `offset`.
    std::string segment_media(std::int64_t offset) const;
    // Whether the segment at `offset` is an odd one of the item, where the habits depart.
    bool odd_segment(std::int64_t offset) const;
    // The segment offsets that the answer at `offset` covers.
    std::vector<std::int64_t> answer_at(std::int64_t offset) const;
    // The payload of the segment frame at `offset`, its label saying `label`.
    std::string segment_frame(std::int64_t offset, std::int64_t label) const;

    range_item item_;
    int listener_ = -1;
    unsigned short port_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::vector<std::int64_t>> requests_;
    std::vector<std::int64_t> cut_done_;
    // Told when a connection comes.
    std::condition_variable came_;
    std::vector<int> sockets_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

} // namespace wsd_test
