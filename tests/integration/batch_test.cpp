// Many items in one run: several -m and -i lists checked before connecting, the jobs side by
// side, the exit status of the first failed item, --fail-fast, signals, the archive, reports
// kept whole, the JSON lines and TLS sessions shared between items.
#include "support/case_names.hpp"
#include "support/download.hpp"

#include "peer/segment_peer.hpp"

#include <algorithm>
#include <csignal>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <utility>

using namespace wsd_test;
using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

using wsd_test::PrintTo;

const std::string reply = wsd_peer::size_reply(4, 2);

// Every connection is served the same four bytes in two answers.
script served() {
    return {.replies = {{text(reply)}, answer("ab"), answer("cd")}};
}

// The same, the end marker of the first answer coming `pause` after its segment.
script served_slowly(std::chrono::milliseconds pause) {
    return {.replies = {
                {text(reply)}, {segment("ab"), trickle(frame_bytes("e"), pause)}, answer("cd")}};
}

// Fifteen bytes in answers of five: the first answer whole, then one segment and nothing more, so
// that an item waits at offset 5.
script stalls_at_offset_5() {
    return {.replies = {
                {text(wsd_peer::size_reply(15, 5))}, answer("abcde"), {segment("fghij"), stall()}}};
}

// The size reply comes a byte at a time, and does not parse: 4, once another item waits.
script broken_slowly() {
    return {.replies = {{trickle(frame_bytes("bad", 1), 200ms), stall()}}};
}

std::string saved_report(const std::string& item) {
    return report_head(reply, "4", "2", item) + progress_lines({0, 2}, 4) + saved_lines(4, 4, item);
}

// -u and -g of `server`, the list written as `dir`/list, then `more`.
std::vector<std::string> list_args(const scripted_server& server, const temp_dir& dir,
                                   const std::string& list,
                                   const std::vector<std::string>& more = {}) {
    write_file(dir / "list", list);
    return with({"-u", server.uri(), "-g", origin, "-i", "list"}, more);
}

// The same without -u or -g: `left_out`.
std::vector<std::string> without(std::vector<std::string> args, const std::string& left_out) {
    const auto at = std::find(args.begin(), args.end(), left_out);
    if (at != args.end())
        args.erase(at, at + 2);
    return args;
}

// A line that sets the URI of the item above it.
std::string uri_line(const std::string& uri) {
    return "  uri=" + uri + "\n";
}

// The JSON lines of a run, each parsed: the items' objects by identifier, and the last line,
// the summary. A pair, not a type of its own, whose destructor clang-tidy would take for one
// that throws: json's may allocate.
using json_lines = std::pair<std::map<std::string, nlohmann::json>, nlohmann::json>;

json_lines parse_json_lines(const std::string& out) {
    auto [items, summary] = json_lines{};
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        summary = nlohmann::json::parse(line);
        if (summary.contains("item"))
            items[summary["item"]] = summary;
    }
    return {std::move(items), std::move(summary)};
}

struct refused_case {
    std::string name;
    std::string list;
    std::vector<std::string> more_args;
    // What the one diagnostic says.
    std::string said;
    // An option of the command line left out.
    std::string left_out = "";
};

class refused_list : public testing::TestWithParam<refused_case> {};

TEST_P(refused_list, ends_with_2_before_connecting) {
    const refused_case& c = GetParam();
    scripted_server server{served()};
    temp_dir dir;
    make_entries(dir.path(), {{"file.mp4", "x"}});
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);

    const run_result result =
        run_wsd(dir.path(), without(list_args(server, dir, c.list, c.more_args), c.left_out));

    EXPECT_EQ(result.exit_status, 2) << result.err;
    expect_one_diagnostic(result.err);
    EXPECT_THAT(result.err, HasSubstr(c.said));
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(server.finish().empty());
}

