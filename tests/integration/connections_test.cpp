// -x: one item over several connections, each on a range of its offsets, against a server that
// answers every offset as it comes: the same bytes as one connection in every case, ranges cut
// again when one finishes early, refused extra connections, a connection cut mid-answer.
#include "support/case_names.hpp"
#include "support/download.hpp"
#include "support/range_server.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <numeric>
#include <openssl/evp.h>
#include <thread>

using namespace wsd_test;
using namespace std::chrono_literals;

namespace {

using wsd_test::PrintTo;

#ifdef WSD_THREAD_SANITIZED
constexpr bool peak_memory_is_wsds = false;
#else
constexpr bool peak_memory_is_wsds = true;
#endif
// What more connections may take beyond one: a few MiB each, and under AddressSanitizer its own
// memory for each thread on top.
#ifdef WSD_SANITIZED
constexpr long extra_connections_kib = 40 << 10;
#else
constexpr long extra_connections_kib = 12 << 10;
#endif

// 40.5 segments of 1000 bytes: with --min-split-size 1k, four ranges from 0, 11000, 21000 and
// 31000.
const std::string item_media = patterned(40500);
const std::string item_media_past_total = patterned(41000);

std::vector<std::string> args_for(const range_server& server, const std::string& connections,
                                  const std::vector<std::string>& more = {}) {
    return with({"-u", server.uri(), "-m", "item", "-g", origin, "-x", connections,
                 "--min-split-size", "1k"},
                more);
}

// How many connections asked for at least one offset.
std::size_t connections_used(const range_server& server) {
    const auto requests = server.requests();
    return static_cast<std::size_t>(std::count_if(
        requests.begin(), requests.end(), [](const auto& asked) { return !asked.empty(); }));
}

struct habit_case {
    std::string name;
    segment_habit habit;
    int exit_status;
};

class same_bytes : public testing::TestWithParam<habit_case> {};

TEST_P(same_bytes, over_four_connections_as_over_one) {
    const habit_case& c = GetParam();
    const std::string& media =
        c.habit == segment_habit::bytes_past_total ? item_media_past_total : item_media;
    std::vector<run_result> results;
    std::vector<directory_listing> left;
    for (const std::string connections : {"1", "4"}) {
        range_server server({.media = media, .habit = c.habit});
        temp_dir dir;
        results.push_back(run_wsd(dir.path(), args_for(server, connections)));
        left.push_back(directory_contents(dir.path()));
        EXPECT_EQ(results.back().exit_status, c.exit_status) << results.back().err;
        if (c.exit_status == 0) {
            EXPECT_EQ(results.back().err, "");
            expect_same_contents(left.back(), {{"item.mp4", server.expected_file()}});
        }
        if (connections == "4" && c.exit_status == 0) {
            EXPECT_EQ(connections_used(server), 4U);
        }
    }
    expect_same_contents(left[1], left[0]);
    if (c.exit_status != 0)
        expect_one_diagnostic(results[1].err);
}

INSTANTIATE_TEST_SUITE_P(
    connections, same_bytes,
    testing::Values(habit_case{"honest", segment_habit::honest, 0},
                    habit_case{"short_segments", segment_habit::short_segments, 0},
                    habit_case{"long_segments", segment_habit::long_segments, 0},
                    habit_case{"answers_without_frames", segment_habit::empty_answer, 4},
                    habit_case{"bytes_past_total", segment_habit::bytes_past_total, 0}),
    case_name{});

TEST(connections, a_connection_done_early_takes_half_of_the_slow_range) {
    // The first range answers slowly, the second at once.
    range_server server({.media = item_media,
                         .delay = [](std::int64_t offset) { return offset < 20000 ? 40ms : 0ms; }});
    temp_dir dir;

    const run_result result = run_wsd(dir.path(), args_for(server, "2"));

    ASSERT_EQ(result.exit_status, 0) << result.err;
    expect_same_contents(directory_contents(dir.path()), {{"item.mp4", server.expected_file()}});
    // The connection that began at 20000 went on in the first range.
    const auto requests = server.requests();
    const bool helped = std::any_of(requests.begin(), requests.end(), [](const auto& asked) {
        return !asked.empty() && asked.front() >= 20000 &&
               std::any_of(asked.begin(), asked.end(), [](auto at) { return at < 20000; });
    });
    EXPECT_TRUE(helped);
}

TEST(connections, refused_extra_connections_leave_the_first_to_go_on) {
    range_server server({.media = item_media, .connections_taken = 1});
    temp_dir dir;

    const run_result result = run_wsd(dir.path(), args_for(server, "4"));

    ASSERT_EQ(result.exit_status, 0) << result.err;
    expect_same_contents(directory_contents(dir.path()), {{"item.mp4", server.expected_file()}});
    // One note, however many were refused.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find("going on with fewer"), std::string::npos) << result.err;
    EXPECT_EQ(connections_used(server), 1U);
}

// On a terminal the meter shows the whole item, then a line for each connection's range, all
// erased together before the report's last lines.
TEST(connections, the_meter_shows_each_connection_on_a_terminal) {
    range_server server({.media = item_media, .delay = [](std::int64_t) { return 100ms; }});
    temp_dir dir;

    const run_result result = run_wsd(dir.path(), args_for(server, "2", {"--progress=meter"}),
                                      {.on_terminal = run_options::terminal::standard_output});

    ASSERT_EQ(result.exit_status, 0) << result.err;
    expect_same_contents(directory_contents(dir.path()), {{"item.mp4", server.expected_file()}});
    EXPECT_NE(result.out.find("\n  #1  "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\n  #2  "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\r\x1b[K\x1b[A\x1b[K\x1b[A\x1b[K"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("saved as item.mp4\nreceived "), std::string::npos) << result.out;
}

// The checks follow the bytes as they become final in order: the download keeps its connections,
// and a wrong digest still saves nothing.
TEST(connections, checks_of_the_bytes_keep_every_connection) {
    range_server server({.media = item_media});
    temp_dir dir;

    const run_result result = run_wsd(
        dir.path(), args_for(server, "4", {"--checksum", "sha-256=" + std::string(64, '0')}));

    EXPECT_EQ(result.exit_status, 8) << result.err;
    EXPECT_EQ(result.err.find("downloading over one connection"), std::string::npos) << result.err;
    EXPECT_EQ(connections_used(server), 4U);
    EXPECT_EQ(directory_contents(dir.path()), directory_listing{});
}

TEST(connections, a_connection_cut_mid_answer_goes_on_with_retry_and_fails_the_run_without) {
    for (const bool retry : {true, false}) {
        // The third range's first answer is cut after one frame.
        range_server server({.media = item_media, .cut_at = {21000}});
        temp_dir dir;

        const run_result result =
            run_wsd(dir.path(),
                    args_for(server, "4",
                             retry ? std::vector<std::string>{"--retry", "2", "--retry-delay", "0"}
                                   : std::vector<std::string>{}));

        if (retry) {
            ASSERT_EQ(result.exit_status, 0) << result.err;
            expect_same_contents(directory_contents(dir.path()),
                                 {{"item.mp4", server.expected_file()}});
            // The retry asked for the cut answer again.
            const auto requests = server.requests();
            EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                                    [](const auto& asked) {
                                        return std::count(asked.begin(), asked.end(), 21000) > 0;
                                    }),
                      2);
        } else {
            EXPECT_EQ(result.exit_status, 5) << result.err;
            expect_one_diagnostic(result.err);
            EXPECT_TRUE(directory_contents(dir.path()).empty());
        }
    }
}

const std::vector<std::string> two_quick_retries = {"--retry", "2", "--retry-delay", "0"};

// With a server that takes four connections and no more, connections cut and refused when they
// come back.
struct lost_case {
    std::string name;
    std::vector<std::int64_t> cut_at;
    std::vector<std::string> more = {};
    int exit_status = 0;
};

class lost_connections : public testing::TestWithParam<lost_case> {};

// A connection lost for good leaves its range to those still alive; the run fails only with the
// last of them, with its failure.
TEST_P(lost_connections, leave_their_ranges_to_the_others) {
    const lost_case& c = GetParam();
    range_server server({.media = item_media,
                         .connections_taken = 4,
                         .cut_at = c.cut_at,
                         .cut_after_connections = 4});
    temp_dir dir;

    const run_result result =
        run_wsd(dir.path(), args_for(server, "4", with(two_quick_retries, c.more)));

    ASSERT_EQ(result.exit_status, c.exit_status) << result.err;
    const auto notes = [&](const std::string& words) {
        std::size_t count = 0;
        for (auto at = result.err.find(words); at != std::string::npos;
             at = result.err.find(words, at + 1))
            ++count;
        return count;
    };
    const std::string refusal = "cannot connect to " + server.uri() +
                                ": the server refused the WebSocket handshake with HTTP 503 "
                                "Service Unavailable";
    const std::string note = "wsd: a connection is lost for good (" + refusal + ")";
    const bool to_stream = std::find(c.more.begin(), c.more.end(), "-") != c.more.end();
    if (c.exit_status == 0) {
        EXPECT_EQ(notes(note + ": the others take up its range\n"), c.cut_at.size()) << result.err;
        if (to_stream) {
            EXPECT_TRUE(result.out == server.expected_file()) << result.out.size() << " bytes";
            EXPECT_TRUE(directory_contents(dir.path()).empty());
        } else {
            expect_same_contents(directory_contents(dir.path()),
                                 {{"item.mp4", server.expected_file()}});
        }
        // Each range cut was asked for again by another connection.
        const auto requests = server.requests();
        for (const std::int64_t cut : c.cut_at) {
            EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                                    [&](const auto& asked) {
                                        return std::count(asked.begin(), asked.end(), cut) > 0;
                                    }),
                      2)
                << "offset " << cut;
        }
    } else {
        // Every connection but the last was lost before it.
        EXPECT_EQ(notes(note), c.cut_at.size() - 1) << result.err;
        const std::string last =
            result.err.substr(result.err.rfind('\n', result.err.size() - 2) + 1);
        expect_one_diagnostic(last);
        EXPECT_EQ(last,
                  "wsd: error: " + refusal + " (the last connection; 3 others were lost before)\n");
        EXPECT_TRUE(directory_contents(dir.path()).empty());
    }
    // No connection came back after its refusals.
    EXPECT_EQ(server.requests().size(), 4 + 2 * c.cut_at.size());
}

