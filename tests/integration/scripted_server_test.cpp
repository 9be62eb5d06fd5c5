// The scripted server itself, where later tests lean on it: a script for each connection, played
// in the order the connections come, and what each connection carried, in that order.
#include "support/download.hpp"

#include "peer/segment_peer.hpp"

#include <gtest/gtest.h>

using namespace wsd_test;
using namespace std::chrono_literals;

namespace {

// Makes four runs, one after another, against a server that holds three scripts, so the fourth run
// must be served by the last script again. Each run is compared with its expected outcome, and the
// connection count is checked before and after it. Once the server has finished, its records are
// matched to the runs by index.
TEST(scripted_server, plays_each_connection_its_own_script_and_the_last_one_after_them) {
    const std::string sizes = wsd_peer::size_reply(4, 2);
    scripted_server server{{.connections = {
                                {.replies = {{text(sizes)}, {segment("ab"), drop()}}},
                                {.handshake_reply = http_refusal("503 Service Unavailable")},
                                {.replies = {{text(sizes)}, answer("ab"), answer("cd")}},
                            }}};
    const std::string head = report_head(sizes, "4", "2");
    // In run 0 the segment "ab" is cut off before its answer is complete, so progress stays at
    // 0/4.
    const outcome runs[] = {
        {5, head + "0/4\r"},
        {3, ""},
        {0, head + "0/4\r2/4\r" + saved_lines(4, 4), "abcd"},
        {0, head + "0/4\r2/4\r" + saved_lines(4, 4), "abcd"},
    };
    for (std::size_t i = 0; i < std::size(runs); ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        // A zero wait only looks: before run i, fewer than i + 1 connections may have come.
        EXPECT_FALSE(server.await_connections(i + 1, 0ms)) << "a connection nobody made";
        expect_runs_end_with(download_args(server), runs[i], {}, {{}});
        EXPECT_TRUE(server.await_connections(i + 1, 5s));
    }

    const auto& connections = server.finish();
    // Stops here on a mismatch, since the loop below indexes runs by connection.
    ASSERT_EQ(connections.size(), std::size(runs));
    for (std::size_t i = 0; i < connections.size(); ++i) {
        SCOPED_TRACE("connection " + std::to_string(i));
        EXPECT_EQ(connections[i].target, "/");
        // The expected requests are derived from the run's expected output.
        EXPECT_EQ(connections[i].messages, requests_shown_in(runs[i].out))
            << connections[i].ended_by;
        EXPECT_LE(connections[i].accepted_at, connections[i].ended_at);
        if (i > 0) {
            EXPECT_LT(connections[i - 1].accepted_at, connections[i].accepted_at);
        }
    }
}

} // namespace