INSTANTIATE_TEST_SUITE_P(
    , refused_list,
    testing::Values(
        refused_case{"unknown_key", "a\n  speed=3\n", {}, "list:2: unknown key \"speed\""},
        refused_case{
            "indented_before_any_item", "# head\n  out=x/\na\n", {}, "list:2: an indented"},
        refused_case{"no_equals_sign", "a\n\tout\n", {}, "list:2: \"out\" is no key=value line"},
        refused_case{"empty_value", "a\n  origin=\n", {}, "list:2: origin= has no value"},
        refused_case{
            "header_refused", "a\n  out=a/\n  header=Bad Name: 1\n", {}, "list:3: header="},
        refused_case{"item_without_uri",
                     "a\n" + uri_line("ws://127.0.0.1:1/") + "b\n",
                     {},
                     "list:3: b has no URI",
                     "-u"},
        refused_case{"item_without_origin", "a\n", {}, "list:1: a has no Origin", "-g"},
        refused_case{"empty_list", "# nothing\n\n   \n", {}, "the list holds no item"},
        refused_case{"two_items_one_path",
                     "a\n  out=same.mp4\nb\n  out=same.mp4\n",
                     {},
                     "a (list:1) and b (list:3) would both be saved as "},
        refused_case{"same_item_of_two_servers",
                     "a\na\n" + uri_line("ws://127.0.0.1:1/"),
                     {},
                     "a (list:1) and a (list:2) would both be saved as "},
        refused_case{"standard_output_with_two_items", "a\nb\n", {"-o", "-"}, "-o - "},
        refused_case{"output_file_with_two_items",
                     "a\nb\n",
                     {"-o", "file.mp4"},
                     "-o file.mp4: with 2 items, -o names a directory"},
        refused_case{"one_checksum_for_two_items",
                     "a\nb\n",
                     {"--checksum", "md5=" + std::string(32, '0')},
                     "--checksum md5=...: it is the digest of one item, not of 2"},
        refused_case{"shard_out_of_range", "a\n", {"--shard", "2/2"}, "--shard 2/2: give K/N"},
        refused_case{"shard_not_numbers", "a\n", {"--shard", "x"}, "--shard x: give K/N"},
        // Opening a FIFO would wait for a writer; a device is only looked at, never written.
        refused_case{"archive_fifo",
                     "a\nb\n",
                     {"--download-archive", "fifo"},
                     "--download-archive fifo: a FIFO is no archive: give a regular file"},
        refused_case{"archive_device",
                     "a\nb\n",
                     {"--download-archive", "/dev/null"},
                     "--download-archive /dev/null: a character device is no archive"},
        refused_case{"archive_directory",
                     "a\n",
                     {"--download-archive", ".", "-m", "b"},
                     "--download-archive .: a directory is no archive"}),
    case_name());

TEST(item_list, missing_file_is_a_command_line_error) {
    temp_dir dir;
    const run_result result =
        run_wsd(dir.path(), {"-u", "ws://127.0.0.1:1/", "-g", origin, "-i", "absent"});

    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, "wsd: error: cannot read absent: No such file or directory\n");
}

// The list's own keys for one item, -m items before the list's, a duplicate once, a shard.
TEST(item_list, per_item_keys_and_duplicates) {
    scripted_server server{served()};
    scripted_server other{served()};
    temp_dir dir;
    std::filesystem::create_directory(dir / "sub");
    const std::string list = "# catalogue\n"
                             "b\n" +
                             uri_line(other.uri("/other")) +
                             "  origin=https://other.example\n"
                             "  header=X-Item: b\r\n"
                             "  out=sub/\n"
                             "\n"
                             "c\n"
                             "b\n" +
                             uri_line(other.uri("/other")) + "  out=sub/\n";

    const run_result result =
        run_wsd(dir.path(), list_args(server, dir, list, {"-m", "a", "-H", "X-Run: 1"}));

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, saved_report("a") + report_head(reply, "4", "2", "b") +
                              progress_lines({0, 2}, 4) + "4/4\nsaved as sub/b.mp4\n" +
                              saved_report("c"));
    EXPECT_EQ(result.err, "wsd: b is listed twice (list:2 and list:9): downloaded once\n"
                          "wsd: 3 items: 3 saved, 0 skipped, 0 failed\n");
    EXPECT_EQ(file_bytes(dir / "sub" / "b.mp4"), "abcd");
    const auto& elsewhere = other.finish();
    ASSERT_EQ(elsewhere.size(), 1u);
    EXPECT_EQ(elsewhere[0].target, "/other");
    EXPECT_EQ(elsewhere[0].header_values("Origin"),
              std::vector<std::string>{"https://other.example"});
    EXPECT_EQ(elsewhere[0].header_values("X-Item"), std::vector<std::string>{"b"});
    EXPECT_EQ(elsewhere[0].header_values("X-Run"), std::vector<std::string>{"1"});
    EXPECT_EQ(server.finish().size(), 2u);
}

