/*
 * Checks the messages of a segment download and the arithmetic around them. A size reply is
 * decoded as UTF-8 and parsed into a total and a segment size; offsets go out as decimal text, and
 * an answer comes back as frames until an end marker. Each frame counts as one segment when the
 * next offset is worked out, and the two header fields before its media may be labels that repeat
 * its offset. Three types keep state between calls: media_offset_finder across the pieces of one
 * frame, label_learner across answers, and request_order across the requests of a connection. The
 * last tests bound how far an answer may outgrow the announced sizes.
 */
#include "download/failure.hpp"
#include "download/protocol/segment_protocol.hpp"
#include "support/case_names.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace std::string_literals;
using wsd_test::PrintTo;
// The two ends of the offset range, for the rows where a sum or product must stop at the limit
// instead of overflowing.
constexpr auto int64_max = std::numeric_limits<std::int64_t>::max();
constexpr auto int64_min = std::numeric_limits<std::int64_t>::min();

// Has no name field, so the tests are numbered by their place in the table, and a row put in the
// middle renumbers those after it.
struct size_reply_case {
    std::string reply;
    std::optional<wsd::announced_sizes> sizes; // nothing: the reply is malformed
};

class size_reply : public testing::TestWithParam<size_reply_case> {};

// Malformed replies must fail as a protocol failure whose text mentions the size reply; the rest
// of the wording is left free.
TEST_P(size_reply, parses_fields_one_and_two_or_fails_as_malformed) {
    const auto& [reply, sizes] = GetParam();
    if (sizes) {
        const auto parsed = wsd::parse_size_reply(reply);
        EXPECT_EQ(parsed.total_size, sizes->total_size);
        EXPECT_EQ(parsed.segment_size, sizes->segment_size);
        return;
    }
    try {
        wsd::parse_size_reply(reply);
        // FAIL returns from the test at once, unlike ADD_FAILURE, which records the failure and
        // goes on.
        FAIL() << "accepted a malformed reply";
    } catch (const wsd::failure& failure) {
        EXPECT_EQ(failure.kind(), wsd::failure_kind::protocol);
        EXPECT_NE(std::string(failure.what()).find("size reply"), std::string::npos);
    }
}

// Fields are counted from 0 and parted by underscores; field 0 and those past field 2 are ignored.
// A number may have ASCII white space around it and one sign directly before its digits, so "+100"
// is read and "- 100" refused. Negative sizes and zero are well formed here. The row with a NUL
// needs its s suffix: as a plain literal it would end at "x_100" and be refused for having too few
// fields, which is another case.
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

// Decoding checks the encoding alone and gives back the same bytes, newline included; an empty
// reply passes here and is refused by the parser.
TEST(size_reply_decoding, accepts_utf8_and_rejects_invalid_sequences) {
    EXPECT_EQ(wsd::decode_size_reply("0_10_5\n"), "0_10_5\n");
    EXPECT_EQ(wsd::decode_size_reply("\xf0\x9f\x8e\xac_1_1"), "\xf0\x9f\x8e\xac_1_1");
    EXPECT_EQ(wsd::decode_size_reply(""), "");
    // The s suffix on the elements lets the braced list be deduced as a list of std::string.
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
            ADD_FAILURE() << "accepted invalid UTF-8: " << testing::PrintToString(invalid);
        } catch (const wsd::failure& failure) {
            EXPECT_EQ(failure.kind(), wsd::failure_kind::protocol);
        }
    }
}

TEST(size_reply_decoding, takes_replies_up_to_the_longest) {
    // Plain zeros are valid UTF-8, so the length alone decides: the longest itself is taken and
    // one byte more is refused.
    const std::string longest(wsd::longest_size_reply, '0');
    EXPECT_EQ(wsd::decode_size_reply(longest), longest);
    try {
        wsd::decode_size_reply(longest + "0");
        ADD_FAILURE() << "accepted a reply longer than " << wsd::longest_size_reply << " bytes";
    } catch (const wsd::failure& failure) {
        EXPECT_EQ(failure.kind(), wsd::failure_kind::protocol);
        // The number is written out here, so a change of longest_size_reply has to be followed in
        // this text.
        EXPECT_NE(std::string(failure.what()).find("longer than 65536 bytes"), std::string::npos);
    }
}

