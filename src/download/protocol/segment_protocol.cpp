#include "download/protocol/segment_protocol.hpp"

#include "download/failure.hpp"
#include "download/protocol/text_parts.hpp"

#include <limits>
#include <utility>
#include <vector>

namespace wsd {

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char lead = *p;
        int continuation = 0;
        unsigned char low = 0x80, high = 0xBF; // allowed range of the first continuation byte
        if (lead < 0x80) {
            ++p;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            continuation = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            continuation = 2;
            if (lead == 0xE0)
                low = 0xA0;
            if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            continuation = 3;
            if (lead == 0xF0)
                low = 0x90;
            if (lead == 0xF4)
                high = 0x8F;
        } else {
            return false;
        }
        if (end - p <= continuation)
            return false;
        if (p[1] < low || p[1] > high)
            return false;
        for (int i = 2; i <= continuation; ++i)
            if ((p[i] & 0xC0) != 0x80)
                return false;
        p += continuation + 1;
    }
    return true;
}

namespace {

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

failure malformed_field(const char* name, std::string_view field, const char* reason) {
    // The field is the server's text, of any length: cut short in the diagnostic.
    constexpr std::size_t shown_length = 64;
    const std::string shown =
        std::string(field.substr(0, shown_length)) + (field.size() > shown_length ? "..." : "");
    return failure(failure_kind::protocol,
                   std::string("malformed size reply: ") + name + " \"" + shown + "\" " + reason);
}

// Optional ASCII white space, an optional sign directly followed by digits, optional white space.
std::int64_t parse_size_field(std::string_view field, const char* name) {
    std::string_view rest = field;
    while (!rest.empty() && is_ascii_space(rest.front()))
        rest.remove_prefix(1);
    while (!rest.empty() && is_ascii_space(rest.back()))
        rest.remove_suffix(1);
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (rest.empty() || rest.find_first_not_of("0123456789") != rest.npos)
        throw malformed_field(name, field, "is not an integer");
    // Accumulated as a negative number, so that the most negative value parses too.
    std::int64_t value = 0;
    for (const char digit : rest)
        if (__builtin_mul_overflow(value, 10, &value) ||
            __builtin_sub_overflow(value, digit - '0', &value))
            throw malformed_field(name, field, "is out of range");
    if (negative)
        return value;
    if (value == std::numeric_limits<std::int64_t>::min())
        throw malformed_field(name, field, "is out of range");
    return -value;
}

} // namespace

std::string encode_opening_message(const std::string& first_message) {
    return first_message;
}

std::string encode_offset_request(std::int64_t next_frame) {
    return std::to_string(next_frame);
}

std::string decode_size_reply(std::string_view payload) {
    if (payload.size() > longest_size_reply)
        throw failure(failure_kind::protocol, "malformed size reply: longer than " +
                                                  std::to_string(longest_size_reply) + " bytes");
    if (!is_valid_utf8(payload))
        throw failure(failure_kind::protocol, "malformed size reply: not valid UTF-8");
    return std::string(payload);
}

announced_sizes parse_size_reply(std::string_view text) {
    const auto fields = split_at(text, '_');
    if (fields.size() < 3)
        throw failure(failure_kind::protocol,
                      "malformed size reply: " + std::to_string(fields.size()) +
                          (fields.size() == 1 ? " field" : " fields") +
                          " where at least 3 are needed");
    const std::int64_t total_size = parse_size_field(fields[1], "total_size");
    const std::int64_t segment_size = parse_size_field(fields[2], "segment_size");
    return {total_size, segment_size};
}

bool is_end_marker(std::size_t payload_size) {
    return payload_size <= 1;
}

std::optional<std::size_t> media_offset(std::string_view payload) {
    return media_offset_finder().look_at(payload);
}

frame_labels labels_of(std::string_view payload) {
    media_offset_finder finder;
    finder.look_at(payload);
    return finder.labels();
}

std::optional<std::size_t> media_offset_finder::look_at(std::string_view next) {
    constexpr int most_label_digits = 19;
    std::size_t at = 0;
    while (field_ < 2 && at < next.size()) {
        field_reading& field = fields_[field_];
        // Digit by digit while the field may be a number; past that, only its end counts.
        for (; field.number && at < next.size() && next[at] >= '0' && next[at] <= '9'; ++at)
            field.number = ++field.digits <= most_label_digits &&
                           !__builtin_mul_overflow(field.value, 10, &field.value) &&
                           !__builtin_add_overflow(field.value, next[at] - '0', &field.value);
        if (at == next.size())
            break;
        if (next[at] != '_') {
            field.number = false;
            at = next.find('_', at);
            if (at == next.npos)
                break;
        }
        field.number = field.number && field.digits > 0;
        if (++field_ == 2)
            return seen_ + at + 1;
        ++at;
    }
    seen_ += next.size();
    return std::nullopt;
}

