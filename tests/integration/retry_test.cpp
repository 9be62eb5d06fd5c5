// Downloads with --retry: a failure worth another attempt is followed by one, going on from the
// last complete answer; any other failure ends the run at once, as without --retry.
#include "support/case_names.hpp"
#include "support/download.hpp"
#include "support/range_server.hpp"

#include "peer/segment_peer.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

using namespace wsd_test;
using namespace std::chrono_literals;

namespace {

using wsd_test::PrintTo;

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
        attempts_case{
            "masked_frame_in_the_first_answer",
            {.replies = {{text(wsd_peer::size_reply(10, 5))},
                         {segment("ab"), raw(frame_bytes("h_h_abcde", 2, true)), stall()}}},
            three_quick,
            5,
            1,
            first_request},
        // A run that waited for the frame would end by the long timeout, with 6, and be retried.
        attempts_case{
            "frame_length_with_its_most_significant_bit_set",
            {.replies = {{raw(std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x05", 10) +
                              "h_h_a"),
                          stall()}}},
            {"--retry", "2", "--retry-delay", "0", "--timeout", "20"},
            5,
            1,
            sent_only},
        attempts_case{"text_frame_not_utf8",
                      {.replies = {{raw(frame_bytes("0_10_\xff", 1)), stall()}}},
                      three_quick,
                      5,
                      1,
                      sent_only},
        attempts_case{"far_more_segment_frames_than_announced",
                      {.replies = {{text(wsd_peer::size_reply(10, 5))},
                                   {flood(frame_bytes("h_h_a"), 2000), stall()}}},
                      three_quick,
                      4,
                      1,
                      first_request},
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

// The JSON object counts the retries made.
TEST(retry_count, shows_in_the_json_object) {
    scripted_server server{
        {.replies = {{text(wsd_peer::size_reply(15, 5))}, answer("abcde"), {drop()}}}};
    temp_dir dir;

    const run_result result = run_wsd(
        dir.path(), with(download_args(server), {"--retry", "1", "--retry-delay", "0", "--json"}));

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_NE(result.out.find(R"("bytes":15,)"), std::string::npos) << result.out;
    EXPECT_TRUE(result.out.ends_with(R"(,"retries":2})"
                                     "\n"))
        << result.out;
    EXPECT_EQ(lines_in(result.err), 2u) << result.err;
}

// Written to standard output as they arrive, the bytes of an answer cut off are not written
// again when the answer is asked for again.
TEST(retry_to_standard_output, writes_each_byte_once) {
    const std::string reply = wsd_peer::size_reply(20, 5);
    scripted_server server{
        {.connections = {{.replies = {{text(reply)}, answer("abcde"), {segment("fghij"), drop()}}},
                         {.replies = {{text(reply)}, answer("fghij", "klmno"), answer("pqrst")}}}}};
    temp_dir dir;

    const run_result result = run_wsd(
        dir.path(), with(download_args(server), {"--retry", "1", "--retry-delay", "0", "-o", "-"}));

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "abcdefghijklmnopqrst");
    EXPECT_EQ(server.finish().size(), 2u);
    EXPECT_EQ(directory_contents(dir.path()), directory_listing{});
}

// Over wss://, each connection after a cut resumes a TLS session that an earlier one was given
// (TLS 1.3 hands the tickets over after the handshake): no full handshake again, whatever ended
// the connection before, and the bytes are the same.
struct resumption_case {
    std::string name;
    action cut;
    std::vector<std::string> more_args = {};
};

class tls_resumption : public testing::TestWithParam<resumption_case> {};

TEST_P(tls_resumption, spares_each_retry_the_full_handshake) {
    const resumption_case& c = GetParam();
    const std::string reply = wsd_peer::size_reply(15, 5);
    scripted_server server{
        {.connections = {{.replies = {{text(reply)}, answer("abcde"), {segment("fg"), c.cut}}},
                         {.replies = {{text(reply)}, answer("fghij"), {segment("kl"), c.cut}}},
                         {.replies = {{text(reply)}, answer("klmno")}}},
         .tls = true}};
    temp_dir trust;
    temp_dir dir;

    const run_result result = run_wsd(
        dir.path(),
        with(with(download_args(server), {"--retry", "1", "--retry-delay", "0"}), c.more_args),
        trusting(server, trust.path()));

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(file_bytes(dir / "item.mp4"), "abcdefghijklmno");
    const auto& connections = server.finish();
    ASSERT_EQ(connections.size(), 3u);
    EXPECT_FALSE(connections[0].tls_resumed);
    EXPECT_TRUE(connections[1].tls_resumed);
    EXPECT_TRUE(connections[2].tls_resumed);
}