TEST(item_list, shard_takes_every_nth_item) {
    scripted_server server{served()};
    temp_dir dir;

    const run_result result = run_wsd(
        dir.path(), list_args(server, dir, "i0\n#\ni1\ni2\n\ni3\ni4\n", {"--shard", "1/2"}));

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, saved_report("i1") + saved_report("i3"));
    EXPECT_EQ(file_bytes(dir / "i1.mp4"), "abcd");
    EXPECT_EQ(file_bytes(dir / "i3.mp4"), "abcd");
    EXPECT_FALSE(file_bytes(dir / "i0.mp4") || file_bytes(dir / "i2.mp4") ||
                 file_bytes(dir / "i4.mp4"));
}

// A share that no item falls to says so; in JSON its summary says so too.
TEST(item_list, empty_shard_says_so) {
    scripted_server server{served()};
    temp_dir dir;
    const std::vector<std::string> args = list_args(server, dir, "i0\n", {"--shard", "1/2"});
    const std::string note = "wsd: shard 1/2 holds no item of the list\n";

    const run_result plain = run_wsd(dir.path(), args);
    const run_result json = run_wsd(dir.path(), with(args, {"--json"}));

    EXPECT_EQ(plain.exit_status, 0);
    EXPECT_EQ(plain.out, "");
    EXPECT_EQ(plain.err, note);
    EXPECT_EQ(json.exit_status, 0);
    EXPECT_EQ(nlohmann::json::parse(json.out),
              nlohmann::json::parse(R"({"items":0,"saved":0,"skipped":0,"failed":0,"status":0})"));
    EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1) << json.out;
    EXPECT_EQ(json.err, note);
    EXPECT_TRUE(server.finish().empty());
}

// The status is the first failed item's in list order, however the items end in time: a slow
// failure (a timeout) before a fast one (nothing listening) gives the slow one's.
struct status_case {
    std::string name;
    std::vector<std::string> order; // "ok", "slow" (6 after a second), "refused" (3)
    std::string jobs;
    int exit_status;
    std::string summary;
};

class first_failure : public testing::TestWithParam<status_case> {};

TEST_P(first_failure, gives_the_status) {
    const status_case& c = GetParam();
    scripted_server good{served()};
    scripted_server stalled{{.replies = {{text(reply)}, {stall()}}}};
    temp_dir dir;
    std::string list;
    for (std::size_t i = 0; i < c.order.size(); ++i) {
        list += c.order[i] + std::to_string(i) + "\n";
        if (c.order[i] == "slow")
            list += uri_line(stalled.uri());
        if (c.order[i] == "refused")
            list += uri_line("ws://127.0.0.1:" + std::to_string(unused_port()) + "/");
    }

    const run_result result =
        run_wsd(dir.path(), list_args(good, dir, list, {"-j", c.jobs, "--timeout", "1"}));

    EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
    EXPECT_TRUE(result.err.ends_with("wsd: " + c.summary + "\n")) << result.err;
    for (std::size_t i = 0; i < c.order.size(); ++i)
        EXPECT_EQ(file_bytes(dir / (c.order[i] + std::to_string(i) + ".mp4")).has_value(),
                  c.order[i] == "ok");
}

INSTANTIATE_TEST_SUITE_P(
    , first_failure,
    testing::Values(status_case{"first_j1",
                                {"slow", "ok", "ok", "refused"},
                                "1",
                                6,
                                "4 items: 2 saved, 0 skipped, 2 failed (slow0: status 6)"},
                    status_case{"first_j4",
                                {"slow", "ok", "ok", "refused"},
                                "4",
                                6,
                                "4 items: 2 saved, 0 skipped, 2 failed (slow0: status 6)"},
                    status_case{"last_j1",
                                {"ok", "ok", "refused"},
                                "1",
                                3,
                                "3 items: 2 saved, 0 skipped, 1 failed (refused2: status 3)"},
                    status_case{"last_j4",
                                {"ok", "ok", "refused"},
                                "4",
                                3,
                                "3 items: 2 saved, 0 skipped, 1 failed (refused2: status 3)"},
                    status_case{
                        "none", {"ok", "ok"}, "4", 0, "2 items: 2 saved, 0 skipped, 0 failed"}),
    case_name());

