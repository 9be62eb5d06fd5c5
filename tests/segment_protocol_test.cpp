/*
 * Checks how size replies, requests and answer payloads are read and written, how far a download
 * has come, and when an answer has grown too long. Nothing here opens a connection: literal values
 * go in, and the result is compared or a wsd::failure is caught and its kind examined. Decoding
 * and parsing a size reply are tested apart. The offset and bound checks also take zero, negative
 * and extreme sizes, since the parser accepts them.
 */
#include "download/failure.hpp"
#include "download/segment_protocol.hpp"
#include "support/case_names.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

using namespace std::string_literals;
using wsd_test::PrintTo;
constexpr auto int64_max = std::numeric_limits<std::int64_t>::max();
constexpr auto int64_min = std::numeric_limits<std::int64_t>::min();

struct size_reply_case {
    std::string reply;
    std::optional<wsd::announced_sizes> sizes; // nothing: the reply is malformed
};

class size_reply : public testing::TestWithParam<size_reply_case> {};

TEST_P(size_reply, parses_fields_one_and_two_or_fails_as_malformed) {
    // Expected sizes mean the parse must succeed. The early return keeps those cases out of the
    // part below, where returning normally is the failure.
    const auto& [reply, sizes] = GetParam();
    if (sizes) {
        const auto parsed = wsd::parse_size_reply(reply);
        EXPECT_EQ(parsed.total_size, sizes->total_size);
        EXPECT_EQ(parsed.segment_size, sizes->segment_size);
        return;
    }
    try {
        wsd::parse_size_reply(reply);
        FAIL() << "accepted a malformed reply";
    } catch (const wsd::failure& failure) {
        EXPECT_EQ(failure.kind(), wsd::failure_kind::protocol);
        EXPECT_NE(std::string(failure.what()).find("size reply"), std::string::npos);
    }
}

// Fields are split at underscores and counted from zero, so the first may be empty and extra ones
// are ignored. Blanks around a number are dropped, but not after its sign: "x_- 100_10" fails.
// Both int64 limits parse, and one step past either fails. Without the s suffix, "x_100\0_10"
// would end at its NUL and fail merely for too few fields.
INSTANTIATE_TEST_SUITE_P(
    cases, size_reply,
    testing::Values(
        // Well formed.
        size_reply_case{"0_1048576_65536", wsd::announced_sizes{1048576, 65536}},
        size_reply_case{"id_100_10_extra_fields_", wsd::announced_sizes{100, 10}},
        size_reply_case{"_100_10", wsd::announced_sizes{100, 10}},
        size_reply_case{"x_100_10\n", wsd::announced_sizes{100, 10}},
        size_reply_case{"x_100_10\r\n", wsd::announced_sizes{100, 10}},
        size_reply_case{"x_ \t100 _\v10\f", wsd::announced_sizes{100, 10}},
        size_reply_case{"x_+100_-10", wsd::announced_sizes{100, -10}},
        size_reply_case{"x_-0_+0", wsd::announced_sizes{0, 0}},
        size_reply_case{"x_000100_0010", wsd::announced_sizes{100, 10}},
        size_reply_case{"x_9223372036854775807_-9223372036854775808",
                        wsd::announced_sizes{int64_max, int64_min}},
        size_reply_case{"\xc3\xa9t\xc3\xa9_5_1_\xe2\x82\xac", wsd::announced_sizes{5, 1}},
        // Too few fields.
        size_reply_case{"", std::nullopt}, size_reply_case{"100", std::nullopt},
        size_reply_case{"x_100", std::nullopt},
        // Not integers of the accepted form.
        size_reply_case{"x__10", std::nullopt}, size_reply_case{"x_100_", std::nullopt},
        size_reply_case{"x_ _10", std::nullopt}, size_reply_case{"x_- 100_10", std::nullopt},
        size_reply_case{"x_+-100_10", std::nullopt}, size_reply_case{"x_-_10", std::nullopt},
        size_reply_case{"x_1 00_10", std::nullopt}, size_reply_case{"x_100_1e3", std::nullopt},
        size_reply_case{"x_0x10_10", std::nullopt}, size_reply_case{"x_10.5_10", std::nullopt},
        size_reply_case{"x_100_abc", std::nullopt},
        size_reply_case{"x_\xd9\xa1\xd9\xa0_10", std::nullopt}, // Arabic-Indic digits
        size_reply_case{"x_100\xc2\xa0_10", std::nullopt},      // no-break space
        size_reply_case{"x_100\0_10"s, std::nullopt},
        // Out of range rather than wrapped around.
        size_reply_case{"x_9223372036854775808_10", std::nullopt},
        size_reply_case{"x_-9223372036854775809_10", std::nullopt},
        size_reply_case{"x_100_123456789012345678901234567890", std::nullopt}));