INSTANTIATE_TEST_SUITE_P(, tls_resumption,
                         testing::Values(resumption_case{"dropped", drop()},
                                         resumption_case{"reset", reset()},
                                         resumption_case{"closed", close_frame("going away")},
                                         resumption_case{"dropped_unchecked", drop(), {"-k"}}),
                         case_name());

// An extra -x connection hears other sizes than the first: nothing reconnected, and the line says
// which connection it was.
TEST(changed_announcement_on, an_extra_connection_ends_with_4_and_no_file) {
    const range_server server({.media = patterned(20000), .connections_announcing_alike = 1});
    temp_dir dir;

    const run_result result = run_wsd(dir.path(), {"-u", server.uri(), "-m", "item", "-g", origin,
                                                   "-x", "2", "--min-split-size", "1k"});

    EXPECT_EQ(result.exit_status, 4) << result.err;
    EXPECT_NE(result.err.find("announced total_size 21000 and segment_size 1000 on an extra -x "
                              "connection, not total_size 20000 and segment_size 1000 as on the "
                              "first: the bytes of the two cannot be joined\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(directory_contents(dir.path()), directory_listing{});
}

// The server announces other sizes on connecting again: the bytes held cannot be joined to those
// of another announcement, so the run stops, naming both; with -c the partial file keeps the
// bytes of the first.
struct announcement_case {
    std::string name;
    std::int64_t total_size;
    std::int64_t segment_size;
    bool resume;
};

class changed_announcement : public testing::TestWithParam<announcement_case> {};

TEST_P(changed_announcement, on_connecting_again_ends_with_4_and_no_file) {
    const announcement_case& c = GetParam();
    const std::string first = wsd_peer::size_reply(15, 5);
    scripted_server server{
        {.connections = {{.replies = {{text(first)}, answer("abcde"), {segment("fghij"), drop()}}},
                         {.replies = {{text(wsd_peer::size_reply(c.total_size, c.segment_size))},
                                      answer("fghij"),
                                      answer("klmno")}}}}};
    temp_dir dir;
    std::vector<std::string> args =
        with(download_args(server), {"--retry", "3", "--retry-delay", "0"});
    if (c.resume) {
        args.push_back("-c");
    }

    const run_result result = run_wsd(dir.path(), args);

    EXPECT_EQ(result.exit_status, 4) << result.err;
    EXPECT_EQ(result.out, report_head(first, "15", "5") + "0/15\r5/15\r");
    EXPECT_EQ(lines_in(result.err), 2u) << result.err;
    const std::string last = result.err.substr(result.err.find("\nwsd: ") + 1);
    expect_one_diagnostic(last);
    EXPECT_NE(last.find("announced total_size " + std::to_string(c.total_size) +
                        " and segment_size " + std::to_string(c.segment_size) +
                        " on connecting again, not total_size 15 and segment_size 5"),
              std::string::npos)
        << last;
    const auto& connections = server.finish();
    ASSERT_EQ(connections.size(), 2u);
    // Nothing is asked of the second announcement.
    EXPECT_EQ(connections[1].messages, (std::vector<message>{{true, "item"}}));
    const directory_listing left = directory_contents(dir.path());
    EXPECT_FALSE(left.contains("item.mp4"));
    if (c.resume) {
        EXPECT_EQ(left.size(), 2u);
        EXPECT_EQ(file_bytes(dir / "item.mp4.part"), "abcde");
        const std::string state = file_bytes(dir / "item.mp4.part.state").value_or("");
        EXPECT_NE(state.find(R"("total_size":15,)"), std::string::npos) << state;
    } else {
        EXPECT_EQ(left, directory_listing{});
    }
}

INSTANTIATE_TEST_SUITE_P(, changed_announcement,
                         testing::Values(announcement_case{"another_total_size", 20, 5, false},
                                         announcement_case{"another_segment_size", 15, 3, false},
                                         announcement_case{"both_other", 10, 10, false},
                                         announcement_case{"another_total_size_with_continue", 20,
                                                           5, true}),
                         case_name());

// The waits between attempts. Each retry line says which retry comes and after how long; the
// server's accept times show the gap between connections, which is never shorter than the wait
// and, on loopback, not much longer.
struct wait_case {
    std::string name;
    script played;
    std::vector<std::string> more_args;
    int exit_status;
    // The number of each retry in turn, as its line says.
    std::vector<int> retries;
    // The wait given by --retry-delay; without it, the backoff.
    std::optional<double> delay = std::nullopt;
};

class waits : public testing::TestWithParam<wait_case> {};

// What a retry line says: which retry, and the wait before it in seconds.
struct retry_line {
    int retry;
    double wait;
};

std::vector<retry_line> retry_lines_in(const std::string& err) {
    static const std::regex shape{R"(; retry (\d+) of \d+ in ([0-9.]+) s$)"};
    std::vector<retry_line> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        if (std::smatch found; std::regex_search(line, found, shape)) {
            lines.push_back({std::stoi(found[1]), std::stod(found[2])});
        }
    }
    return lines;
}

TEST_P(waits, are_honoured_between_connections) {
    const wait_case& c = GetParam();
    scripted_server server{c.played};
    temp_dir dir;

    const run_result result = run_wsd(dir.path(), with(download_args(server), c.more_args));

    EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
    const std::vector<retry_line> lines = retry_lines_in(result.err);
    const auto& connections = server.finish();
    ASSERT_EQ(lines.size(), c.retries.size()) << result.err;
    ASSERT_EQ(connections.size(), c.retries.size() + 1);
    // Shown to a tenth of a second.
    constexpr double shown = 0.05;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE("retry line " + std::to_string(i));
        EXPECT_EQ(lines[i].retry, c.retries[i]);
        if (c.delay) {
            EXPECT_NEAR(lines[i].wait, *c.delay, shown);
        } else {
            // 1 s doubled for each retry before, stretched or shrunk by up to a quarter.
            const double backoff = 1 << (c.retries[i] - 1);
            EXPECT_GE(lines[i].wait, 0.75 * backoff - shown);
            EXPECT_LE(lines[i].wait, 1.25 * backoff + shown);
        }
        const std::chrono::duration<double> gap =
            connections[i + 1].accepted_at - connections[i].accepted_at;
        EXPECT_GE(gap.count(), lines[i].wait - shown);
        EXPECT_LT(gap.count(), lines[i].wait + 3);
    }
}

