// Stopping a run (a signal, --fail-fast): every connection of every item ends within a bound,
// whatever it waits for (an answer, a retry, a handshake, a name server), and each -c state that
// is left continues byte for byte.
#include "support/case_names.hpp"
#include "support/download.hpp"
#include "support/range_server.hpp"
#include "support/scripted_server.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <thread>
#include <unistd.h>

using namespace wsd_test;
using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

using wsd_test::PrintTo;

// Far longer than a stop takes, far shorter than what was cut short would have taken.
constexpr auto stop_bound = 5s;

// 100 answers of 4 segments of 1000 bytes: with a wait before each, an item over four
// connections takes some 12 s.
const std::string slow_media = patterned(400000);
constexpr auto answer_delay = 500ms;

const std::vector<std::string> items = {"a", "b", "c", "d"};

std::size_t times_in(const std::string& text, const std::string& part) {
    std::size_t times = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++times;
    return times;
}

std::size_t requests_made(const range_server& server) {
    std::size_t made = 0;
    for (const auto& asked : server.requests())
        made += asked.size();
    return made;
}

// The list `dir`/list of `names` on `server`, then `extra` lines, and the options of four items
// at once over four connections each under -c.
std::vector<std::string> run_args(const temp_dir& dir, const std::string& uri,
                                  const std::vector<std::string>& names,
                                  const std::string& extra = "",
                                  const std::vector<std::string>& more = {}) {
    std::string list;
    for (const std::string& name : names)
        list += name + "\n";
    write_file(dir / "list", list + extra);
    return with({"-u", uri, "-g", origin, "-i", "list", "-j", "4", "-x", "4", "--min-split-size",
                 "1k", "-c"},
                more);
}

// Waits (10 s at most) until `server` has been asked for `count` offsets.
void await_requests(const range_server& server, std::size_t count) {
    for (int waited = 0; waited < 1000 && requests_made(server) < count; ++waited)
        std::this_thread::sleep_for(10ms);
}

// The run ended by `signal`: by that signal, within the bound, the time it took shown as `what`.
run_result stop_by(wsd_run& run, int signal, const std::string& what) {
    const auto signalled = std::chrono::steady_clock::now();
    run.signal(signal);
    run_result result = run.finish();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - signalled;
    std::printf("%s stopped by SIG%s in %.3f s\n", what.c_str(), sigabbrev_np(signal),
                took.count());
    EXPECT_EQ(result.exit_status, 128 + signal) << result.err;
    EXPECT_LT(took, stop_bound) << what;
    return result;
}

// The bytes that `name`'s state in `dir` keeps over all its ranges.
std::int64_t bytes_kept(const temp_dir& dir, const std::string& name) {
    const nlohmann::json state =
        nlohmann::json::parse(file_bytes(dir / (name + ".mp4.part.state")).value_or("{}"));
    std::int64_t kept = 0;
    for (const auto& range : state.value("ranges", nlohmann::json::array()))
        kept += range.at(2).get<std::int64_t>() - range.at(0).get<std::int64_t>();
    return kept;
}

// The line of `name` stopped by `reason` over several ranges: the bytes its state keeps; one of
// several items is named.
std::string kept_line(const temp_dir& dir, const std::string& name, const std::string& reason,
                      bool several = true) {
    return "wsd: error: " + (several ? name + ": " : "") + reason + " with " +
           std::to_string(bytes_kept(dir, name)) + " of 400000 bytes kept; " + name +
           ".mp4.part is kept";
}

// Every item of `names` stopped in `dir` is continued by another run and saved whole, from the
// ranges its state kept.
void expect_each_continued(const temp_dir& dir, const std::vector<std::string>& names) {
    for (const std::string& name : names)
        ASSERT_TRUE(file_bytes(dir / (name + ".mp4.part.state"))) << name;
    range_server server({.media = slow_media});
    const run_result result = run_wsd(dir.path(), run_args(dir, server.uri(), names));

    ASSERT_EQ(result.exit_status, 0) << result.err;
    for (const std::string& name : names) {
        EXPECT_EQ(file_bytes(dir / (name + ".mp4")), server.expected_file()) << name;
        EXPECT_THAT(result.err, HasSubstr("continuing " + name + ".mp4.part in "));
        EXPECT_FALSE(file_bytes(dir / (name + ".mp4.part.state"))) << name;
    }
    // Only what the first run had not kept was asked for again.
    EXPECT_LT(requests_made(server), 100 * names.size());
}