// Decoding hands the bytes back unchanged, final newline included. It also accepts an empty reply,
// which only the parser refuses.
TEST(size_reply_decoding, accepts_utf8_and_rejects_invalid_sequences) {
    EXPECT_EQ(wsd::decode_size_reply("0_10_5\n"), "0_10_5\n");
    EXPECT_EQ(wsd::decode_size_reply("\xf0\x9f\x8e\xac_1_1"), "\xf0\x9f\x8e\xac_1_1");
    EXPECT_EQ(wsd::decode_size_reply(""), "");
    for (const std::string& invalid : {
             "\x80_1_1"s,             // lone continuation byte
             "\xc3_1_1"s,             // truncated sequence
             "\xc0\xaf_1_1"s,         // overlong encoding
             "\xed\xa0\x80_1_1"s,     // surrogate
             "\xf4\x90\x80\x80_1_1"s, // above U+10FFFF
             "\xff_1_1"s,
             "x_1_1\xe2\x82"s, // cut at the end
         }) {
        try {
            wsd::decode_size_reply(invalid);
            // ADD_FAILURE lets the loop go on, where FAIL would return from the test and leave the
            // remaining sequences untried.
            ADD_FAILURE() << "accepted invalid UTF-8: " << testing::PrintToString(invalid);
        } catch (const wsd::failure& failure) {
            EXPECT_EQ(failure.kind(), wsd::failure_kind::protocol);
        }
    }
}

TEST(size_reply_decoding, takes_replies_up_to_the_longest) {
    // Zeros are valid UTF-8, so only the length decides: longest_size_reply bytes pass and one
    // more fails. The expected message spells out 65536 and must be kept in step with that
    // constant.
    const std::string longest(wsd::longest_size_reply, '0');
    EXPECT_EQ(wsd::decode_size_reply(longest), longest);
    try {
        wsd::decode_size_reply(longest + "0");
        ADD_FAILURE() << "accepted a reply longer than " << wsd::longest_size_reply << " bytes";
    } catch (const wsd::failure& failure) {
        EXPECT_EQ(failure.kind(), wsd::failure_kind::protocol);
        EXPECT_NE(std::string(failure.what()).find("longer than 65536 bytes"), std::string::npos);
    }
}

TEST(offset_request, is_plain_decimal) {
    EXPECT_EQ(wsd::encode_offset_request(0), "0");
    EXPECT_EQ(wsd::encode_offset_request(65536), "65536");
    // A negative offset keeps its sign; advance can yield one when the announced segment size is
    // negative.
    EXPECT_EQ(wsd::encode_offset_request(-5), "-5");
    EXPECT_EQ(wsd::encode_offset_request(int64_max), "9223372036854775807");
    EXPECT_EQ(wsd::encode_opening_message("item_1234/\xc3\xa9"), "item_1234/\xc3\xa9");
}