INSTANTIATE_TEST_SUITE_P(
    connections, lost_connections,
    testing::Values(lost_case{"one_of_four", {21000}}, lost_case{"the_first", {0}},
                    lost_case{"two_of_four", {0, 31000}},
                    lost_case{"the_first_to_standard_output", {0}, {"-o", "-"}},
                    lost_case{"every_one", {0, 11000, 21000, 31000}, {}, 3}),
    case_name{});

TEST(connections, to_standard_output_go_out_in_order_with_little_memory) {
    // 8 MiB in short segments: the ranges ahead are held until those before have gone out.
    const std::string media = patterned(8 << 20);
    std::vector<run_result> results;
    for (const std::string connections : {"1", "4"}) {
        range_server server(
            {.media = media, .segment_size = 16384, .habit = segment_habit::short_segments});
        temp_dir dir;
        results.push_back(run_wsd(dir.path(), args_for(server, connections, {"-o", "-"})));
        ASSERT_EQ(results.back().exit_status, 0) << results.back().err;
        EXPECT_TRUE(results.back().out == server.expected_file())
            << results.back().out.size() << " bytes out of " << server.expected_file().size();
        EXPECT_TRUE(directory_contents(dir.path()).empty());
    }
    // The ranges ahead are held in a scratch file, not in memory: a few MiB per connection.
    // Under ThreadSanitizer each thread's shadow memory outgrows that: the peak is not wsd's own.
    if (!peak_memory_is_wsds)
        return;
    EXPECT_LT(results[1].peak_memory_kib, results[0].peak_memory_kib + extra_connections_kib)
        << results[1].peak_memory_kib << " KiB over four connections, "
        << results[0].peak_memory_kib << " KiB over one";
}