const script busy = {.handshake_reply = http_refusal("503 Service Unavailable")};

INSTANTIATE_TEST_SUITE_P(
    , waits,
    testing::Values(
        wait_case{"delay_given", busy, {"--retry", "2", "--retry-delay", "0.6"}, 3, {1, 2}, 0.6},
        wait_case{"backoff", busy, {"--retry", "2"}, 3, {1, 2}},
        // The attempt that brings an answer starts the backoff again from 1 s.
        wait_case{
            "backoff_again_after_progress",
            {.connections =
                 {busy,
                  {.replies = {{text(wsd_peer::size_reply(10, 5))}, answer("abcde"), {drop()}}},
                  busy,
                  {.replies = {{text(wsd_peer::size_reply(10, 5))}, answer("fghij")}}}},
            {"--retry", "3"},
            0,
            {1, 1, 2}},
        // Retries after 0.5 s and 1 s; the next would start after 1.25 s.
        wait_case{"max_time",
                  busy,
                  {"--retry", "5", "--retry-delay", "0.5", "--retry-max-time", "1.25"},
                  3,
                  {1, 2},
                  0.5}),
    case_name());

// A signal during a long wait before the next attempt ends the run at once, by that signal; with
// -c, the state is written first and the end says where it stopped.
TEST(retry_wait, ends_at_once_by_a_signal) {
    for (const bool resume : {false, true}) {
        SCOPED_TRACE(resume ? "with -c" : "without -c");
        scripted_server server{
            {.replies = {{text(wsd_peer::size_reply(10, 5))}, answer("abcde"), {drop()}}}};
        temp_dir dir;
        std::vector<std::string> args =
            with(download_args(server), {"--retry", "1", "--retry-delay", "60"});
        if (resume) {
            args.push_back("-c");
        }
        wsd_run run(dir.path(), args);
        ASSERT_TRUE(server.await_connections(1, 10s));
        ASSERT_TRUE(server.await_messages(3, 10s));
        // The drop is seen and the wait begins: a bounded pause, then the signal.
        std::this_thread::sleep_for(300ms);
        run.signal(SIGINT);
        const run_result result = run.finish();

        EXPECT_EQ(result.exit_status, 128 + SIGINT) << result.err;
        EXPECT_LT(result.elapsed.count(), 20.0);
        EXPECT_NE(result.err.find("retry 1 of 1 in 60 s"), std::string::npos) << result.err;
        if (resume) {
            EXPECT_NE(result.err.find("wsd: error: interrupted by SIGINT at offset 5 of 10"),
                      std::string::npos)
                << result.err;
            // What the state claims is in the file; the rest may follow it until trimmed.
            EXPECT_EQ(file_bytes(dir / "item.mp4.part").value_or("").substr(0, 5), "abcde");
        } else {
            EXPECT_EQ(directory_contents(dir.path()), directory_listing{});
        }
    }
}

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