TEST(answer_frames, payloads_of_at_most_one_byte_end_the_answer) {
    EXPECT_TRUE(wsd::is_end_marker(0));
    EXPECT_TRUE(wsd::is_end_marker(1));
    EXPECT_FALSE(wsd::is_end_marker(2));
}

// The offset is the index just past the second underscore: in "0_5_hello" they stand at 1 and 3,
// giving 4. For "a_b_" it equals the payload's size, a header without media, which differs from
// nullopt, where no header was found.
TEST(answer_frames, media_starts_after_the_second_underscore) {
    struct media_case {
        std::string payload;
        std::optional<std::size_t> offset;
    };
    for (const auto& [payload, offset] : {
             media_case{"0_5_hello", 4},
             media_case{"a_b_", 4},             // header only: no media
             media_case{"__x", 2},              // empty header fields
             media_case{"1_2_a_b_c", 4},        // underscores in the media stay
             media_case{"1_2_\0\0_"s, 4},       // NUL bytes are media like any other
             media_case{"x_", std::nullopt},    // one underscore: all media
             media_case{"plain", std::nullopt}, // none
             media_case{"", std::nullopt},
         }) {
        EXPECT_EQ(wsd::media_offset(payload), offset) << testing::PrintToString(payload);
        // Found the same wherever the bytes are split as they arrive.
        for (std::size_t split = 0; split <= payload.size(); ++split) {
            // A finder remembers earlier pieces, so each split needs a fresh one. Its result
            // counts from the start of the payload: with "0_5_hello" split at 2, the second
            // underscore is at index 1 of "5_hello", yet the offset is 4.
            wsd::media_offset_finder finder;
            std::optional<std::size_t> found = finder.look_at(payload.substr(0, split));
            if (!found) {
                found = finder.look_at(payload.substr(split));
            }
            EXPECT_EQ(found, offset) << testing::PrintToString(payload) << " split at " << split;
        }
    }
}

// The result is offset + segments * segment size, held at the int64 limits because signed overflow
// would be undefined. Two segments of -10 from 100 give 80.
TEST(offset, advances_by_whole_segments_and_saturates) {
    EXPECT_EQ(wsd::advance(0, 16, 65536), 1048576);
    EXPECT_EQ(wsd::advance(100, 0, 65536), 100);
    EXPECT_EQ(wsd::advance(100, 3, 0), 100);
    EXPECT_EQ(wsd::advance(100, 2, -10), 80);
    EXPECT_EQ(wsd::advance(int64_max - 1, 1, 65536), int64_max);
    EXPECT_EQ(wsd::advance(0, int64_max, int64_max), int64_max);
    EXPECT_EQ(wsd::advance(0, int64_max, -2), int64_min);
}

// Done means offset >= total, so a zero or negative total is done at offset 0.
TEST(offset, is_done_once_it_reaches_the_total) {
    EXPECT_FALSE(wsd::is_done(0, 1));
    EXPECT_TRUE(wsd::is_done(1, 1));
    EXPECT_TRUE(wsd::is_done(0, 0));
    EXPECT_TRUE(wsd::is_done(0, -5));
    EXPECT_TRUE(wsd::is_done(int64_max, int64_max));
}

constexpr std::uint64_t mib = 1 << 20;

