// --save-session: what a run left undone, listed for another run to do; and lists read as they
// come from a FIFO, each item starting once its lines are complete.
#include "support/case_names.hpp"
#include "support/download.hpp"
#include "support/range_server.hpp"

#include "peer/segment_peer.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace wsd_test;
using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

using wsd_test::PrintTo;

// The first line of a session file named "session" that lists an item.
const std::string session_head = "# what wsd left undone: wsd -i session does the rest\n";

// Far longer than a stop takes.
constexpr auto stop_bound = 5s;

const std::string reply = wsd_peer::size_reply(4, 2);

// Four bytes in two answers, on every connection.
script served() {
    return {.replies = {{text(reply)}, answer("ab"), answer("cd")}};
}

std::string saved_report(const std::string& item) {
    return report_head(reply, "4", "2", item) + progress_lines({0, 2}, 4) + saved_lines(4, 4, item);
}

std::string refused_uri() {
    return "ws://127.0.0.1:" + std::to_string(unused_port()) + "/";
}

// The permission bits of `file`.
mode_t mode_of(const std::filesystem::path& file) {
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
    return status.st_mode & 07777;
}

struct session_case {
    std::string name;
    // The list, given the URI of a server that refuses connections; empty: none.
    std::function<std::string(const std::string&)> list;
    std::vector<std::string> more_args;
    int exit_status;
    // What the session file holds, given the same URI.
    std::function<std::string(const std::string&)> session;
    // -u is the server that refuses connections.
    bool refused_server = false;
};

class session_file : public testing::TestWithParam<session_case> {};

// The file lists exactly the items that failed or were not started, each with its own key lines,
// made 0600 over an earlier file of another mode.
TEST_P(session_file, lists_what_is_left_with_its_keys) {
    const session_case& c = GetParam();
    scripted_server server{served()};
    temp_dir dir;
    std::filesystem::create_directory(dir / "sub");
    write_file(dir / "session", "an earlier session\n");
    ::chmod((dir / "session").c_str(), 0644);
    const std::string refused = refused_uri();
    std::vector<std::string> args = {
        "-u", c.refused_server ? refused : server.uri(), "-g", origin, "--save-session", "session"};
    if (c.list)
        write_file(dir / "list", c.list(refused));
    if (c.list)
        args = with(args, {"-i", "list"});

    const run_result result = run_wsd(dir.path(), with(args, c.more_args));

    EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
    EXPECT_EQ(file_bytes(dir / "session"), c.session(refused));
    EXPECT_EQ(mode_of(dir / "session"), 0600u);
}

std::string keyed_item(const std::string& refused) {
    return "b\n  uri=" + refused +
           "\n  origin=https://other.example\n  out=sub/\n  header=X-Item: b\n  header=X-More: "
           "2\n";
}

INSTANTIATE_TEST_SUITE_P(
    , session_file,
    testing::Values(
        session_case{"the_failed_item_with_its_keys",
                     [](const std::string& refused) { return "a\n" + keyed_item(refused) + "c\n"; },
                     {"-j", "2"},
                     3,
                     [](const std::string& refused) { return session_head + keyed_item(refused); }},
        session_case{"none_when_all_were_saved",
                     [](const std::string&) { return "a\nb\n"; },
                     {},
                     0,
                     [](const std::string&) { return ""; }},
        session_case{"one_item_failed",
                     {},
                     {"-m", "a"},
                     3,
                     [](const std::string&) { return session_head + "a\n"; },
                     true},
        session_case{"one_item_saved", {}, {"-m", "a"}, 0, [](const std::string&) { return ""; }},
        // The -m items come before the list's, as a line of their own.
        session_case{"fail_fast_leaves_the_rest_not_started",
                     [](const std::string& refused) {
                         return "a\nb\n  uri=" + refused + "\nc\n  out=sub/\n";
                     },
                     {"--fail-fast", "-m", "m"},
                     3,
                     [](const std::string& refused) {
                         return session_head + "b\n  uri=" + refused + "\nc\n  out=sub/\n";
                     }},
        session_case{"the_share_of_shard_only",
                     [](const std::string& refused) {
                         return "i0\n  uri=" + refused + "\ni1\n  uri=" + refused + "\ni2\ni3\n";
                     },
                     {"--shard", "1/2"},
                     3,
                     [](const std::string& refused) {
                         return session_head + "i1\n  uri=" + refused + "\n";
                     }}),
    case_name());