// A negative offset is encoded as it stands, and the opening message carries its text byte for
// byte, not escaped.
TEST(offset_request, is_plain_decimal) {
    EXPECT_EQ(wsd::encode_offset_request(0), "0");
    EXPECT_EQ(wsd::encode_offset_request(65536), "65536");
    EXPECT_EQ(wsd::encode_offset_request(-5), "-5");
    EXPECT_EQ(wsd::encode_offset_request(int64_max), "9223372036854775807");
    EXPECT_EQ(wsd::encode_opening_message("item_1234/\xc3\xa9"), "item_1234/\xc3\xa9");
}

// A single byte ends the answer just as an empty payload does; from two bytes on, a payload is a
// frame.
TEST(answer_frames, payloads_of_at_most_one_byte_end_the_answer) {
    EXPECT_TRUE(wsd::is_end_marker(0));
    EXPECT_TRUE(wsd::is_end_marker(1));
    EXPECT_FALSE(wsd::is_end_marker(2));
}

// The offset is the index after the second underscore: in "0_5_hello" the underscores stand at 1
// and 3, so the media starts at 4. In "a_b_" that is also the size of the payload, which leaves no
// media. No offset at all means that there is no header and the whole payload is media.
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
            // A new finder for each split, since it remembers the underscores and bytes of earlier
            // pieces.
            wsd::media_offset_finder finder;
            std::optional<std::size_t> found = finder.look_at(payload.substr(0, split));
            if (!found) {
                found = finder.look_at(payload.substr(split));
            }
            // An offset found in the second piece still counts from the start of the payload, not
            // from the start of that piece.
            EXPECT_EQ(found, offset) << testing::PrintToString(payload) << " split at " << split;
        }
    }
}

// The two fields as labels; a negative one is no number.
wsd::frame_labels labels(std::int64_t first, std::int64_t second) {
    return {first < 0 ? std::nullopt : std::optional(first),
            second < 0 ? std::nullopt : std::optional(second)};
}

struct labels_case {
    std::string name;
    std::string payload;
    wsd::frame_labels labels;
};

class frame_header : public testing::TestWithParam<labels_case> {};

// Cuts the payload into three pieces, any of them possibly empty, so a field or an underscore may
// fall on either side of a cut. The finder must reach the same labels as labels_of does on the
// whole payload.
TEST_P(frame_header, fields_are_labels_where_plain_decimal_wherever_the_bytes_are_split) {
    const labels_case& c = GetParam();
    EXPECT_EQ(wsd::labels_of(c.payload), c.labels);
    for (std::size_t split = 0; split <= c.payload.size(); ++split) {
        for (std::size_t again = split; again <= c.payload.size(); ++again) {
            wsd::media_offset_finder finder;
            // Stops feeding the finder once a piece has completed the header, as the bytes after
            // it are media.
            if (!finder.look_at(std::string_view(c.payload).substr(0, split)) &&
                !finder.look_at(std::string_view(c.payload).substr(split, again - split))) {
                finder.look_at(std::string_view(c.payload).substr(again));
            }
            // The labels are read even where no call found the media; without a second underscore
            // both must be empty.
            EXPECT_EQ(finder.labels(), c.labels) << "split at " << split << " and " << again;
        }
    }
}

// A label is stricter than a number of the size reply: digits alone, without sign or white space,
// at most 19 of them and no larger than int64_max. 9223372036854775808 has 19 digits but is too
// large, and twenty digits are refused even where the value is 1. A field that is no label leaves
// the other one untouched.
std::vector<labels_case> labels_cases() {
    const std::int64_t none = -1;
    return {
        {"offset_and_length", "250000_65536_media", labels(250000, 65536)},
        {"leading_zeros", "007_0000_m", labels(7, 0)},
        {"words", "7_segment_m", labels(7, none)},
        {"empty_fields", "__m", labels(none, none)},
        {"largest", "9223372036854775807_1_", labels(int64_max, 1)},
        {"past_the_largest", "9223372036854775808_1_", labels(none, 1)},
        {"nineteen_digits", "0000000000000000001_1_", labels(1, 1)},
        {"twenty_digits", "00000000000000000001_1_", labels(none, 1)},
        {"signs", "-5_+5_m", labels(none, none)},
        {"white_space", " 5_5 _m", labels(none, none)},
        {"digits_then_a_letter", "12a_3_", labels(none, 3)},
        {"underscores_in_the_media", "1_2_3_4", labels(1, 2)},
        {"nul_bytes", "1\0_2_\0"s, labels(none, 2)},
        // Without two underscores there is no header, and all is media.
        {"one_underscore", "5_6", labels(none, none)},
        {"no_underscore", "56", labels(none, none)},
    };
}