TEST(fail_fast, starts_no_item_after_the_first_failure) {
    scripted_server server{served()};
    temp_dir dir;
    const std::string refused = uri_line("ws://127.0.0.1:" + std::to_string(unused_port()) + "/");

    const run_result result =
        run_wsd(dir.path(), list_args(server, dir, "a\nb\n" + refused + "c\n", {"--fail-fast"}));

    EXPECT_EQ(result.exit_status, 3);
    EXPECT_EQ(result.out, saved_report("a"));
    EXPECT_TRUE(result.err.ends_with(
        "wsd: 3 items: 1 saved, 0 skipped, 1 failed (b: status 3), 1 not started\n"))
        << result.err;
    EXPECT_EQ(server.finish().size(), 1u);
}

// The failure comes while another item waits for its answer: that one is stopped as SIGINT would
// stop it, its partial file kept for the next -c run.
TEST(fail_fast, stops_the_running_items_keeping_partial_files) {
    scripted_server slow{stalls_at_offset_5()};
    scripted_server broken{broken_slowly()};
    temp_dir dir;

    const run_result result =
        run_wsd(dir.path(), list_args(slow, dir, "a\nb\n" + uri_line(broken.uri()),
                                      {"-j", "2", "--fail-fast", "-c"}));

    EXPECT_EQ(result.exit_status, 4) << result.err;
    EXPECT_THAT(result.err,
                HasSubstr("wsd: error: a: stopped after another item failed at offset 5 "
                          "of 15; a.mp4.part is kept"));
    EXPECT_TRUE(result.err.ends_with("wsd: 2 items: 0 saved, 0 skipped, 1 failed (b: status 4), "
                                     "1 stopped (--fail-fast)\n"))
        << result.err;
    EXPECT_EQ(file_bytes(dir / "a.mp4.part").value_or("").substr(0, 5), "abcde");
    EXPECT_TRUE(file_bytes(dir / "a.mp4.part.state").has_value());
}

// In JSON the stopped item has its object, and the summary counts it.
TEST(fail_fast, json_objects_of_the_stopped_items) {
    scripted_server slow{stalls_at_offset_5()};
    scripted_server broken{broken_slowly()};
    temp_dir dir;

    const run_result result =
        run_wsd(dir.path(), list_args(slow, dir, "a\nb\n" + uri_line(broken.uri()) + "c\n",
                                      {"-j", "2", "--fail-fast", "-c", "--json"}));

    EXPECT_EQ(result.exit_status, 4) << result.err;
    const auto [items, summary] = parse_json_lines(result.out);
    ASSERT_EQ(items.size(), 2u) << result.out;
    nlohmann::json a = items.at("a");
    EXPECT_EQ(a["status"], 4);
    EXPECT_EQ(a["stopped"], true);
    EXPECT_EQ(a["partial"], "a.mp4.part");
    EXPECT_THAT(
        a["error"].get<std::string>(),
        HasSubstr("stopped after another item failed at offset 5 of 15; a.mp4.part is kept"));
    EXPECT_EQ(items.at("b")["status"], 4);
    EXPECT_FALSE(items.at("b").contains("stopped"));
    EXPECT_EQ(summary, nlohmann::json::parse(R"({"items":3,"saved":0,"skipped":0,"failed":1,
                                                 "stopped":1,"not_started":1,"status":4})"));
}

class signals : public testing::TestWithParam<int> {};