std::size_t requests_made(const range_server& server) {
    const auto requests = server.requests();
    return std::accumulate(requests.begin(), requests.end(), std::size_t{0},
                           [](std::size_t sum, const auto& asked) { return sum + asked.size(); });
}

// 100 answers of 4 segments, each after a wait: a kill comes well before the end.
const std::string slow_media = patterned(400000);

// An -x 4 -c run into `dir` killed some twenty answers in: the state holds its four ranges.
void kill_in_four_ranges(const temp_dir& dir) {
    range_server server({.media = slow_media, .delay = [](std::int64_t) { return 40ms; }});
    wsd_run run(dir.path(), args_for(server, "4", {"-c"}));
    for (int waited = 0; waited < 500 && requests_made(server) < 20; ++waited)
        std::this_thread::sleep_for(10ms);
    // Past the next write of the state.
    std::this_thread::sleep_for(300ms);
    run.signal(SIGKILL);
    const run_result killed = run.finish();
    ASSERT_EQ(killed.exit_status, 128 + SIGKILL) << killed.err;
    const auto state = file_bytes(dir / "item.mp4.part.state");
    ASSERT_TRUE(state);
    EXPECT_NE(state->find("\"ranges\""), std::string::npos) << *state;
}

// The killed run in `dir` continued over two connections.
void expect_continued_from_every_range(const temp_dir& dir) {
    range_server server({.media = slow_media});
    const run_result result = run_wsd(dir.path(), args_for(server, "2", {"-c"}));

    ASSERT_EQ(result.exit_status, 0) << result.err;
    expect_same_contents(directory_contents(dir.path()), {{"item.mp4", server.expected_file()}});
    EXPECT_NE(result.err.find("continuing item.mp4.part in "), std::string::npos) << result.err;
    // Only what the first run had not kept was asked for again.
    EXPECT_LT(requests_made(server), 90U);
}