INSTANTIATE_TEST_SUITE_P(labels, frame_header, testing::ValuesIn(labels_cases()),
                         wsd_test::case_name{});

// The result is a set of fields, 0 being the empty set. A missing label never counts as 0, so
// offset 0 is not held by two empty fields.
TEST(frame_labels, hold_the_offset_in_either_field_or_both) {
    EXPECT_EQ(wsd::fields_holding(5, {5, 0}), wsd::first_label);
    EXPECT_EQ(wsd::fields_holding(5, {0, 5}), wsd::second_label);
    EXPECT_EQ(wsd::fields_holding(5, {5, 5}), wsd::both_labels);
    EXPECT_EQ(wsd::fields_holding(5, {6, std::nullopt}), 0U);
    EXPECT_EQ(wsd::fields_holding(0, {}), 0U);
}

// The frames of answers that surely came from the offset asked, each as its two fields (-1: no
// number), answer by answer from offset 0 on.
using answer_frames = std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>>;

// Holds the frames fed in and the decision expected from them.
struct learning_case {
    std::string name;
    std::int64_t segment_size;
    answer_frames answers;
    // Empty means still undecided, which differs from 0: that is a decision that no field holds
    // the offset.
    std::optional<wsd::label_fields> learnt;
    // What an earlier run learnt.
    std::optional<wsd::label_fields> known = std::nullopt;
};

class label_learning : public testing::TestWithParam<learning_case> {};

// Plays the answers through one learner, as a download would, with each answer starting where the
// one before it ended. The learner keeps the fields that held the due offset in every frame so
// far, so {0, 1000} followed by {1000, 1000} leaves the first field alone.
TEST_P(label_learning, decides_on_two_frames_or_on_none_matching) {
    const learning_case& c = GetParam();
    // With a segment size of 0 the fields known from before are dropped at once: the last row
    // expects 0 without a single answer.
    wsd::label_learner learner(c.segment_size, c.known);
    std::int64_t next_frame = 0;
    for (const auto& frames : c.answers) {
        wsd::answer_labels answer(next_frame, c.segment_size);
        for (const auto& [first, second] : frames) {
            answer.saw(labels(first, second));
        }
        // Taken before learn, which may change it: learn returns true just for the answer that
        // brings the decision, and false once the fields are known.
        const bool was_known = learner.known().has_value();
        const bool learnt = learner.learn(answer);
        EXPECT_EQ(learnt, !was_known && learner.known().has_value());
        // The next answer is due one segment further for each frame seen; with a segment size of 0
        // the offset stays where it is.
        next_frame = wsd::advance(next_frame, answer.frames(), c.segment_size);
    }
    EXPECT_EQ(learner.known(), c.learnt);
}

// One frame at offset 0 proves little, since a field that is constantly 0 matches it too; the
// second frame, due at 1000, tells the two apart. Its evidence may come from a later answer, as in
// one_frame_per_answer. A frame that matches in no field decides at once, and fields learnt before
// are not revised by frames that contradict them.
INSTANTIATE_TEST_SUITE_P(
    labels, label_learning,
    testing::Values(
        // The example server: the offset, then the length.
        learning_case{
            "offset_first", 1000, {{{0, 1000}, {1000, 1000}, {2000, 500}}}, wsd::first_label},
        learning_case{"offset_second", 1000, {{{-1, 0}, {-1, 1000}}}, wsd::second_label},
        learning_case{"offset_in_both", 1000, {{{0, 0}, {1000, 1000}}}, wsd::both_labels},
        // A field always 0 matches the first frame only.
        learning_case{"always_zero", 1000, {{{0, 0}, {0, 0}}}, 0U},
        learning_case{"one_frame_per_answer", 1000, {{{0, 7}}, {{1000, 7}}}, wsd::first_label},
        learning_case{"one_frame_alone", 1000, {{{0, 0}}}, std::nullopt},
        learning_case{"answers_without_frames", 1000, {{}, {}}, std::nullopt},
        // Decided at the first frame that matches in no field.
        learning_case{"unlabelled", 1000, {{{7, -1}}}, 0U},
        learning_case{"no_segment_size", 0, {{{0, 0}, {0, 0}}}, 0U},
        learning_case{
            "learnt_before", 1000, {{{0, 0}, {0, 0}}}, wsd::second_label, wsd::second_label},
        learning_case{"learnt_before_without_segment_size", 0, {}, 0U, wsd::first_label}),
    wsd_test::case_name{});

