// The segment protocol spoken inside the WebSocket connection: encoders and parsers on bytes and
// text, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wsd {

struct announced_sizes {
    std::int64_t total_size;
    std::int64_t segment_size;
};

// The opening message: the first message's UTF-8 bytes, nothing added.
std::string encode_opening_message(const std::string& first_message);

// The offset request: the offset in plain decimal.
std::string encode_offset_request(std::int64_t next_frame);

// The longest size reply taken: a few numbers, with room to spare for what field 0 and the fields
// after field 2 may hold.
constexpr std::size_t longest_size_reply = 64 << 10;

// UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Checks that the size reply is valid UTF-8 and at most longest_size_reply bytes long, and returns
// it as text; throws failure otherwise.
std::string decode_size_reply(std::string_view payload);

// Takes total_size (field 1) and segment_size (field 2) from the decoded reply; throws failure
// when there are fewer than three fields or either is no integer in range.
announced_sizes parse_size_reply(std::string_view text);

// A frame of an answer whose payload is 0 or 1 byte long ends the answer.
bool is_end_marker(std::size_t payload_size);

// Where a segment frame's media bytes start: just after the second underscore, if the bytes seen
// so far hold two; std::nullopt when they do not (then, once the frame is complete, the whole
// payload is media).
std::optional<std::size_t> media_offset(std::string_view payload);

// The same, found as the frame's bytes arrive, so that none need be looked at twice.
class media_offset_finder {
  public:
    // Looks at the frame's next bytes; gives the media start once the bytes seen hold two
    // underscores.
    std::optional<std::size_t> look_at(std::string_view next);

  private:
    std::size_t seen_ = 0;
    bool first_seen_ = false;
};

// The offset after an answer of `segment_count` segment frames; saturates instead of overflowing.
std::int64_t advance(std::int64_t next_frame, std::int64_t segment_count,
                     std::int64_t segment_size);

// Whether another offset request is due.
bool is_done(std::int64_t next_frame, std::int64_t total_size);

// Bounds on what a server sends beyond its announcement, far past any honest overshoot (more media
// than announced, short segments), so that a server that sends without end cannot fill the disk or
// the memory. Both saturate instead of overflowing.
// The media bytes held at most: twice total_size, plus 64 MiB.
std::uint64_t most_bytes_held(std::int64_t total_size);
// The segment frames of one answer at most: twice as many as the rest of total_size from
// `next_frame` on takes, plus 1024.
std::int64_t most_segment_frames(std::int64_t next_frame, announced_sizes announced);

// What an answer has brought so far.
struct answer_so_far {
    std::int64_t next_frame;     // the offset asked for
    std::int64_t segment_frames; // in this answer, empty ones included
    std::uint64_t bytes_held;    // media bytes of the whole download
};

// Throws failure once an answer passes either bound; the diagnostic names the server at `uri`, the
// announcement and what arrived.
void check_answer(const std::string& uri, announced_sizes announced, const answer_so_far& so_far);

} // namespace wsd