TEST(connections, killed_under_c_goes_on_from_every_range_with_another_count) {
    temp_dir dir;
    ASSERT_NO_FATAL_FAILURE(kill_in_four_ranges(dir));
    expect_continued_from_every_range(dir);
}

// A failure of the item, not of one connection, ends the run at once, retries or not.
struct item_failure_case {
    std::string name;
    segment_habit habit;
    run_options options;
    int exit_status;
    std::string said;
};

class item_failures : public testing::TestWithParam<item_failure_case> {};

TEST_P(item_failures, end_the_run_at_once_with_retries) {
    const item_failure_case& c = GetParam();
    range_server server({.media = item_media, .habit = c.habit, .connections_taken = 4});
    temp_dir dir;

    const run_result result =
        run_wsd(dir.path(), args_for(server, "4", two_quick_retries), c.options);

    EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
    expect_one_diagnostic(result.err);
    EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
    EXPECT_TRUE(directory_contents(dir.path()).empty());
    // Nothing was asked again.
    EXPECT_LE(server.requests().size(), 4U);
}

INSTANTIATE_TEST_SUITE_P(connections, item_failures,
                         testing::Values(item_failure_case{"answers_without_frames",
                                                           segment_habit::empty_answer,
                                                           {},
                                                           4,
                                                           "made no progress at offset "},
                                         item_failure_case{"a_file_that_cannot_grow",
                                                           segment_habit::honest,
                                                           {.file_size_limit = 20000},
                                                           7,
                                                           "File too large"}),
                         case_name{});

// Into a stream, the connections ahead wait once much is held for the first range: when its
// connection is lost, one of them gives back its own range and takes up the first.
TEST(connections, a_stream_waiting_for_a_lost_range_takes_it_up) {
    // 96 MiB: the three ranges ahead outgrow what is held for a stream.
    range_server server({.media = patterned(96 << 20),
                         .segment_size = 65536,
                         .segments_per_answer = 16,
                         .connections_taken = 4,
                         .cut_at = {0},
                         .cut_after_connections = 4});
    temp_dir dir;

    // The retries wait long enough for the others to fill what is held.
    const run_result result = run_wsd(
        dir.path(), args_for(server, "4", {"-o", "-", "--retry", "2", "--retry-delay", "1"}));

    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_TRUE(result.out == server.expected_file())
        << result.out.size() << " bytes out of " << server.expected_file().size();
    EXPECT_NE(result.err.find("wsd: a connection is lost for good ("), std::string::npos)
        << result.err;
}

