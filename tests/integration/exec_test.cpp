// --exec: the command run for each saved item, its words, {} and environment, how its failures,
// a timeout and a stop end the item, hooks one at a time, and targets it is refused for.
#include "support/case_names.hpp"
#include "support/download.hpp"

#include <csignal>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace wsd_test;
using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

using wsd_test::PrintTo;

// Appends to hooks.log, for each run, its arguments each in <>, then the item's variables.
const std::string hook_script =
    "#!/bin/sh\n"
    "{ for word in \"$@\"; do printf '<%s>' \"$word\"; done; echo\n"
    "  echo \"$WSD_FILE|$WSD_ITEM|$WSD_URI|$WSD_SIZE\"; } >> hooks.log\n";

void write_hook(const temp_dir& dir) {
    write_file(dir / "hook.sh", hook_script);
    std::filesystem::permissions(dir / "hook.sh", std::filesystem::perms::owner_all);
}

// -u, -g and each item's -m, then `more`.
std::vector<std::string> items_args(const std::string& uri, const std::vector<std::string>& items,
                                    const std::vector<std::string>& more) {
    std::vector<std::string> args = {"-u", uri, "-g", origin};
    for (const std::string& item : items)
        args.insert(args.end(), {"-m", item});
    return with(args, more);
}

struct exec_case {
    std::string name;
    std::vector<std::string> items;
    std::vector<std::string> more_args;
    int exit_status;
    // On standard error; nothing there when empty.
    std::string said;
    // What the hooks logged, "URI" standing for the server's URI; nothing logged when empty.
    std::string logged = "";
    // -u carries user information.
    bool user_information = false;
    // On standard output.
    std::string printed = "";
};

class exec_runs : public testing::TestWithParam<exec_case> {};

TEST_P(exec_runs, after_each_item_saved) {
    const exec_case& c = GetParam();
    scripted_server server{four_bytes()};
    temp_dir dir;
    write_hook(dir);
    std::string uri = server.uri();
    if (c.user_information)
        uri.insert(uri.find("//") + 2, "user:secret@");

    const run_result result = run_wsd(dir.path(), items_args(uri, c.items, c.more_args));

    EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
    EXPECT_THAT(result.err, HasSubstr(c.said));
    EXPECT_THAT(result.out, HasSubstr(c.printed));
    // A failed command leaves the file saved all the same.
    for (const std::string& item : c.items)
        EXPECT_EQ(file_bytes(dir / (item + ".mp4")), "abcd") << item;
    std::string logged = c.logged;
    for (std::size_t at = logged.find("URI"); at != std::string::npos; at = logged.find("URI"))
        logged.replace(at, 3, server.uri());
    EXPECT_EQ(file_bytes(dir / "hooks.log").value_or(""), logged);
    EXPECT_LT(result.elapsed, 10s);
}

INSTANTIATE_TEST_SUITE_P(
    , exec_runs,
    testing::Values(
        exec_case{"braces_inside_a_word_and_the_environment",
                  {"item"},
                  {"--exec", "./hook.sh pre{}post {}{} plain"},
                  0,
                  "",
                  "<preitem.mp4post><item.mp4item.mp4><plain>\nitem.mp4|item|URI|4\n"},
        exec_case{"uri_without_user_information",
                  {"item"},
                  {"--exec", "./hook.sh"},
                  0,
                  "",
                  "\nitem.mp4|item|URI|4\n",
                  true},
        exec_case{"quotes_and_backslashes_split_as_a_shell_does",
                  {"item"},
                  {"--exec", "./hook.sh 'a  {}' \"b \\\"\\$x\\\\ \\y\" c\\ d '' e\"f\"'g'"},
                  0,
                  "",
                  "<a  item.mp4><b \"$x\\ \\y><c d><><efg>\nitem.mp4|item|URI|4\n"},
        exec_case{"path_with_spaces_and_quotes",
                  {"it's a \"b\""},
                  {"--exec", "./hook.sh {}"},
                  0,
                  "",
                  "<it's a \"b\".mp4>\nit's a \"b\".mp4|it's a \"b\"|URI|4\n"},
        exec_case{"in_item_order_with_one_job",
                  {"a", "b"},
                  {"--exec", "./hook.sh {}"},
                  0,
                  "",
                  "<a.mp4>\na.mp4|a|URI|4\n<b.mp4>\nb.mp4|b|URI|4\n"},
        exec_case{"output_passed_to_standard_error",
                  {"item"},
                  {"--exec", "sh -c 'echo out {}; echo err >&2; printf no-line-end'"},
                  0,
                  "out item.mp4\nerr\nno-line-end"},
        exec_case{"exit_status",
                  {"item"},
                  {"--exec", "sh -c 'exit 3'"},
                  10,
                  "wsd: error: the --exec command failed: exit status 3; item.mp4 is kept\n"},
        exec_case{"killed_by_a_signal",
                  {"item"},
                  {"--exec", "sh -c 'kill -KILL $$'"},
                  10,
                  "wsd: error: the --exec command failed: killed by SIGKILL; item.mp4 is kept\n"},
        exec_case{"command_missing",
                  {"item"},
                  {"--exec", "./missing {}"},
                  10,
                  "wsd: error: the --exec command failed: cannot run ./missing: No such file or "
                  "directory; item.mp4 is kept\n"},
        exec_case{"hanging_past_the_timeout",
                  {"item"},
                  {"--exec", "sleep 30", "--exec-timeout", "0.2"},
                  10,
                  "wsd: error: the --exec command failed: timed out after 0.2 s; item.mp4 is "
                  "kept\n"},
        // SIGTERM is ignored by the whole group: SIGKILL ends it after the grace.
        exec_case{
            "ignoring_sigterm_past_the_timeout",
            {"item"},
            {"--exec", "sh -c 'trap \"\" TERM; sleep 30 & sleep 30'", "--exec-timeout", "100ms"},
            10,
            "timed out after 0.1 s"},
        exec_case{"status_10_in_the_json_object",
                  {"a", "b"},
                  {"--exec", "sh -c 'test {} = b.mp4'", "--json"},
                  10,
                  "wsd: error: a: the --exec command failed: exit status 1; a.mp4 is kept\n",
                  "",
                  false,
                  "\"status\":10"}),
    case_name{});