TEST_P(signals, end_every_item_keeping_each_partial_file) {
    const int signal = GetParam();
    const std::string name = "SIG" + std::string(sigabbrev_np(signal));
    scripted_server server{stalls_at_offset_5()};
    temp_dir dir;
    wsd_run run(dir.path(), list_args(server, dir, "a\nb\nc\n", {"-j", "2", "-c"}));
    ASSERT_TRUE(server.await_messages(6, 10s)) << "the two items never asked for offset 5";
    run.signal(signal);
    const run_result result = run.finish();

    EXPECT_EQ(result.exit_status, 128 + signal);
    for (const std::string item : {"a", "b"}) {
        EXPECT_THAT(result.err, HasSubstr("wsd: error: " + item + ": interrupted by " + name +
                                          " at offset 5 of 15; " + item + ".mp4.part is kept"));
        EXPECT_EQ(file_bytes(dir / (item + ".mp4.part")).value_or("").substr(0, 5), "abcde");
        EXPECT_TRUE(file_bytes(dir / (item + ".mp4.part.state")).has_value());
    }
    EXPECT_TRUE(result.err.ends_with("wsd: 3 items: 0 saved, 0 skipped, 0 failed, 2 stopped, 1 "
                                     "not started (interrupted by " +
                                     name + ")\n"))
        << result.err;
    EXPECT_FALSE(file_bytes(dir / "c.mp4.part").has_value());
}

INSTANTIATE_TEST_SUITE_P(, signals, testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

struct json_stop_case {
    std::string name;
    int signal;
    std::string jobs;
    bool resume;
    // The items running when the signal comes, and those not started.
    std::vector<std::string> stopped;
    std::size_t not_started;
};

class signals_in_json : public testing::TestWithParam<json_stop_case> {};

// Each stopped item has its object (with -c naming the partial file kept), and the summary counts
// the stopped and the not started.
TEST_P(signals_in_json, give_an_object_per_stopped_item_and_the_counts) {
    const json_stop_case& c = GetParam();
    const std::string name = "SIG" + std::string(sigabbrev_np(c.signal));
    scripted_server server{stalls_at_offset_5()};
    temp_dir dir;
    std::vector<std::string> more = {"-j", c.jobs, "--json"};
    if (c.resume)
        more.push_back("-c");
    wsd_run run(dir.path(), list_args(server, dir, "a\nb\nc\n", more));
    ASSERT_TRUE(server.await_messages(3 * c.stopped.size(), 10s))
        << "the items never asked for offset 5";
    run.signal(c.signal);
    const run_result result = run.finish();

    EXPECT_EQ(result.exit_status, 128 + c.signal);
    const auto [items, summary] = parse_json_lines(result.out);
    EXPECT_EQ(items.size(), c.stopped.size()) << result.out;
    for (const std::string& item : c.stopped) {
        nlohmann::json object = items.count(item) ? items.at(item) : nlohmann::json::object();
        EXPECT_EQ(object["status"], 128 + c.signal) << object;
        EXPECT_EQ(object["stopped"], true) << object;
        EXPECT_EQ(object["path"], item + ".mp4");
        EXPECT_EQ(object["total_size"], 15);
        const std::string error = object.value("error", "");
        if (c.resume) {
            EXPECT_EQ(object["partial"], item + ".mp4.part");
            EXPECT_EQ(error, "interrupted by " + name + " at offset 5 of 15; " + item +
                                 ".mp4.part is kept: run the same command again to continue");
            EXPECT_EQ(file_bytes(dir / (item + ".mp4.part")).value_or("").substr(0, 5), "abcde");
        } else {
            EXPECT_FALSE(object.contains("partial")) << object;
            EXPECT_EQ(error, "interrupted by " + name +
                                 "; nothing kept: -c keeps what arrived, for the same command to "
                                 "continue");
        }
        EXPECT_THAT(result.err, HasSubstr("wsd: error: " + item + ": " + error + "\n"));
    }
    nlohmann::json counts = {{"items", 3},
                             {"saved", 0},
                             {"skipped", 0},
                             {"failed", 0},
                             {"stopped", c.stopped.size()},
                             {"not_started", c.not_started},
                             {"status", 128 + c.signal}};
    EXPECT_EQ(summary, counts) << result.out;
}

INSTANTIATE_TEST_SUITE_P(
    , signals_in_json,
    testing::Values(
        json_stop_case{"sigint_keeping_partial_files", SIGINT, "2", true, {"a", "b"}, 1},
        json_stop_case{"sigterm_keeping_partial_files", SIGTERM, "2", true, {"a", "b"}, 1},
        json_stop_case{"sigint_without_c", SIGINT, "2", false, {"a", "b"}, 1},
        json_stop_case{"sigint_one_at_a_time", SIGINT, "1", true, {"a"}, 2}),
    case_name());

// One item's lines stay together: the fast item's report comes whole while the slow one is still
// receiving, then the slow one's whole.
TEST(reports, are_never_interleaved) {
    scripted_server fast{served()};
    scripted_server slow{served_slowly(300ms)};
    temp_dir dir;

    const run_result result = run_wsd(
        dir.path(), list_args(fast, dir, "slow\n" + uri_line(slow.uri()) + "fast\n", {"-j", "2"}));

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, saved_report("fast") + saved_report("slow"));
    EXPECT_EQ(result.err, "wsd: 2 items: 2 saved, 0 skipped, 0 failed\n");
}