// A connection lost under -c: its range stays in the state as far as it was kept, the others
// take it up, and a run killed then is continued from every range.
TEST(connections, a_connection_lost_under_c_is_continued_after_a_kill) {
    temp_dir dir;
    {
        range_server server({.media = slow_media,
                             .delay = [](std::int64_t) { return 40ms; },
                             .connections_taken = 4,
                             .cut_at = {100000},
                             .cut_after_connections = 4});
        wsd_run run(dir.path(), args_for(server, "4", with({"-c"}, two_quick_retries)));
        // Until the range lost has been taken up, and some answers further.
        const auto taken_up = [&] {
            const auto requests = server.requests();
            return std::count_if(requests.begin(), requests.end(), [](const auto& asked) {
                       return std::count(asked.begin(), asked.end(), 100000) > 0;
                   }) == 2;
        };
        for (int waited = 0; waited < 500 && !taken_up(); ++waited)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(taken_up());
        std::this_thread::sleep_for(300ms);
        run.signal(SIGKILL);
        const run_result killed = run.finish();
        ASSERT_EQ(killed.exit_status, 128 + SIGKILL) << killed.err;
        EXPECT_NE(killed.err.find("wsd: a connection is lost for good ("), std::string::npos)
            << killed.err;
        const auto state = file_bytes(dir / "item.mp4.part.state");
        ASSERT_TRUE(state);
        EXPECT_NE(state->find("\"ranges\""), std::string::npos) << *state;
    }
    expect_continued_from_every_range(dir);
}

