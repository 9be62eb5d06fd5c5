// Servers that answer from a position of their own instead of the offset asked: where their
// frames carry their offsets, a split, a retry or a -c continuation fails with status 4 and keeps
// only what was checked, never a spliced file; servers without such labels, and honest ones, give
// the same bytes as before.
#include "support/case_names.hpp"
#include "support/download.hpp"
#include "support/range_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

using namespace wsd_test;
using namespace std::chrono_literals;

namespace {

using wsd_test::PrintTo;

// 40.5 segments of 1000 bytes in answers of 4: with -x 4 and --min-split-size 1k, ranges from 0,
// 11000, 21000 and 31000.
const std::string media = patterned(40500);

const std::string refusal_end = " was due: it does not answer from the offset asked";

std::vector<std::string> args_for(const range_server& server,
                                  const std::vector<std::string>& more) {
    return with({"-u", server.uri(), "-m", "item", "-g", origin, "--min-split-size", "1k"}, more);
}

const std::vector<std::string> retrying = {"--retry", "2", "--retry-delay", "0"};

struct label_case {
    std::string name;
    frame_label label;
    bool own_cursor;
    std::vector<std::string> options;
    // The first answer at this offset is cut after its first frame.
    std::optional<std::int64_t> cut_at;
    int exit_status;
    // For a failure: the diagnostic's end, after "wsd: error: the server at URI".
    std::string diagnostic = "";
};

class server_labels : public testing::TestWithParam<label_case> {};

TEST_P(server_labels, fail_a_server_off_the_offset_asked_and_change_nothing_else) {
    const label_case& c = GetParam();
    range_server server({.media = media,
                         .cut_at = c.cut_at ? std::vector{*c.cut_at} : std::vector<std::int64_t>{},
                         .label = c.label,
                         .own_cursor = c.own_cursor});
    temp_dir dir;

    const run_result result = run_wsd(dir.path(), args_for(server, c.options));

    EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
    if (c.exit_status == 0) {
        expect_same_contents(directory_contents(dir.path()),
                             {{"item.mp4", server.expected_file()}});
        return;
    }
    // No file, not even a spliced one; into a stream, only bytes that were checked.
    EXPECT_TRUE(directory_contents(dir.path()).empty());
    const auto given = [&](const char* option) {
        return std::find(c.options.begin(), c.options.end(), option) != c.options.end();
    };
    if (given("-o")) {
        EXPECT_TRUE(server.expected_file().starts_with(result.out))
            << result.out.size() << " bytes out";
    } else {
        // The note of the retry after the cut, then the diagnostic.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'),
                  c.cut_at && given("--retry") ? 2 : 1)
            << result.err;
    }
    const std::string line = "wsd: error: the server at " + server.uri() + c.diagnostic;
    EXPECT_NE(result.err.find(line), std::string::npos) << result.err;
    EXPECT_TRUE(result.err.ends_with(refusal_end + "\n")) << result.err;
}

std::vector<label_case> label_cases() {
    const auto split = std::vector<std::string>{"-x", "4"};
    const auto split_retrying = with(split, retrying);
    // Which range's first answer is held against the labels first depends on timing.
    const std::string split_refusal = " answered the request for offset ";
    return {
        {"split_from_a_cursor_labelling_the_first_field", frame_label::first_field, true, split,
         std::nullopt, 4, split_refusal},
        {"split_from_a_cursor_labelling_the_second_field", frame_label::second_field, true, split,
         std::nullopt, 4, split_refusal},
        {"retry_from_a_cursor_labelling_the_first_field", frame_label::first_field, true, retrying,
         8000, 4,
         " answered the request for offset 8000 with frame 0 labelled 0 where 8000" + refusal_end},
        {"retry_from_a_cursor_labelling_the_second_field", frame_label::second_field, true,
         retrying, 8000, 4,
         " answered the request for offset 8000 with frame 0 labelled 0 where 8000" + refusal_end},
        {"split_to_standard_output_from_a_cursor", frame_label::first_field, true,
         with(split, {"-o", "-"}), std::nullopt, 4, split_refusal},
        {"retry_to_standard_output_from_a_cursor", frame_label::first_field, true,
         with(retrying, {"-o", "-"}), 8000, 4,
         " answered the request for offset 8000 with frame 0 labelled 0 where 8000" + refusal_end},
        // One connection asking every offset in order never depends on the labels.
        {"one_connection_from_a_cursor", frame_label::first_field, true, {}, std::nullopt, 0},
        {"unlabelled_cursor_over_one_connection", frame_label::none, true, {}, std::nullopt, 0},
        {"honest_split", frame_label::first_field, false, split, std::nullopt, 0},
        {"honest_split_labelling_the_second_field", frame_label::second_field, false, split,
         std::nullopt, 0},
        {"honest_split_cut_and_retried", frame_label::first_field, false, split_retrying, 25000, 0},
        {"honest_retry", frame_label::second_field, false, retrying, 8000, 0},
        {"unlabelled_split", frame_label::none, false, split, std::nullopt, 0},
        {"unlabelled_split_cut_and_retried", frame_label::none, false, split_retrying, 25000, 0},
        {"unlabelled_retry", frame_label::none, false, retrying, 8000, 0},
    };
}