frame_labels media_offset_finder::labels() const {
    if (field_ < 2)
        return {};
    const auto number = [](const field_reading& field) {
        return field.number ? std::optional(field.value) : std::nullopt;
    };
    return {number(fields_[0]), number(fields_[1])};
}

label_fields fields_holding(std::int64_t due, const frame_labels& labels) {
    return (labels.first == due ? first_label : 0) | (labels.second == due ? second_label : 0);
}

void answer_labels::saw(const frame_labels& labels) {
    const label_fields holding =
        fields_holding(advance(next_frame_, frames_, segment_size_), labels);
    const std::optional<std::int64_t> said[2] = {labels.first, labels.second};
    for (int field = 0; field < 2; ++field)
        if ((holding & (first_label << field)) == 0 && !misses_[field])
            misses_[field] = miss{frames_, said[field]};
    fields_ &= holding;
    ++frames_;
}

void answer_labels::check(const std::string& uri, label_fields labelling) const {
    // Of the fields labelled, the one that went wrong first.
    const miss* first = nullptr;
    for (int field = 0; field < 2; ++field)
        if ((labelling & (first_label << field)) != 0 && misses_[field] &&
            (first == nullptr || misses_[field]->frame < first->frame))
            first = &*misses_[field];
    if (first == nullptr)
        return;
    throw failure(
        failure_kind::protocol,
        "the server at " + uri + " answered the request for offset " + std::to_string(next_frame_) +
            " with frame " + std::to_string(first->frame) + " labelled " +
            (first->label ? std::to_string(*first->label) : "with no number") + " where " +
            std::to_string(advance(next_frame_, first->frame, segment_size_)) +
            " was due: it does not answer from the offset asked");
}

label_learner::label_learner(std::int64_t segment_size, std::optional<label_fields> known)
    : known_(segment_size > 0 ? known : label_fields{0}) {}

bool label_learner::learn(const answer_labels& answer) {
    if (known_)
        return false;
    fields_ &= answer.fields();
    frames_ += answer.frames();
    if (frames_ < 2 && (frames_ == 0 || fields_ != 0))
        return false;
    known_ = fields_;
    return true;
}

std::int64_t advance(std::int64_t next_frame, std::int64_t segment_count,
                     std::int64_t segment_size) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    std::int64_t step = 0;
    std::int64_t result = 0;
    if (__builtin_mul_overflow(segment_count, segment_size, &step) ||
        __builtin_add_overflow(next_frame, step, &result)) {
        // segment_count is never negative, so the sign of segment_size says which way it went.
        return segment_size > 0 ? max : min;
    }
    return result;
}

bool is_done(std::int64_t next_frame, std::int64_t total_size) {
    return next_frame >= total_size;
}

std::uint64_t most_bytes_held(std::int64_t total_size) {
    constexpr std::uint64_t room = std::uint64_t{64} << 20;
    const std::uint64_t total = total_size > 0 ? static_cast<std::uint64_t>(total_size) : 0;
    std::uint64_t most = 0;
    if (__builtin_add_overflow(2 * total, room, &most))
        return std::numeric_limits<std::uint64_t>::max();
    return most;
}

std::int64_t most_segment_frames(std::int64_t next_frame, announced_sizes announced) {
    constexpr std::int64_t room = 1024;
    std::int64_t rest = 0;
    if (__builtin_sub_overflow(announced.total_size, next_frame, &rest))
        rest = std::numeric_limits<std::int64_t>::max();
    // With no positive segment size no answer makes progress, and the run stops at its end.
    const std::int64_t whole =
        announced.segment_size > 0 && rest > 0 ? rest / announced.segment_size : std::int64_t{-1};
    std::int64_t most = 0;
    if (__builtin_add_overflow(whole, 1, &most) || __builtin_mul_overflow(most, 2, &most) ||
        __builtin_add_overflow(most, room, &most))
        return std::numeric_limits<std::int64_t>::max();
    return most;
}

void check_answer(const std::string& uri, announced_sizes announced, const answer_so_far& so_far) {
    // Called for every read: the words are put together only for a failure.
    const auto failed = [&](const std::string& what, const std::string& bound) {
        return failure(failure_kind::protocol,
                       "the server at " + uri + " sent far more than it announced: " + what +
                           " at offset " + std::to_string(so_far.next_frame) +
                           ", where total_size is " + std::to_string(announced.total_size) + bound);
    };
    if (so_far.bytes_held > most_bytes_held(announced.total_size))
        throw failed(std::to_string(so_far.bytes_held) + " bytes by the answer",
                     " (at most 2 x total_size + 64 MiB are taken)");
    const std::int64_t most_frames = most_segment_frames(so_far.next_frame, announced);
    if (so_far.segment_frames > most_frames)
        throw failed(std::to_string(so_far.segment_frames) + " segment frames in the answer",
                     " and segment_size " + std::to_string(announced.segment_size) + " (at most " +
                         std::to_string(most_frames) + " are taken)");
}

} // namespace wsd