// On a terminal the meter is a board: a line per running item and one for the run, erased before
// each finished item's report, which comes whole above it.
TEST(reports, meter_board_on_a_terminal) {
    scripted_server fast{served()};
    scripted_server slow{served_slowly(400ms)};
    temp_dir dir;

    const run_result result =
        run_wsd(dir.path(),
                list_args(fast, dir, "slow\n" + uri_line(slow.uri()) + "fast\n",
                          {"-j", "2", "--progress=meter"}),
                {.on_terminal = run_options::terminal::standard_output});

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("saved as fast.mp4\nreceived 4 B in "));
    EXPECT_THAT(result.out, HasSubstr("\nslow  0 B of 4 B  0.0%"));
    // The finished item counts with all its bytes, not those of its meter's last redraw.
    EXPECT_THAT(result.out, HasSubstr("1/2 items  4 B  "));
    EXPECT_THAT(result.out, Not(HasSubstr("1/2 items  0 B  ")));
    // The board is erased, line by line, before the slow item's report.
    EXPECT_THAT(result.out,
                HasSubstr("\r\x1b[K\x1b[A\x1b[K" + report_head(reply, "4", "2", "slow")));
    EXPECT_THAT(result.out, HasSubstr(report_head(reply, "4", "2", "fast")));
    EXPECT_TRUE(result.out.find("4/4\nsaved as slow.mp4\nreceived 4 B in ") != std::string::npos)
        << result.out;
}

TEST(reports, json_lines_parse_back) {
    scripted_server server{served()};
    const std::string refused = "ws://127.0.0.1:" + std::to_string(unused_port()) + "/";
    temp_dir dir;
    const std::string with_password =
        "ws://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/";

    const run_result result = run_wsd(
        dir.path(),
        list_args(server, dir, "a\n  uri=" + with_password + "\nb\n" + uri_line(refused) + "c\n",
                  {"-j", "2", "--json"}));

    EXPECT_EQ(result.exit_status, 3);
    auto [items, last] = parse_json_lines(result.out);
    ASSERT_EQ(items.size(), 3u) << result.out;
    EXPECT_EQ(items["a"]["uri"], "ws://127.0.0.1:" + std::to_string(server.port()) + "/");
    EXPECT_EQ(items["a"]["status"], 0);
    EXPECT_EQ(items["a"]["path"], "a.mp4");
    EXPECT_EQ(items["b"]["uri"], refused);
    EXPECT_EQ(items["b"]["status"], 3);
    EXPECT_EQ(items["c"]["bytes"], 4);
    EXPECT_EQ(last,
              nlohmann::json::parse(R"({"items":3,"saved":2,"skipped":0,"failed":1,"status":3})"));
}

// A name that is no UTF-8 shows with U+FFFD in "path", and byte for byte in "path_hex"; a name
// that is UTF-8 has no "path_hex".
TEST(reports, json_names_a_file_that_is_no_utf8_by_its_bytes) {
    scripted_server server{served()};
    temp_dir dir;

    const run_result result =
        run_wsd(dir.path(), with(download_args(server, "n\xffx"), {"-m", "\xc3\xa9", "--json"}));

    EXPECT_EQ(result.exit_status, 0) << result.err;
    auto [items, summary] = parse_json_lines(result.out);
    ASSERT_EQ(items.size(), 2u) << result.out;
    nlohmann::json odd = items.at("n\xef\xbf\xbdx");
    EXPECT_EQ(odd["path"], "n\xef\xbf\xbdx.mp4");
    EXPECT_EQ(odd["path_hex"], "6eff782e6d7034");
    EXPECT_EQ(file_bytes(dir / "n\xffx.mp4"), "abcd");
    EXPECT_EQ(items["\xc3\xa9"]["path"], "\xc3\xa9.mp4");
    EXPECT_FALSE(items.at("\xc3\xa9").contains("path_hex"));
    EXPECT_EQ(summary["saved"], 2);
}