INSTANTIATE_TEST_SUITE_P(labels, server_labels, testing::ValuesIn(label_cases()), case_name{});

std::optional<nlohmann::json> state_in(const temp_dir& dir) {
    const auto text = file_bytes(dir / "item.mp4.part.state");
    if (!text)
        return std::nullopt;
    return nlohmann::json::parse(*text);
}

struct continued_case {
    std::string name;
    frame_label label;
    std::vector<std::string> options;
    // Where the first run is cut.
    std::int64_t cut_at;
};

class continued_from_a_cursor : public testing::TestWithParam<continued_case> {};

// A -c run cut off learns the labels; a continuation against a server that answers from its own
// position fails on its first answers and keeps nothing of them; an honest one then completes.
TEST_P(continued_from_a_cursor, fails_keeping_the_checked_bytes_and_an_honest_one_completes) {
    const continued_case& c = GetParam();
    temp_dir dir;
    {
        // The answer that is cut waits, so that the first range's answers come in before.
        range_server server(
            {.media = media,
             .delay = [&](std::int64_t offset) { return offset == c.cut_at ? 300ms : 0ms; },
             .cut_at = {c.cut_at},
             .label = c.label});
        const run_result cut = run_wsd(dir.path(), args_for(server, with(c.options, {"-c"})));
        ASSERT_EQ(cut.exit_status, 5) << cut.err;
    }
    const auto learnt = state_in(dir);
    ASSERT_TRUE(learnt);
    EXPECT_EQ(learnt->value("labels", ""), c.label == frame_label::first_field ? "first" : "second")
        << *learnt;
    const auto part_before = file_bytes(dir / "item.mp4.part");
    ASSERT_TRUE(part_before);

    {
        range_server server({.media = media, .label = c.label, .own_cursor = true});
        const run_result off = run_wsd(dir.path(), args_for(server, with(c.options, {"-c"})));
        EXPECT_EQ(off.exit_status, 4) << off.err;
        EXPECT_NE(off.err.find(refusal_end), std::string::npos) << off.err;
    }
    // Only the checked bytes stay claimed: the state is as the cut run left it.
    const auto after = state_in(dir);
    ASSERT_TRUE(after);
    const auto part_after = file_bytes(dir / "item.mp4.part");
    ASSERT_TRUE(part_after);
    EXPECT_EQ(after->at("ranges"), learnt->at("ranges"));
    // Each range's bytes that the state claims are as they were.
    for (const auto& range : learnt->at("ranges")) {
        const auto from = range.at(0).get<std::size_t>();
        const auto bytes = range.at(3).get<std::size_t>();
        EXPECT_EQ(part_after->substr(from, bytes), part_before->substr(from, bytes)) << range;
    }
    // One connection's file holds nothing past its one range's checkpoint.
    if (learnt->at("ranges").size() == 1) {
        EXPECT_EQ(*part_after, *part_before);
    }
    EXPECT_FALSE(file_bytes(dir / "item.mp4"));

    range_server honest({.media = media, .label = c.label});
    const run_result done = run_wsd(dir.path(), args_for(honest, with(c.options, {"-c"})));
    ASSERT_EQ(done.exit_status, 0) << done.err;
    expect_same_contents(directory_contents(dir.path()), {{"item.mp4", honest.expected_file()}});
}

INSTANTIATE_TEST_SUITE_P(
    labels, continued_from_a_cursor,
    testing::Values(continued_case{"one_connection", frame_label::first_field, {}, 8000},
                    continued_case{
                        "one_connection_second_field", frame_label::second_field, {}, 8000},
                    continued_case{"four_ranges", frame_label::first_field, {"-x", "4"}, 25000}),
    case_name{});

// Without labels there is nothing to check: a continuation goes on as before.
TEST(unlabelled_continued, completes_byte_exact) {
    temp_dir dir;
    {
        range_server server({.media = media, .cut_at = {8000}, .label = frame_label::none});
        ASSERT_EQ(run_wsd(dir.path(), args_for(server, {"-c"})).exit_status, 5);
    }
    const auto learnt = state_in(dir);
    ASSERT_TRUE(learnt);
    EXPECT_EQ(learnt->value("labels", ""), "none") << *learnt;
    range_server server({.media = media, .label = frame_label::none});
    const run_result done = run_wsd(dir.path(), args_for(server, {"-c"}));
    ASSERT_EQ(done.exit_status, 0) << done.err;
    expect_same_contents(directory_contents(dir.path()), {{"item.mp4", server.expected_file()}});
}

} // namespace