TEST(answer_bounds, lie_far_past_the_announcement_and_saturate) {
    // The bound is 64 MiB plus twice the total, a negative total counting as 0: 1024 MiB gives
    // 2048 + 64 = 2112. For int64_max the sum would pass the uint64 range, so it stays at the
    // maximum.
    EXPECT_EQ(wsd::most_bytes_held(0), 64 * mib);
    EXPECT_EQ(wsd::most_bytes_held(-5), 64 * mib);
    EXPECT_EQ(wsd::most_bytes_held(10), 64 * mib + 20);
    EXPECT_EQ(wsd::most_bytes_held(1024 * mib), 2112 * mib);
    EXPECT_EQ(wsd::most_bytes_held(int64_max), std::numeric_limits<std::uint64_t>::max());

    // These values follow 1024 + 2 * (remaining / segment size + 1) in whole division: 10 / 3 is
    // 3, giving 1032. A segment size of zero or less leaves just 1024.
    EXPECT_EQ(wsd::most_segment_frames(0, {10, 5}), 1030);
    EXPECT_EQ(wsd::most_segment_frames(5, {10, 5}), 1028);
    EXPECT_EQ(wsd::most_segment_frames(0, {10, 3}), 1032);
    EXPECT_EQ(wsd::most_segment_frames(0, {10, 0}), 1024);
    EXPECT_EQ(wsd::most_segment_frames(0, {10, int64_min}), 1024);
    EXPECT_EQ(wsd::most_segment_frames(0, {int64_max, int64_max}), 1028);
    EXPECT_EQ(wsd::most_segment_frames(0, {int64_max, 1}), int64_max);
    // Here the remaining size itself exceeds int64, so the subtraction has to saturate too.
    EXPECT_EQ(wsd::most_segment_frames(int64_min, {int64_max, 1}), int64_max);
}

struct answer_case {
    std::string name;
    wsd::announced_sizes announced;
    wsd::answer_so_far so_far;
    std::string refused = {}; // what the diagnostic says, or empty where the answer may go on
};

class answer_check : public testing::TestWithParam<answer_case> {};

TEST_P(answer_check, stops_only_answers_far_beyond_the_announcement) {
    const answer_case& c = GetParam();
    try {
        wsd::check_answer("ws://host/", c.announced, c.so_far);
        EXPECT_EQ(c.refused, "") << "went on";
    } catch (const wsd::failure& failure) {
        EXPECT_EQ(failure.kind(), wsd::failure_kind::protocol);
        // This line catches an answer refused unexpectedly: the search below finds an empty string
        // in any message and would pass.
        EXPECT_NE(c.refused, "") << failure.what();
        EXPECT_NE(std::string(failure.what()).find(c.refused), std::string::npos) << failure.what();
    }
}

constexpr std::int64_t gib = std::int64_t{1} << 30;

// The bounds themselves are still allowed. For {10, 5} at offset 0 they are 67108884 bytes and
// 1030 frames, so 67108885 and 1031 are refused; at offset 5 the frame bound drops to 1028, so
// 1029 is refused. Many short segments pass, as too few bytes is no reason to stop.
INSTANTIATE_TEST_SUITE_P(
    , answer_check,
    testing::Values(
        answer_case{"whole_file_in_one_answer", {gib, 65536}, {0, 16384, std::uint64_t{1} << 30}},
        answer_case{"a_segment_more_than_announced", {10, 5}, {0, 3, 15}},
        answer_case{"twice_the_announced_bytes", {gib, gib}, {0, 2, std::uint64_t{2} << 30}},
        answer_case{"short_segments", {gib, 65536}, {0, 16384, 16384}},
        answer_case{"a_tiny_announcement_and_64_mib", {10, 5}, {0, 1025, 64 * mib + 20}},
        answer_case{"one_byte_past_the_bytes_bound",
                    {10, 5},
                    {0, 1, 64 * mib + 21},
                    "sent far more than it announced: 67108885 bytes by the answer at offset 0, "
                    "where total_size is 10"},
        answer_case{"one_frame_past_the_frames_bound",
                    {10, 5},
                    {0, 1031, 0},
                    "1031 segment frames in the answer at offset 0, where total_size is 10 and "
                    "segment_size 5 (at most 1030"},
        answer_case{"a_later_answer_past_the_frames_bound", {10, 5}, {5, 1029, 0}, "1029 segment"},
        answer_case{"frames_without_a_segment_size", {10, 0}, {0, 1025, 0}, "1025 segment"},
        answer_case{"a_huge_announcement", {int64_max, 1}, {0, int64_max, 1 << 30}}),
    wsd_test::case_name());

} // namespace