struct check_case {
    std::string name;
    wsd::label_fields labelling;
    std::vector<wsd::frame_labels> frames;
    // The diagnostic after "the server at ws://h/ answered the request for offset 8000 with ";
    // empty: the answer passes.
    std::string refusal;
};

class label_check : public testing::TestWithParam<check_case> {};

// The answer starts at 8000 with segments of 1000, so frame n is due at 8000 + n * 1000. The
// frames are all seen first, and check then judges them by the given fields.
TEST_P(label_check, names_the_first_frame_off_its_offset) {
    const check_case& c = GetParam();
    wsd::answer_labels answer(8000, 1000);
    for (const wsd::frame_labels& frame : c.frames) {
        answer.saw(frame);
    }
    if (c.refusal.empty()) {
        EXPECT_NO_THROW(answer.check("ws://h/", c.labelling));
        return;
    }
    try {
        answer.check("ws://h/", c.labelling);
        ADD_FAILURE() << "no failure";
    } catch (const wsd::failure& failed) {
        EXPECT_EQ(failed.kind(), wsd::failure_kind::protocol);
        EXPECT_EQ(failed.what(),
                  "the server at ws://h/ answered the request for offset 8000 with " + c.refusal +
                      " was due: it does not answer from the offset asked");
    }
}

// Frames are counted from 0, so frame 2 is due at 10000. With both fields checked, the second one
// fails at frame 1 (1 where 9000 is due) and the first one at frame 2 (2 where 10000 is due), and
// the earlier is named. With no fields to check, no label can refuse the answer.
INSTANTIATE_TEST_SUITE_P(
    labels, label_check,
    testing::Values(check_case{"in_place", wsd::first_label, {{8000, 1}, {9000, 1}}, ""},
                    check_case{"from_its_own_cursor",
                               wsd::first_label,
                               {{0, 1000}, {1000, 1000}},
                               "frame 0 labelled 0 where 8000"},
                    check_case{"off_later",
                               wsd::first_label,
                               {{8000, 1}, {9000, 1}, {0, 1}},
                               "frame 2 labelled 0 where 10000"},
                    check_case{
                        "in_the_second_field", wsd::second_label, {{0, 8000}, {0, 9000}}, ""},
                    check_case{"no_number",
                               wsd::second_label,
                               {{8000, 8000}, {9000, std::nullopt}},
                               "frame 1 labelled with no number where 9000"},
                    // Of both fields, the earlier frame off its offset.
                    check_case{"both",
                               wsd::both_labels,
                               {{8000, 8000}, {9000, 1}, {2, 10000}},
                               "frame 1 labelled 1 where 9000"},
                    check_case{"unlabelled", 0U, {{0, 0}, {7, std::nullopt}}, ""}),
    wsd_test::case_name{});

// The order holds while the first request is for 0 and each later one is for the offset where the
// last answer ended.
TEST(request_order, holds_while_a_connection_asks_from_0_where_each_answer_left_it) {
    wsd::request_order order;
    EXPECT_TRUE(order.asks(0));
    order.answered(4000);
    EXPECT_TRUE(order.asks(4000));
    order.answered(8000);
    // Another range, or the same answer asked again.
    EXPECT_FALSE(order.asks(20000));
    order.answered(24000);
    // Once broken it stays broken, though 24000 is just where the last answer ended.
    EXPECT_FALSE(order.asks(24000));

    wsd::request_order continued;
    // A connection that starts past 0 is out of order from its first request.
    EXPECT_FALSE(continued.asks(8000));
    continued.answered(12000);
    EXPECT_FALSE(continued.asks(12000));
}

