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

// UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The opening message: the first message's UTF-8 bytes, nothing added.
std::string encode_opening_message(const std::string& first_message);

// The offset request: the offset in plain decimal.
std::string encode_offset_request(std::int64_t next_frame);

// The longest size reply taken: a few numbers, with room to spare for what field 0 and the fields
// after field 2 may hold.
constexpr std::size_t longest_size_reply = 64 << 10;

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

// The two header fields of a segment frame, each read as a number where it is plain decimal:
// ASCII digits only, leading zeros allowed, at most 19 of them, within int64. Many servers put the
// frame's offset in one of them, though nothing obliges them to.
struct frame_labels {
    std::optional<std::int64_t> first;
    std::optional<std::int64_t> second;

    bool operator==(const frame_labels&) const = default;
};

// The labels of a whole payload: none where it holds fewer than two underscores.
frame_labels labels_of(std::string_view payload);

// The media start and the labels, found as the frame's bytes arrive, so that none need be looked
// at twice.
class media_offset_finder {
  public:
    // Looks at the frame's next bytes; gives the media start once the bytes seen hold two
    // underscores. Not called again after that.
    std::optional<std::size_t> look_at(std::string_view next);
    // The header's fields, once look_at() has given the media start; none before.
    frame_labels labels() const;

  private:
    struct field_reading {
        std::int64_t value = 0;
        int digits = 0;
        bool number = true;
    };

    std::size_t seen_ = 0;
    // The field being read; 2 once both have ended.
    int field_ = 0;
    field_reading fields_[2];
};

// Which of the two header fields hold a frame's offset, as bits.
using label_fields = unsigned;
constexpr label_fields first_label = 1;
constexpr label_fields second_label = 2;
constexpr label_fields both_labels = first_label | second_label;

// The fields of `labels` that hold `due`.
label_fields fields_holding(std::int64_t due, const frame_labels& labels);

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

// What the segment frames of one answer said of their offsets: the i-th frame of the answer at
// `next_frame` is due at next_frame + i x segment_size.
class answer_labels {
  public:
    answer_labels(std::int64_t next_frame, std::int64_t segment_size)
        : next_frame_(next_frame), segment_size_(segment_size) {}

    // The next segment frame's labels.
    void saw(const frame_labels& labels);
    // The fields that held the offset of every frame seen, and how many were seen.
    label_fields fields() const { return fields_; }
    std::int64_t frames() const { return frames_; }
    // Throws failure where a frame's label in a field of `labelling` is not the frame's offset:
    // the server answered from somewhere else than the offset asked. The diagnostic names the
    // server at `uri`, the offset asked, the frame and its label.
    void check(const std::string& uri, label_fields labelling) const;

  private:
    // The first frame whose field did not hold its offset, and what it held.
    struct miss {
        std::int64_t frame;
        std::optional<std::int64_t> label;
    };

    std::int64_t next_frame_;
    std::int64_t segment_size_;
    std::int64_t frames_ = 0;
    label_fields fields_ = both_labels;
    std::optional<miss> misses_[2];
};

// Which fields a server labels its frames' offsets in, learnt from answers that surely came from
// the offset asked: known once two segment frames agree (one alone may match by chance, as a field
// that is always 0 does at offset 0), or as soon as no field holds a frame's offset. Without a
// positive segment_size no frame's offset tells it from the next: none is checked.
class label_learner {
  public:
    // `known`: what an earlier run learnt of the same download.
    label_learner(std::int64_t segment_size, std::optional<label_fields> known);
    // Gives whether this answer made the labelling known.
    bool learn(const answer_labels& answer);
    std::optional<label_fields> known() const { return known_; }

  private:
    label_fields fields_ = both_labels;
    std::int64_t frames_ = 0;
    std::optional<label_fields> known_;
};

// Whether the answers on one connection surely come from the offset asked: while it asks for
// offset 0 first and then each offset where the answer before left it, even a server that answers
// from a position of its own answers what was asked.
class request_order {
  public:
    // As a request goes out: whether its answer is one of those.
    bool asks(std::int64_t next_frame) {
        in_order_ = in_order_ && next_frame == cursor_;
        return in_order_;
    }
    // Once its answer is complete: the offset after it.
    void answered(std::int64_t advanced) { cursor_ = advanced; }

  private:
    std::int64_t cursor_ = 0;
    bool in_order_ = true;
};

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