std::string sha256_of(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    const char* const digits = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

// Under -c the checks take every connection: each range goes on from its checkpoint, and the
// digest is that of the whole file, the bytes kept by the killed run among them.
TEST(connections, checked_under_c_goes_on_from_every_range) {
    for (const bool right_digest : {true, false}) {
        SCOPED_TRACE(right_digest ? "the right digest" : "a wrong digest");
        temp_dir dir;
        ASSERT_NO_FATAL_FAILURE(kill_in_four_ranges(dir));

        range_server server({.media = slow_media, .segments_per_answer = 40});
        const std::string digest =
            right_digest ? sha256_of(server.expected_file()) : std::string(64, '0');
        const run_result result =
            run_wsd(dir.path(), args_for(server, "4", {"-c", "--checksum", "sha-256=" + digest}));

        EXPECT_EQ(result.exit_status, right_digest ? 0 : 8) << result.err;
        EXPECT_NE(result.err.find("continuing item.mp4.part in 4 ranges of 400000"),
                  std::string::npos)
            << result.err;
        EXPECT_GT(connections_used(server), 1U);
        if (right_digest) {
            expect_same_contents(directory_contents(dir.path()),
                                 {{"item.mp4", server.expected_file()}});
        } else {
            EXPECT_NE(result.err.find("the bytes kept in item.mp4.part"), std::string::npos)
                << result.err;
            EXPECT_FALSE(file_bytes(dir / "item.mp4"));
            EXPECT_EQ(file_bytes(dir / "item.mp4.part"), server.expected_file());
        }
    }
}

// A server that answers with the whole rest of the item: each connection leaves what lies past
// its range unread and connects again, instead of receiving the rest every time.
TEST(connections, an_answer_running_past_the_range_is_left_unread) {
    range_server server({.media = patterned(100000), .segments_per_answer = 1000});
    temp_dir dir;

    const run_result result = run_wsd(dir.path(), args_for(server, "4", {"-v"}));

    ASSERT_EQ(result.exit_status, 0) << result.err;
    expect_same_contents(directory_contents(dir.path()), {{"item.mp4", server.expected_file()}});
    EXPECT_NE(result.err.find("past the range is left unread: connecting again"), std::string::npos)
        << result.err;
    // Connected again for the ranges left.
    EXPECT_GT(server.requests().size(), 4U);
}

// -x auto: more connections against a server that waits before each answer, none beyond what a
// server takes, each connection refused tried once.
struct auto_case {
    std::string name;
    std::size_t connections_taken;
    std::size_t least_used;
    std::size_t most_used;
};

class automatic : public testing::TestWithParam<auto_case> {};

TEST_P(automatic, adds_connections_while_they_pay) {
    const auto_case& c = GetParam();
    range_server server({.media = item_media,
                         .delay = [](std::int64_t) { return 20ms; },
                         .connections_taken = c.connections_taken});
    temp_dir dir;

    const run_result result = run_wsd(dir.path(), args_for(server, "auto", {"--json"}));

    ASSERT_EQ(result.exit_status, 0) << result.err;
    expect_same_contents(directory_contents(dir.path()), {{"item.mp4", server.expected_file()}});
    const auto used = nlohmann::json::parse(result.out)["connections"].get<std::size_t>();
    EXPECT_GE(used, c.least_used) << result.out;
    EXPECT_LE(used, c.most_used) << result.out;
    EXPECT_EQ(connections_used(server), used);
    // Never more than 16 asked for, the refused ones among them.
    EXPECT_LE(server.requests().size(), 16U);
    // The first answer, mostly a wait, asks for more at once: a server that takes fewer refuses
    // some, with one note (a loaded machine may find that fewer pay before any is refused).
    EXPECT_EQ(result.err.find("going on with fewer") != std::string::npos,
              server.requests().size() > c.connections_taken)
        << result.err;
}

INSTANTIATE_TEST_SUITE_P(connections, automatic,
                         testing::Values(auto_case{"server_that_waits", 1000, 2, 16},
                                         auto_case{"refusing_the_second", 1, 1, 1},
                                         auto_case{"refusing_beyond_three", 3, 1, 3}),
                         case_name{});

// -x auto asks for a connection's next answers ahead: only where the frames are labelled with
// their offsets, and one answer at a time again once an answer ends elsewhere than the next asked
// begins, or its labels show another answer's frames.
struct ahead_case {
    std::string name;
    segment_habit habit;
    frame_label label;
    std::size_t mislabelled_answer;
    bool asks_ahead;
    std::string said;
};

class asking_ahead : public testing::TestWithParam<ahead_case> {};

TEST_P(asking_ahead, keeps_the_bytes_whole) {
    const ahead_case& c = GetParam();
    range_server server({.media = patterned(400000),
                         .habit = c.habit,
                         .label = c.label,
                         .mislabelled_answer = c.mislabelled_answer});
    temp_dir dir;

    const run_result result = run_wsd(dir.path(), {"-u", server.uri(), "-m", "item", "-g", origin,
                                                   "-x", "auto", "--min-split-size", "100k", "-v"});

    ASSERT_EQ(result.exit_status, 0) << result.err;
    expect_same_contents(directory_contents(dir.path()), {{"item.mp4", server.expected_file()}});
    EXPECT_EQ(result.err.find("(asked ahead)") != std::string::npos, c.asks_ahead) << result.err;
    EXPECT_EQ(result.err.find("asking for one answer at a time") != std::string::npos,
              !c.said.empty())
        << result.err;
    EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    connections, asking_ahead,
    testing::Values(ahead_case{"labelled_answers", segment_habit::honest, frame_label::first_field,
                               0, true, ""},
                    ahead_case{"labelled_in_the_second_field", segment_habit::honest,
                               frame_label::second_field, 0, true, ""},
                    ahead_case{"unlabelled_answers", segment_habit::honest, frame_label::none, 0,
                               false, ""},
                    ahead_case{"answers_of_uneven_length", segment_habit::uneven_answers,
                               frame_label::first_field, 0, true, "ended at"},
                    ahead_case{"an_answer_showing_another_answers_frame", segment_habit::honest,
                               frame_label::first_field, 3, true, "with answers asked ahead"}),
    case_name{});

} // namespace