std::string key_of(const scripted_server& server, const std::string& item) {
    return server.uri() + " " + item + "\n";
}

std::string key_without_break(const scripted_server& server, const std::string& item) {
    return server.uri() + " " + item;
}

struct archive_case {
    std::string name;
    // What the archive holds before the run, given the server's URI; nothing: no file.
    std::function<std::optional<std::string>(const scripted_server&)> before;
    // Of the items a and b, those skipped.
    std::set<std::string> skipped;
    // What it holds after.
    std::function<std::string(const scripted_server&)> after;
};

class archive_lines : public testing::TestWithParam<archive_case> {};

// The archive skips what it holds on lines of their own, gains each item saved, drops a torn
// last line, and a second run finds everything.
TEST_P(archive_lines, skip_and_append) {
    const archive_case& c = GetParam();
    scripted_server server{served()};
    temp_dir dir;
    if (const auto before = c.before(server))
        write_file(dir / "archive", *before);

    const run_result result =
        run_wsd(dir.path(), list_args(server, dir, "a\nb\n", {"--download-archive", "archive"}));

    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::string out;
    std::string err;
    for (const std::string item : {"a", "b"}) {
        if (c.skipped.contains(item))
            err += "wsd: " + item + " is in archive, not downloaded again\n";
        else
            out += saved_report(item);
        EXPECT_EQ(file_bytes(dir / (item + ".mp4")).has_value(), !c.skipped.contains(item));
    }
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.err, err + "wsd: 2 items: " + std::to_string(2 - c.skipped.size()) +
                              " saved, " + std::to_string(c.skipped.size()) +
                              " skipped, 0 failed\n");
    EXPECT_EQ(file_bytes(dir / "archive"), c.after(server));

    const run_result again =
        run_wsd(dir.path(), list_args(server, dir, "a\nb\n", {"--download-archive", "archive"}));
    EXPECT_EQ(again.exit_status, 0);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(file_bytes(dir / "archive"), c.after(server));
    EXPECT_EQ(server.finish().size(), 2 - c.skipped.size());
}

// Lines that hold no key of the run: as long as the archive's pieces are read.
const std::string filler = std::string(70000, 'x') + "\n";

INSTANTIATE_TEST_SUITE_P(
    , archive_lines,
    testing::Values(
        archive_case{"missing",
                     [](const auto&) { return std::nullopt; },
                     {},
                     [](const auto& s) { return key_of(s, "a") + key_of(s, "b"); }},
        // A crash while appending left the start of b's line.
        archive_case{"torn_last_line",
                     [](const auto& s) { return key_of(s, "a") + key_of(s, "b").substr(0, 10); },
                     {"a"},
                     [](const auto& s) { return key_of(s, "a") + key_of(s, "b"); }},
        archive_case{
            "crlf_lines",
            [](const auto& s) { return "# done\r\n" + key_without_break(s, "b") + "\r\n"; },
            {"b"},
            [](const auto& s) {
                return "# done\r\n" + key_without_break(s, "b") + "\r\n" + key_of(s, "a");
            }},
        // Not the key: with more after it or before it, two CRs, or torn.
        archive_case{"near_misses",
                     [](const auto& s) {
                         return key_without_break(s, "a") + " \n" + key_of(s, "ab") + " " +
                                key_of(s, "a") + key_without_break(s, "a") + "\r\r\n" +
                                key_without_break(s, "b");
                     },
                     {},
                     [](const auto& s) {
                         return key_without_break(s, "a") + " \n" + key_of(s, "ab") + " " +
                                key_of(s, "a") + key_without_break(s, "a") + "\r\r\n" +
                                key_of(s, "a") + key_of(s, "b");
                     }},
        // A key cut across two pieces of the read, after lines far longer than any key.
        archive_case{"keys_across_pieces",
                     [](const auto& s) {
                         return filler + std::string(65536 - filler.size() % 65536 - 5, 'y') +
                                "\n" + key_of(s, "a") + filler + key_without_break(s, "b") +
                                "\r\n" + filler;
                     },
                     {"a", "b"},
                     [](const auto& s) {
                         return filler + std::string(65536 - filler.size() % 65536 - 5, 'y') +
                                "\n" + key_of(s, "a") + filler + key_without_break(s, "b") +
                                "\r\n" + filler;
                     }}),
    case_name());

