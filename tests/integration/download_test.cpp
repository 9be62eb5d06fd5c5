// Downloads that succeed: what wsd sends, prints and saves.
#include "support/case_names.hpp"
#include "support/download.hpp"

#include "peer/segment_peer.hpp"

#include <gtest/gtest.h>

using namespace wsd_test;

namespace {

using wsd_test::PrintTo;

const std::string chrome_user_agent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/90.0.4430.212 Safari/537.36";

struct exchange_case {
    std::string name;
    script played;
    std::string shown_reply;
    std::string total;
    std::string segment;
    std::string progress;
    std::string file;
};

class exchange : public testing::TestWithParam<exchange_case> {};

TEST_P(exchange, saves_the_media_and_reports_each_request) {
    const exchange_case& c = GetParam();
    scripted_server server{c.played};
    temp_dir dir;

    const run_result result = run_wsd(dir.path(), download_args(server));

    const std::string report =
        report_head(c.shown_reply, c.total, c.segment) + c.progress + "saved as item.mp4\n";
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, report);
    // "recieved" is spelled as intended: readers of the report match it. It must not be "fixed".
    EXPECT_TRUE(
        result.out.starts_with("sent message: item\nrecieved message: " + c.shown_reply + "\n"))
        << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(directory_contents(dir.path()),
              (std::map<std::string, std::string>{{"item.mp4", c.file}}));
    const auto& connections = server.finish();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].messages, requests_shown_in(report));
}

const std::string media_with_nul_bytes{"a_\0_b\0", 6};

const exchange_case exchanges[] = {
    {"one_segment_per_answer",
     {.replies = {{text("0_10_4")}, answer("abcd"), answer("efgh"), answer("ij")}},
     "0_10_4",
     "10",
     "4",
     "0/10\r4/10\r8/10\r10/10\n",
     "abcdefghij"},
    {"several_segments_per_answer",
     {.replies = {{text("0_10_2")}, answer("ab", "cd", "ef"), answer("gh", "ij")}},
     "0_10_2",
     "10",
     "2",
     "0/10\r6/10\r10/10\n",
     "abcdefghij"},
    {"total_size_zero_saves_an_empty_file_without_requests",
     {.replies = {{text("0_0_5")}}},
     "0_0_5",
     "0",
     "5",
     "0/0\n",
     ""},
    {"negative_total_size_saves_an_empty_file_without_requests",
     {.replies = {{text("0_-5_5")}}},
     "0_-5_5",
     "-5",
     "5",
     "0/-5\n",
     ""},
    {"short_segments_still_advance_a_whole_segment",
     {.replies = {{text("0_10_5")}, answer("ab"), answer("cd")}},
     "0_10_5",
     "10",
     "5",
     "0/10\r5/10\r4/10\n",
     "abcd"},
    {"media_beyond_total_size_is_kept",
     {.replies = {{text("0_4_4")}, answer("abcdefgh")}},
     "0_4_4",
     "4",
     "4",
     "0/4\r8/4\n",
     "abcdefgh"},
    {"media_keeps_underscores_and_nul_bytes",
     {.replies = {{text("0_3_3")}, answer(media_with_nul_bytes)}},
     "0_3_3",
     "3",
     "3",
     "0/3\r6/3\n",
     media_with_nul_bytes},
    {"segment_frame_with_empty_media_counts",
     {.replies = {{text("0_6_3")}, {binary("a_b_"), segment("xyz"), end_marker()}}},
     "0_6_3",
     "6",
     "3",
     "0/6\r3/6\n",
     "xyz"},
    {"two_byte_frame_with_one_underscore_is_all_media",
     {.replies = {{text("0_2_2")}, {binary("x_"), end_marker()}}},
     "0_2_2",
     "2",
     "2",
     "0/2\r2/2\n",
     "x_"},
    {"one_byte_frames_are_end_markers",
     {.replies = {{text("0_4_2")},
                  {segment("ab"), end_marker("_")},
                  {segment("cd"), end_marker("e")}}},
     "0_4_2",
     "4",
     "2",
     "0/4\r2/4\r4/4\n",
     "abcd"},
    {"fragmented_messages_count_as_one",
     {.replies = {{text("0_6_6", 3)}, {binary("h_h_abcdef", 4), binary("", 2)}}},
     "0_6_6",
     "6",
     "6",
     "0/6\r6/6\n",
     "abcdef"},
    {"text_and_binary_opcodes_are_alike",
     {.replies = {{binary("0_4_2")}, {text("h_h_ab"), text("")}, {binary("h_h_cd"), text("_")}}},
     "0_4_2",
     "4",
     "2",
     "0/4\r2/4\r4/4\n",
     "abcd"},
    {"pings_are_not_frames",
     {.replies = {{ping(), text("0_4_2")},
                  {ping(), segment("ab"), ping(), end_marker()},
                  answer("cd")}},
     "0_4_2",
     "4",
     "2",
     "0/4\r2/4\r4/4\n",
     "abcd"},
    {"size_reply_with_trailing_newline_is_shown_raw",
     {.replies = {{text("0_4_4\n")}, answer("abcd")}},
     "0_4_4\n",
     "4",
     "4",
     "0/4\r4/4\n",
     "abcd"},
    {"size_reply_control_characters_are_shown_escaped",
     {.replies = {{text("\x1b[2J\x01_4_4")}, answer("abcd")}},
     "\\x1b[2J\\x01_4_4",
     "4",
     "4",
     "0/4\r4/4\n",
     "abcd"},
    {"size_fields_allow_spaces_signs_and_leading_zeros",
     {.replies = {{text("item_ +0004 _ 02 _more_fields")}, answer("ab"), answer("cd")}},
     "item_ +0004 _ 02 _more_fields",
     "4",
     "2",
     "0/4\r2/4\r4/4\n",
     "abcd"},
    {"dropped_connection_after_the_last_end_marker_keeps_the_file",
     {.replies = {{text("0_4_4")}, {segment("abcd"), end_marker(), drop()}}},
     "0_4_4",
     "4",
     "4",
     "0/4\r4/4\n",
     "abcd"},
    {"close_frame_after_the_last_end_marker_keeps_the_file",
     {.replies = {{text("0_4_4")}, {segment("abcd"), end_marker(), close_frame()}}},
     "0_4_4",
     "4",
     "4",
     "0/4\r4/4\n",
     "abcd"},
};