// A file that cannot be written is said, and makes a status of 0 into 7; a failure's status
// stays.
TEST(save_session, that_cannot_be_written_is_told) {
    scripted_server server{served()};
    temp_dir dir;
    const std::vector<std::string> args = {"-g", origin, "--save-session", "missing/session"};

    const run_result saved = run_wsd(dir.path(), with(args, {"-m", "a", "-u", server.uri()}));
    const run_result failed =
        run_wsd(dir.path(), with(args, {"-m", "b", "-u", "ws://127.0.0.1:1/"}));

    EXPECT_EQ(saved.exit_status, 7);
    EXPECT_EQ(saved.err, "wsd: error: cannot create missing/session: No such file or directory\n");
    EXPECT_EQ(file_bytes(dir / "a.mp4"), "abcd");
    EXPECT_EQ(failed.exit_status, 3);
    EXPECT_THAT(failed.err, HasSubstr("wsd: error: cannot create missing/session: "));
}

// An identifier of -m that a list could not read back is refused before connecting.
TEST(save_session, refuses_an_identifier_that_no_list_holds) {
    temp_dir dir;
    for (const std::string identifier : {" a", "#a", "a\nb"}) {
        const run_result result =
            run_wsd(dir.path(), {"-u", "ws://127.0.0.1:1/", "-g", origin, "-m", identifier,
                                 "--save-session", "session"});

        EXPECT_EQ(result.exit_status, 2) << identifier;
        expect_one_diagnostic(result.err);
        EXPECT_THAT(result.err, HasSubstr("--save-session session: the item \""));
        EXPECT_FALSE(file_bytes(dir / "session").has_value());
    }
}

// SIGINT with -j 2 under -c: the two running items are stopped and the third not started; all
// three are listed, and -i of the file continues them and downloads the third, byte for byte,
// leaving a session of none.
TEST(save_session, after_sigint_the_file_does_the_rest) {
    std::atomic<bool> slow = true;
    range_server server({.media = patterned(20000), .delay = [&slow](std::int64_t) {
                             return slow ? std::chrono::milliseconds(300) : 0ms;
                         }});
    temp_dir dir;
    std::filesystem::create_directory(dir / "sub");
    write_file(dir / "list", "a\nb\nc\n  out=sub/\n");
    const std::vector<std::string> options = {"-u", server.uri(),     "-g",     origin, "-j", "2",
                                              "-c", "--save-session", "session"};
    {
        wsd_run run(dir.path(), with(options, {"-i", "list"}));
        for (int waited = 0; waited < 1000 && server.requests().size() < 2; ++waited)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(server.requests().size(), 2u) << "a and b never connected";
        run.signal(SIGINT);
        const run_result result = run.finish();

        EXPECT_EQ(result.exit_status, 128 + SIGINT) << result.err;
        EXPECT_THAT(result.err, HasSubstr(", 2 stopped, 1 not started (interrupted by SIGINT)"));
        EXPECT_EQ(file_bytes(dir / "session"), session_head + "a\nb\nc\n  out=sub/\n");
        EXPECT_EQ(mode_of(dir / "session"), 0600u);
    }
    slow = false;

    const run_result rest = run_wsd(dir.path(), with(options, {"-i", "session"}));

    EXPECT_EQ(rest.exit_status, 0) << rest.err;
    EXPECT_EQ(file_bytes(dir / "a.mp4"), server.expected_file());
    EXPECT_EQ(file_bytes(dir / "b.mp4"), server.expected_file());
    EXPECT_EQ(file_bytes(dir / "sub" / "c.mp4"), server.expected_file());
    EXPECT_FALSE(file_bytes(dir / "a.mp4.part").has_value());
    EXPECT_EQ(file_bytes(dir / "session"), "");
}

// The writing end of a FIFO in the test's directory, opened once wsd reads it (10 s at most).
class fifo_writer {
  public:
    explicit fifo_writer(const std::filesystem::path& fifo) {
        for (int tried = 0; tried < 1000 && fd_ < 0; ++tried) {
            fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd_ < 0 && errno == ENXIO)
                std::this_thread::sleep_for(10ms);
        }
        EXPECT_GE(fd_, 0) << "wsd never opened " << fifo;
    }
    ~fifo_writer() { close(); }
    fifo_writer(const fifo_writer&) = delete;
    fifo_writer& operator=(const fifo_writer&) = delete;

    void write(const std::string& lines) const {
        ASSERT_EQ(::write(fd_, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    }
    // The end of the list.
    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

// Waits (10 s at most) until `file` exists.
bool await_file(const std::filesystem::path& file) {
    for (int waited = 0; waited < 1000 && !std::filesystem::exists(file); ++waited)
        std::this_thread::sleep_for(10ms);
    return std::filesystem::exists(file);
}

class streamed_list : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0); }

    std::vector<std::string> args(const std::vector<std::string>& more = {}) const {
        return with({"-u", server.uri(), "-g", origin, "-i", "fifo"}, more);
    }

    scripted_server server{served()};
    temp_dir dir;
};