// A key that another run appends while this one runs is seen before the next item starts.
TEST(download_archive, sees_what_another_run_appends_meanwhile) {
    scripted_server slow{served_slowly(300ms)};
    scripted_server server{served()};
    temp_dir dir;

    wsd_run run(dir.path(), list_args(server, dir, "a\n" + uri_line(slow.uri()) + "b\n",
                                      {"--download-archive", "archive"}));
    ASSERT_TRUE(slow.await_messages(2, 10s)) << "a never asked for its bytes";
    write_file(dir / "archive", key_of(server, "b"));
    const run_result result = run.finish();

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "wsd: b is in archive, not downloaded again\n"
                          "wsd: 2 items: 1 saved, 1 skipped, 0 failed\n");
    EXPECT_EQ(file_bytes(dir / "archive"), key_of(server, "b") + key_of(slow, "a"));
    EXPECT_TRUE(server.finish().empty());
}

TEST(download_archive, two_runs_at_once_append_whole_lines) {
    scripted_server server{served()};
    temp_dir dir;
    write_file(dir / "one", "a0\na1\na2\na3\na4\na5\n");
    write_file(dir / "two", "b0\nb1\nb2\nb3\nb4\nb5\n");
    const auto args = [&](const std::string& list) {
        return std::vector<std::string>{
            "-u", server.uri(),         "-g",     origin, "-i", list, "-j",
            "3",  "--download-archive", "archive"};
    };

    wsd_run one(dir.path(), args("one"));
    wsd_run two(dir.path(), args("two"));
    EXPECT_EQ(one.finish().exit_status, 0);
    EXPECT_EQ(two.finish().exit_status, 0);

    std::istringstream lines(file_bytes(dir / "archive").value_or(""));
    std::set<std::string> keys;
    for (std::string line; std::getline(lines, line);)
        keys.insert(line + "\n");
    std::set<std::string> expected;
    for (const std::string prefix : {"a", "b"})
        for (int i = 0; i < 6; ++i)
            expected.insert(key_of(server, prefix + std::to_string(i)));
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(
        file_bytes(dir / "archive").value_or("").size(),
        std::accumulate(expected.begin(), expected.end(), std::size_t{0},
                        [](std::size_t sum, const std::string& key) { return sum + key.size(); }));
}

// Every item's connections share one TLS context: the second item resumes the first's session.
TEST(tls_sessions, the_second_item_resumes_the_first_ones_session) {
    scripted_server server{{.replies = {{text(reply)}, answer("ab"), answer("cd")}, .tls = true}};
    temp_dir trust;
    temp_dir dir;

    const run_result result =
        run_wsd(dir.path(), with(download_args(server, "a"), {"-m", "b", "-m", "c"}),
                trusting(server, trust.path()));

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, saved_report("a") + saved_report("b") + saved_report("c"));
    const auto& connections = server.finish();
    ASSERT_EQ(connections.size(), 3u);
    EXPECT_FALSE(connections[0].tls_resumed);
    EXPECT_TRUE(connections[1].tls_resumed);
    EXPECT_TRUE(connections[2].tls_resumed);
}

// The shared context trusts the system's certificates though the first item is plain ws://.
TEST(tls_sessions, a_wss_item_after_a_ws_one_is_verified) {
    scripted_server plain{{.replies = {{text(reply)}, answer("ab"), answer("cd")}}};
    scripted_server secure{{.replies = {{text(reply)}, answer("ab"), answer("cd")}, .tls = true}};
    temp_dir trust;
    temp_dir dir;

    const run_result result =
        run_wsd(dir.path(), list_args(plain, dir, "a\nb\n" + uri_line(secure.uri())),
                trusting(secure, trust.path()));

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(file_bytes(dir / "b.mp4"), "abcd");
}

} // namespace