// SIGINT while four items each wait on four connections for slow answers.
TEST(stop, by_sigint_ends_every_connection_and_each_state_continues) {
    temp_dir dir;
    {
        range_server server({.media = slow_media, .delay = [](std::int64_t) {
                                 return std::chrono::milliseconds(answer_delay);
                             }});
        wsd_run run(dir.path(), run_args(dir, server.uri(), items));
        // Two answers asked for on each connection of each item.
        await_requests(server, 2 * 4 * items.size());
        // Past the first write of each state.
        std::this_thread::sleep_for(300ms);
        const run_result result = stop_by(run, SIGINT, "-j 4 -x 4 -c");

        for (const std::string& name : items) {
            EXPECT_GT(bytes_kept(dir, name), 0) << name;
            EXPECT_EQ(times_in(result.err, kept_line(dir, name, "interrupted by SIGINT")), 1U)
                << result.err;
        }
        EXPECT_TRUE(result.err.ends_with(
            "wsd: 4 items: 0 saved, 0 skipped, 0 failed, 4 stopped (interrupted by SIGINT)\n"))
            << result.err;
    }
    expect_each_continued(dir, items);
}

// An item that fails while three others each wait on four connections: --fail-fast stops them.
TEST(stop, by_fail_fast_ends_every_connection_and_each_state_continues) {
    const std::vector<std::string> stopped = {"a", "b", "c"};
    temp_dir dir;
    {
        range_server server({.media = slow_media, .delay = [](std::int64_t) {
                                 return std::chrono::milliseconds(answer_delay);
                             }});
        // A size reply that does not parse, a byte at a time for 1.5 s while the others go on.
        scripted_server broken{{.replies = {{trickle(frame_bytes("bad", 1), 300ms), stall()}}}};
        wsd_run run(dir.path(), run_args(dir, server.uri(), stopped,
                                         "broken\n  uri=" + broken.uri() + "\n", {"--fail-fast"}));
        const run_result result = run.finish();
        std::printf("stopped by --fail-fast, the run took %.3f s (-j 4 -x 4 -c)\n",
                    result.elapsed.count());

        EXPECT_EQ(result.exit_status, 4) << result.err;
        // The failure comes after 1.5 s; the others would have taken some 12 s.
        EXPECT_LT(result.elapsed, 1500ms + stop_bound);
        for (const std::string& name : stopped)
            EXPECT_EQ(
                times_in(result.err, kept_line(dir, name, "stopped after another item failed")), 1U)
                << result.err;
        EXPECT_TRUE(result.err.ends_with("wsd: 4 items: 0 saved, 0 skipped, 1 failed (broken: "
                                         "status 4), 3 stopped (--fail-fast)\n"))
            << result.err;
    }
    expect_each_continued(dir, stopped);
}