// The arguments are the offset, the number of frames and the segment size: 16 * 65536 = 1048576. A
// negative size moves the offset back. Both the product and the sum can leave the 64-bit range, so
// int64_max * -2 has to stop at int64_min.
TEST(offset, advances_by_whole_segments_and_saturates) {
    EXPECT_EQ(wsd::advance(0, 16, 65536), 1048576);
    EXPECT_EQ(wsd::advance(100, 0, 65536), 100);
    EXPECT_EQ(wsd::advance(100, 3, 0), 100);
    EXPECT_EQ(wsd::advance(100, 2, -10), 80);
    EXPECT_EQ(wsd::advance(int64_max - 1, 1, 65536), int64_max);
    EXPECT_EQ(wsd::advance(0, int64_max, int64_max), int64_max);
    EXPECT_EQ(wsd::advance(0, int64_max, -2), int64_min);
}

// Done means at or past the total, so an item of zero or negative size is done before the first
// request.
TEST(offset, is_done_once_it_reaches_the_total) {
    EXPECT_FALSE(wsd::is_done(0, 1));
    EXPECT_TRUE(wsd::is_done(1, 1));
    EXPECT_TRUE(wsd::is_done(0, 0));
    EXPECT_TRUE(wsd::is_done(0, -5));
    EXPECT_TRUE(wsd::is_done(int64_max, int64_max));
}

constexpr std::uint64_t mib = 1 << 20;

// The byte bound is 64 MiB plus twice the announced total, with a negative total taken as 0: for
// 1024 MiB it is 64 + 2048 = 2112. For int64_max the sum would pass the unsigned 64-bit range and
// stops at its end.
TEST(answer_bounds, lie_far_past_the_announcement_and_saturate) {
    EXPECT_EQ(wsd::most_bytes_held(0), 64 * mib);
    EXPECT_EQ(wsd::most_bytes_held(-5), 64 * mib);
    EXPECT_EQ(wsd::most_bytes_held(10), 64 * mib + 20);
    EXPECT_EQ(wsd::most_bytes_held(1024 * mib), 2112 * mib);
    EXPECT_EQ(wsd::most_bytes_held(int64_max), std::numeric_limits<std::uint64_t>::max());

    // The frame bounds fit 1024 + 2 * (bytes left / segment size + 1), the division rounded down:
    // 10 bytes in segments of 3 give 1024 + 2 * 4 = 1032. A segment size of zero or less leaves
    // the bare 1024.
    EXPECT_EQ(wsd::most_segment_frames(0, {10, 5}), 1030);
    EXPECT_EQ(wsd::most_segment_frames(5, {10, 5}), 1028);
    EXPECT_EQ(wsd::most_segment_frames(0, {10, 3}), 1032);
    EXPECT_EQ(wsd::most_segment_frames(0, {10, 0}), 1024);
    EXPECT_EQ(wsd::most_segment_frames(0, {10, int64_min}), 1024);
    EXPECT_EQ(wsd::most_segment_frames(0, {int64_max, int64_max}), 1028);
    EXPECT_EQ(wsd::most_segment_frames(0, {int64_max, 1}), int64_max);
    // From int64_min to int64_max the bytes left do not fit into 64 signed bits, so the
    // subtraction must not wrap either.
    EXPECT_EQ(wsd::most_segment_frames(int64_min, {int64_max, 1}), int64_max);
}

// so_far holds the offset the answer started at, then its segment frames and its bytes so far.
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
        // Reached when the check let the answer go on, which is wrong for a row that expects a
        // refusal.
        EXPECT_EQ(c.refused, "") << "went on";
    } catch (const wsd::failure& failure) {
        EXPECT_EQ(failure.kind(), wsd::failure_kind::protocol);
        // Needed beside the search below, since an empty text is found in any diagnostic.
        EXPECT_NE(c.refused, "") << failure.what();
        EXPECT_NE(std::string(failure.what()).find(c.refused), std::string::npos) << failure.what();
    }
}

constexpr std::int64_t gib = std::int64_t{1} << 30;

// Both bounds include their own value: for a total of 10, 64 MiB + 20 bytes pass and one more is
// refused; with segments of 5, 1030 frames are the most from offset 0. From offset 5 one segment
// less is left and the bound falls to 1028, so 1029 frames are refused there. Either bound is
// enough to stop an answer, as the rows with too many frames and no bytes show.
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