// The first item is saved while the list is still being written: its lines end at the next
// item's line.
TEST_F(streamed_list, starts_each_item_once_its_lines_are_complete) {
    wsd_run run(dir.path(), args());
    fifo_writer list(dir / "fifo");
    list.write("a\n");
    list.write("b\n");
    ASSERT_TRUE(await_file(dir / "a.mp4")) << "a was not saved before the list ended";
    EXPECT_FALSE(std::filesystem::exists(dir / "b.mp4"));
    list.write("  out=sub/\n");
    std::filesystem::create_directory(dir / "sub");
    list.write("c\n");
    ASSERT_TRUE(await_file(dir / "sub" / "b.mp4"));
    list.close();
    const run_result result = run.finish();

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, saved_report("a") + report_head(reply, "4", "2", "b") +
                              progress_lines({0, 2}, 4) + "4/4\nsaved as sub/b.mp4\n" +
                              saved_report("c"));
    EXPECT_EQ(result.err, "wsd: 3 items: 3 saved, 0 skipped, 0 failed\n");
    EXPECT_EQ(file_bytes(dir / "c.mp4"), "abcd");
}

// A bad line, an item onto a path that one before it takes, and one that the list cannot hold
// fail in their place with 2; the others are saved, with -j 2 too, and the status is the first
// failure's in list order. None of them is listed for another run.
TEST_F(streamed_list, fails_only_the_bad_items_in_their_place) {
    wsd_run run(dir.path(), args({"-j", "2", "--save-session", "session"}));
    fifo_writer list(dir / "fifo");
    list.write("a\nb\n  speed=3\n  out=ignored/\nc\n  out=a.mp4\nbad\x01name\nd\n");
    list.close();
    const run_result result = run.finish();

    EXPECT_EQ(result.exit_status, 2) << result.err;
    EXPECT_THAT(result.err, HasSubstr("wsd: error: b: fifo:3: unknown key \"speed\" (uri, origin, "
                                      "out, header or checksum)\n"));
    EXPECT_THAT(result.err,
                HasSubstr("wsd: error: c: a (fifo:1) and c (fifo:5) would both be saved as "));
    EXPECT_THAT(
        result.err,
        HasSubstr("wsd: error: bad\\x01name: fifo:7: the identifier \"bad\\x01name\" holds "));
    EXPECT_THAT(result.err, HasSubstr("wsd: the items whose lines were refused are not listed in "
                                      "session\n"));
    EXPECT_TRUE(result.err.ends_with("wsd: 5 items: 2 saved, 0 skipped, 3 failed (b: status 2)\n"))
        << result.err;
    EXPECT_EQ(file_bytes(dir / "a.mp4"), "abcd");
    EXPECT_EQ(file_bytes(dir / "d.mp4"), "abcd");
    EXPECT_EQ(file_bytes(dir / "session"), "");
    EXPECT_EQ(server.finish().size(), 2u);
}

// SIGINT while wsd waits for the list's next lines ends the run at once; the item whose lines
// may go on is not listed.
TEST_F(streamed_list, a_signal_ends_the_wait_for_more_lines) {
    wsd_run run(dir.path(), args({"-j", "2", "--save-session", "session"}));
    fifo_writer list(dir / "fifo");
    list.write("a\nb\n");
    ASSERT_TRUE(await_file(dir / "a.mp4"));
    const auto signalled = std::chrono::steady_clock::now();
    run.signal(SIGINT);
    const run_result result = run.finish();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - signalled;
    std::printf("waiting for the list, stopped by SIGINT in %.3f s\n", took.count());

    EXPECT_EQ(result.exit_status, 128 + SIGINT) << result.err;
    EXPECT_LT(took, stop_bound);
    EXPECT_EQ(result.out, saved_report("a"));
    EXPECT_EQ(result.err, "wsd: the items of fifo not read whole yet are not listed in session\n"
                          "wsd: 1 item: 1 saved, 0 skipped, 0 failed (interrupted by SIGINT)\n");
    EXPECT_EQ(file_bytes(dir / "session"), "");
}

} // namespace
