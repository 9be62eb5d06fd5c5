// Downloads with --retry: a failure worth another attempt is followed by one, going on from the
// last complete answer; any other failure ends the run at once, as without --retry.
#include "support/case_names.hpp"
#include "support/download.hpp"

#include "peer/segment_peer.hpp"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>

using namespace wsd_test;
using wsd_test::PrintTo;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

std::size_t lines_in(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

struct attempts_case {
    std::string name;
    // Played by every connection alike.
    script played;
    std::vector<std::string> more_args;
    int exit_status;
    std::size_t connections;
    std::string out;
};

class attempts : public testing::TestWithParam<attempts_case> {};

TEST_P(attempts, end_with_the_last_failure_after_as_many_connections_as_allowed) {
    const attempts_case& c = GetParam();
    scripted_server server{c.played};
    temp_dir dir;

    const run_result result = run_wsd(dir.path(), with(download_args(server), c.more_args));

    EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(server.finish().size(), c.connections);
    // One line per retry, then the diagnostic of the last failure.
    EXPECT_EQ(lines_in(result.err), c.connections) << result.err;
    const std::string last = result.err.substr(result.err.rfind("wsd: "));
    expect_one_diagnostic(last);
    EXPECT_EQ(directory_contents(dir.path()), directory_listing{});
}

const std::vector<std::string> three_quick = {"--retry", "3", "--retry-delay", "0"};
const std::string sent_only = "sent message: item\n";
const std::string first_request = report_head(wsd_peer::size_reply(10, 5), "10", "5") + "0/10\r";

INSTANTIATE_TEST_SUITE_P(
    cases, attempts,
    testing::Values(
        // Worth retrying: every attempt is made, and the head of the report shows once.
        attempts_case{"busy_server",
                      {.handshake_reply = http_refusal("503 Service Unavailable")},
                      three_quick,
                      3,
                      4,
                      ""},
        attempts_case{"too_many_requests",
                      {.handshake_reply = http_refusal("429 Too Many Requests")},
                      three_quick,
                      3,
                      4,
                      ""},
        attempts_case{
            "dropped_before_the_size_reply", {.replies = {{drop()}}}, three_quick, 5, 4, sent_only},
        attempts_case{"reset_in_the_first_answer",
                      {.replies = {{text(wsd_peer::size_reply(10, 5))}, {segment("ab"), reset()}}},
                      three_quick,
                      5,
                      4,
                      first_request + "0/10\r0/10\r0/10\r"},
        attempts_case{
            "closed_in_the_first_answer",
            {.replies = {{text(wsd_peer::size_reply(10, 5))}, {close_frame("going away")}}},
            three_quick,
            5,
            4,
            first_request + "0/10\r0/10\r0/10\r"},
        attempts_case{"stalled",
                      {.replies = {{text(wsd_peer::size_reply(10, 5))}}},
                      {"--retry", "1", "--retry-delay", "0", "--timeout", "1"},
                      6,
                      2,
                      first_request + "0/10\r"},
        // Not worth retrying: one connection, as without --retry.
        attempts_case{"refused_with_403",
                      {.handshake_reply = http_refusal("403 Forbidden")},
                      three_quick,
                      3,
                      1,
                      ""},
        attempts_case{"malformed_size_reply",
                      {.replies = {{text("nonsense")}}},
                      three_quick,
                      4,
                      1,
                      "sent message: item\nrecieved message: nonsense\n"},
        attempts_case{"no_progress",
                      {.replies = {{text(wsd_peer::size_reply(10, 5))}, {end_marker()}}},
                      three_quick,
                      4,
                      1,
                      first_request}),
    case_name());

// Every connection answers its first offset request with the same five bytes, then drops: each
// attempt brings one complete answer, so one retry in a row is enough however many it takes.
TEST(retry_count, starts_again_after_each_attempt_that_brings_an_answer) {
    scripted_server server{
        {.replies = {{text(wsd_peer::size_reply(15, 5))}, answer("abcde"), {drop()}}}};
    temp_dir dir;

    const run_result result =
        run_wsd(dir.path(), with(download_args(server), {"--retry", "1", "--retry-delay", "0"}));

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, report_head(wsd_peer::size_reply(15, 5), "15", "5") +
                              "0/15\r5/15\r5/15\r10/15\r10/15\r" + saved_lines(15, 15));
    EXPECT_EQ(file_bytes(dir / "item.mp4"), "abcdeabcdeabcde");
    const auto& connections = server.finish();
    ASSERT_EQ(connections.size(), 3u);
    // Each connection asks first for the offset after the last complete answer.
    const std::vector<std::vector<message>> asked = {{{true, "item"}, {true, "0"}, {true, "5"}},
                                                     {{true, "item"}, {true, "5"}, {true, "10"}},
                                                     {{true, "item"}, {true, "10"}}};
    for (std::size_t i = 0; i < asked.size(); ++i) {
        EXPECT_EQ(connections[i].messages, asked[i]) << "connection " << i;
    }
    EXPECT_EQ(lines_in(result.err), 2u) << result.err;
    EXPECT_NE(result.err.find("; at offset 5 of 15; retry 1 of 1 in 0 s\n"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("; at offset 10 of 15; retry 1 of 1 in 0 s\n"), std::string::npos)
        << result.err;
}

// The waits between attempts, measured over the whole run with a generous bound above.
struct wait_case {
    std::string name;
    std::vector<std::string> more_args;
    std::size_t connections;
    std::chrono::milliseconds at_least;
};

class waits : public testing::TestWithParam<wait_case> {};

TEST_P(waits, are_honoured) {
    const wait_case& c = GetParam();
    scripted_server server{{.handshake_reply = http_refusal("503 Service Unavailable")}};
    temp_dir dir;
    const auto start = std::chrono::steady_clock::now();

    const run_result result = run_wsd(dir.path(), with(download_args(server), c.more_args));

    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.exit_status, 3) << result.err;
    EXPECT_EQ(server.finish().size(), c.connections);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.at_least + 5s);
}

INSTANTIATE_TEST_SUITE_P(
    cases, waits,
    testing::Values(wait_case{"delay_given", {"--retry", "2", "--retry-delay", "0.6"}, 3, 1200ms},
                    // 1 s, then 2 s, each shrunk by a quarter at most.
                    wait_case{"backoff", {"--retry", "2"}, 3, 2250ms},
                    // Retries at 0.5 s and 1 s; the next would start after 1.25 s.
                    wait_case{"max_time",
                              {"--retry", "5", "--retry-delay", "0.5", "--retry-max-time", "1.25"},
                              3,
                              1000ms}),
    case_name());

TEST(retry_options, need_retry) {
    for (const char* option : {"--retry-delay", "--retry-max-time"}) {
        temp_dir dir;
        const run_result result = run_wsd(
            dir.path(), {"-u", "ws://127.0.0.1:1/", "-m", "item", "-g", origin, option, "1"});
        EXPECT_EQ(result.exit_status, 2) << option;
        EXPECT_NE(result.err.find("--retry"), std::string::npos) << result.err;
    }
}

} // namespace