// The hooks of -j 2 both run, one after the other, whichever item ends first.
TEST(exec, two_jobs_run_every_hook) {
    scripted_server server{four_bytes()};
    temp_dir dir;
    write_hook(dir);
    // Each hook takes a lock that the other would find taken, were they run together.
    const std::string locked = "sh -c 'mkdir lock || exit 9; ./hook.sh {}; sleep 0.3; rmdir lock'";
    const run_result result =
        run_wsd(dir.path(), items_args(server.uri(), {"a", "b"}, {"-j", "2", "--exec", locked}));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    const std::string logged = file_bytes(dir / "hooks.log").value_or("");
    EXPECT_THAT(logged, HasSubstr("<a.mp4>\n"));
    EXPECT_THAT(logged, HasSubstr("<b.mp4>\n"));
}

struct refused_case {
    std::string name;
    std::vector<std::string> more_args;
    std::string said;
};

class exec_refused : public testing::TestWithParam<refused_case> {};

TEST_P(exec_refused, ends_with_2_before_connecting) {
    const refused_case& c = GetParam();
    scripted_server server{four_bytes()};
    temp_dir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);

    const run_result result = run_wsd(dir.path(), with(download_args(server), c.more_args));

    EXPECT_EQ(result.exit_status, 2) << result.err;
    EXPECT_THAT(result.err, HasSubstr("wsd: error: " + c.said));
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(server.finish().empty());
}

INSTANTIATE_TEST_SUITE_P(
    , exec_refused,
    testing::Values(
        refused_case{"standard_output",
                     {"--exec", "true", "-o", "-"},
                     "--exec cannot run on media written to standard output"},
        refused_case{
            "fifo", {"--exec", "true", "-o", "fifo"}, "--exec cannot run on fifo, which is no "},
        refused_case{"open_quote",
                     {"--exec", "echo 'a"},
                     "--exec: the single quote at character "
                     "6 is not closed"},
        refused_case{
            "open_double_quote", {"--exec", "echo \"a\\\""}, "--exec: the double quote at"},
        refused_case{"no_word", {"--exec", " \t"}, "--exec: no command given"},
        refused_case{"timeout_alone", {"--exec-timeout", "1"}, "--exec-timeout requires --exec"}),
    case_name{});

// A skipped item runs no hook.
TEST(exec, none_for_an_item_not_downloaded) {
    scripted_server server{four_bytes()};
    temp_dir dir;
    write_hook(dir);
    write_file(dir / "item.mp4", "before");
    const run_result result = run_wsd(
        dir.path(), with(download_args(server), {"--no-clobber", "--exec", "./hook.sh {}"}));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_FALSE(file_bytes(dir / "hooks.log"));
}

// SIGINT while the hook runs ends its process group at once, and the run by the signal.
TEST(exec, stopped_by_sigint_while_running) {
    scripted_server server{four_bytes()};
    temp_dir dir;
    wsd_run run(dir.path(),
                with(download_args(server), {"--exec", "sh -c 'echo $$ > pid; sleep 30'"}));
    std::optional<std::string> pid;
    for (int waited = 0; waited < 1000 && !(pid = file_bytes(dir / "pid")); ++waited)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(pid);
    std::this_thread::sleep_for(50ms);
    run.signal(SIGINT);
    const run_result result = run.finish();
    EXPECT_EQ(result.exit_status, 128 + SIGINT) << result.err;
    EXPECT_LT(result.elapsed, 10s);
    EXPECT_EQ(file_bytes(dir / "item.mp4"), "abcd");
    // The hook's shell is gone, reaped.
    EXPECT_NE(::kill(std::stoi(*pid), 0), 0);
}

// --fail-fast ends the hook of an item saved while another fails, and that item stops.
TEST(exec, ended_by_fail_fast) {
    scripted_server saved{four_bytes()};
    // The size reply comes a byte at a time, and does not parse: 4.
    scripted_server broken{{.replies = {{trickle(frame_bytes("bad", 1), 200ms), stall()}}}};
    temp_dir dir;
    write_file(dir / "list", "a\n  uri=" + broken.uri() + "\nb\n");
    const run_result result =
        run_wsd(dir.path(), {"-u", saved.uri(), "-g", origin, "-i", "list", "-j", "2",
                             "--fail-fast", "--json", "--exec", "sh -c 'echo $$ > pid; sleep 30'"});
    EXPECT_EQ(result.exit_status, 4) << result.err;
    EXPECT_LT(result.elapsed, 10s);
    EXPECT_THAT(result.out,
                HasSubstr("\"item\":\"b\",\"uri\":\"" + saved.uri() + "\",\"status\":4,"));
    EXPECT_THAT(result.out, HasSubstr("\"stopped\":true"));
    EXPECT_EQ(file_bytes(dir / "b.mp4"), "abcd");
    const std::optional<std::string> pid = file_bytes(dir / "pid");
    ASSERT_TRUE(pid);
    EXPECT_NE(::kill(std::stoi(*pid), 0), 0);
}

} // namespace