// Without -c nothing stays, and one line says what -c would have kept; with it over four
// connections, the bytes of all the ranges are counted.
TEST(stop, without_continue_says_in_one_line_what_c_would_have_kept) {
    for (const std::string connections : {"1", "4"}) {
        SCOPED_TRACE(connections);
        temp_dir dir;
        range_server server({.media = slow_media, .delay = [](std::int64_t) {
                                 return std::chrono::milliseconds(answer_delay);
                             }});
        wsd_run run(dir.path(), {"-u", server.uri(), "-m", "item", "-g", origin, "-x", connections,
                                 "--min-split-size", "1k"});
        await_requests(server, 2);
        const run_result result = stop_by(run, SIGINT, "without -c");

        EXPECT_EQ(result.err, "wsd: error: interrupted by SIGINT; nothing kept: -c keeps what "
                              "arrived, for the same command to continue\n");
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
}

// SIGTERM while one connection of four waits a minute to try its range again.
TEST(stop, by_sigterm_ends_a_retry_wait_at_once) {
    temp_dir dir;
    {
        range_server server({.media = slow_media, .cut_at = {100000}});
        wsd_run run(dir.path(), run_args(dir, server.uri(), {"a"}, "",
                                         {"--retry", "1", "--retry-delay", "60"}));
        // The cut connection waits; the others are done with their ranges.
        await_requests(server, 80);
        std::this_thread::sleep_for(300ms);
        const run_result result = stop_by(run, SIGTERM, "a retry wait");

        EXPECT_THAT(result.err, HasSubstr("retry 1 of 1 in 60 s"));
        EXPECT_THAT(result.err, HasSubstr(kept_line(dir, "a", "interrupted by SIGTERM", false)));
    }
    expect_each_continued(dir, {"a"});
}

// One item alone runs as a batch of one, yet stopped it gives its own object only: no summary,
// no name of the item, the status of the signal.
TEST(stop, by_sigterm_leaves_one_item_its_own_json_object) {
    scripted_server server{{.replies = {{text(wsd_peer::size_reply(15, 5))},
                                        answer("abcde"),
                                        {segment("fghij"), stall()}}}};
    temp_dir dir;
    wsd_run run(dir.path(), with(download_args(server), {"--json", "-c"}));
    ASSERT_TRUE(server.await_messages(3, 10s)) << "wsd never asked for offset 5";
    const run_result result = stop_by(run, SIGTERM, "one item in JSON");

    const std::string error = "interrupted by SIGTERM at offset 5 of 15; item.mp4.part is kept: "
                              "run the same command again to continue";
    EXPECT_EQ(result.err, "wsd: error: " + error + "\n");
    ASSERT_TRUE(result.out.ends_with('\n') &&
                std::count(result.out.begin(), result.out.end(), '\n') == 1)
        << "not one line: " << result.out;
    nlohmann::json object = nlohmann::json::parse(result.out);
    EXPECT_TRUE(object.at("seconds").is_number()) << object;
    // The segment after offset 5 comes as the signal does, before it or after.
    EXPECT_THAT(object.at("bytes").get<int>(), testing::AnyOf(5, 10)) << object;
    for (const char* varies : {"seconds", "bytes"})
        object.erase(varies);
    const nlohmann::json expected = {{"status", 128 + SIGTERM},
                                     {"path", "item.mp4"},
                                     {"total_size", 15},
                                     {"segment_size", 5},
                                     {"retries", 0},
                                     {"error", error},
                                     {"stopped", true},
                                     {"partial", "item.mp4.part"}};
    EXPECT_EQ(object, expected);
}

// A listening socket on 127.0.0.1 that never accepts: a connection to it completes, then
// nothing ever comes back.
class silent_listener {
  public:
    silent_listener() : listener_(listen_on_loopback(8)) {}
    ~silent_listener() { ::close(listener_.fd); }
    silent_listener(const silent_listener&) = delete;
    silent_listener& operator=(const silent_listener&) = delete;

    std::string uri(const std::string& scheme) const {
        return scheme + "://127.0.0.1:" + std::to_string(listener_.port) + "/";
    }
    // Whether a connection came within 10 s.
    bool await_connection() const {
        pollfd ready{listener_.fd, POLLIN, 0};
        return ::poll(&ready, 1, 10'000) == 1;
    }

  private:
    loopback_listener listener_;
};

struct connecting_case {
    std::string name;
    // ws or wss to the silent listener, "name": a name that no name server answers, or a proxy's
    // scheme (http, socks5): the listener is the proxy.
    std::string scheme;
    int signal;
};

class stop_while_connecting : public testing::TestWithParam<connecting_case> {};

// The default timeout is a minute: the signal ends the wait at once all the same.
TEST_P(stop_while_connecting, ends_at_once) {
    const connecting_case& c = GetParam();
    const bool resolving = c.scheme == "name";
    const run_options options = {.silent_name_server = resolving};
    if (resolving && run_wsd(temp_dir().path(), {"--version"}, options).exit_status != 0)
        GTEST_SKIP() << "no network and mount namespaces of its own here (needs CAP_SYS_ADMIN and "
                        "CAP_NET_ADMIN)";
    silent_listener listener;
    temp_dir dir;
    const bool proxied = c.scheme == "http" || c.scheme == "socks5";
    std::vector<std::string> args = {"-u", "ws://media.example.com/", "-m", "item", "-g", origin,
                                     "-c"};
    if (proxied)
        args = with(args, {"--proxy", listener.uri(c.scheme)});
    else if (!resolving)
        args[1] = listener.uri(c.scheme);
    wsd_run run(dir.path(), args, options);
    if (resolving)
        std::this_thread::sleep_for(500ms);
    else
        ASSERT_TRUE(listener.await_connection()) << "wsd never connected";
    std::this_thread::sleep_for(100ms);
    const run_result result = stop_by(run, c.signal, c.name);

    EXPECT_EQ(result.err,
              "wsd: error: interrupted by SIG" + std::string(sigabbrev_np(c.signal)) + "\n");
    expect_same_contents(directory_contents(dir.path()), {});
}

INSTANTIATE_TEST_SUITE_P(, stop_while_connecting,
                         testing::Values(connecting_case{"websocket_handshake", "ws", SIGINT},
                                         connecting_case{"tls_handshake", "wss", SIGINT},
                                         connecting_case{"resolving", "name", SIGTERM},
                                         connecting_case{"http_proxy_tunnel", "http", SIGINT},
                                         connecting_case{"socks5_proxy_tunnel", "socks5", SIGHUP}),
                         case_name());

// --limit-rate 16 pauses some 16 s after each read of 256 bytes: a signal ends the pause at once.
TEST(stop, by_sigint_ends_a_rate_limit_pause_at_once) {
    range_server server({.media = slow_media});
    temp_dir dir;
    wsd_run run(dir.path(),
                {"-u", server.uri(), "-m", "item", "-g", origin, "--limit-rate", "16", "-c"});
    await_requests(server, 1);
    // Past the short pause after the size reply, into the long one.
    std::this_thread::sleep_for(2s);
    const run_result result = stop_by(run, SIGINT, "a --limit-rate pause");

    EXPECT_THAT(result.err, HasSubstr("wsd: error: interrupted by SIGINT at offset 0 of 400000; "
                                      "item.mp4.part is kept"));
}

} // namespace