INSTANTIATE_TEST_SUITE_P(, exchange, testing::ValuesIn(exchanges), case_name());

// Traffic too large to spell out in a table: made when its case runs.
struct traffic {
    script played;
    outcome expected;
};

struct traffic_case {
    std::string name;
    traffic (*make)();
};

const std::string frame_header = wsd_peer::segment_header("h", "h");

// One answer whose frames come in one raw write: the segment payloads, then an end marker.
traffic one_answer(std::int64_t total, std::int64_t segment,
                   const std::vector<std::string>& payloads, std::string media) {
    std::string frames;
    for (const std::string& payload : payloads) {
        frames += frame_bytes(payload);
    }
    frames += frame_bytes(wsd_peer::end_marker);
    const std::string reply = wsd_peer::size_reply(total, segment);
    return {{.replies = {{text(reply)}, {raw(std::move(frames))}}},
            {0,
             report_head(reply, std::to_string(total), std::to_string(segment)) +
                 progress_lines({0}, total) + saved_lines(media.size(), total),
             std::move(media)}};
}

traffic one_64_mib_segment_frame() {
    std::string media = patterned(64 << 20);
    return one_answer(64 << 20, 64 << 20, {frame_header + media}, media);
}

traffic hundred_thousand_one_byte_segments() {
    std::string media = patterned(100'000);
    std::vector<std::string> payloads;
    for (const char byte : media) {
        payloads.push_back(frame_header + byte);
    }
    return one_answer(100'000, 1, payloads, media);
}

// Only the first two underscores of a frame count: the rest is media.
traffic media_all_underscores() {
    const std::string payload(1 << 20, '_');
    return one_answer(1 << 20, 1 << 20, {payload}, payload.substr(2));
}

traffic media_all_nul_bytes() {
    const std::string media(1 << 20, '\0');
    return one_answer(1 << 20, 1 << 20, {std::string("\0_\0_", 4) + media}, media);
}

traffic more_media_than_total_size() {
    const std::string media = patterned(4 * 100'000);
    std::vector<std::string> payloads;
    for (int i = 0; i < 4; ++i) {
        payloads.push_back(frame_header + media.substr(i * 100'000, 100'000));
    }
    return one_answer(1000, 1000, payloads, media);
}

class large_or_odd_traffic : public testing::TestWithParam<traffic_case> {};

TEST_P(large_or_odd_traffic, saves_exactly_the_media) {
    traffic t = GetParam().make();
    scripted_server server{std::move(t.played)};

    expect_runs_end_with(download_args(server), t.expected);

    for (const connection_record& connection : server.finish()) {
        EXPECT_EQ(connection.messages, requests_shown_in(t.expected.out));
    }
}

const traffic_case large_or_odd[] = {
    {"one_64_mib_segment_frame", one_64_mib_segment_frame},
    {"hundred_thousand_one_byte_segments", hundred_thousand_one_byte_segments},
    {"media_all_underscores", media_all_underscores},
    {"media_all_nul_bytes", media_all_nul_bytes},
    {"more_media_than_total_size", more_media_than_total_size},
};

INSTANTIATE_TEST_SUITE_P(, large_or_odd_traffic, testing::ValuesIn(large_or_odd), case_name());

TEST(download, handshake_carries_target_host_origin_and_one_user_agent) {
    scripted_server server{{.replies = {{text("0_0_1")}}}};
    temp_dir dir;

    const run_result result = run_wsd(
        dir.path(), {"-u", server.uri("/media/live?id=7&name=a%20b"), "-m", "item", "-g", origin});

    EXPECT_EQ(result.exit_status, 0) << result.err;
    const auto& connections = server.finish();
    ASSERT_EQ(connections.size(), 1u);
    const connection_record& handshake = connections[0];
    EXPECT_EQ(handshake.target, "/media/live?id=7&name=a%20b");
    EXPECT_EQ(handshake.header_values("Host"),
              std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
    EXPECT_EQ(handshake.header_values("Origin"), std::vector<std::string>{origin});
    EXPECT_EQ(handshake.header_values("User-Agent"), std::vector<std::string>{chrome_user_agent});
}

TEST(download, large_segments_are_requested_by_decimal_offsets_in_binary_messages) {
    const std::string first(65536, 'a');
    const std::string second(65536, 'b');
    const std::string third(1000, 'c');
    scripted_server server{
        {.replies = {{text("0_132072_65536")}, answer(first), answer(second), answer(third)}}};
    temp_dir dir;

    const run_result result = run_wsd(dir.path(), download_args(server, "item_1234"));

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out,
              report_head("0_132072_65536", "132072", "65536", "item_1234") +
                  "0/132072\r65536/132072\r131072/132072\r132072/132072\nsaved as item_1234.mp4\n");
    EXPECT_EQ(file_bytes(dir / "item_1234.mp4"), first + second + third);
    EXPECT_EQ(server.finish()[0].messages,
              (std::vector<message>{
                  {true, "item_1234"}, {true, "0"}, {true, "65536"}, {true, "131072"}}));
}

TEST(download, replaces_an_existing_file) {
    scripted_server server{{.replies = {{text("0_2_2")}, answer("ab")}}};
    temp_dir dir;
    write_file(dir / "item.mp4", "an earlier, longer download\n");

    const run_result result = run_wsd(dir.path(), download_args(server));

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(directory_contents(dir.path()),
              (std::map<std::string, std::string>{{"item.mp4", "ab"}}));
}

TEST(download, over_tls_with_a_trusted_certificate) {
    scripted_server server{{.replies = {{text("0_4_2")}, answer("ab"), answer("cd")}, .tls = true}};
    temp_dir dir;

    const run_result result =
        run_wsd(dir.path(), download_args(server), trusting(server, dir.path()));

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, report_head("0_4_2", "4", "2") + "0/4\r2/4\r4/4\nsaved as item.mp4\n");
    EXPECT_EQ(file_bytes(dir / "item.mp4"), "abcd");
}

} // namespace
