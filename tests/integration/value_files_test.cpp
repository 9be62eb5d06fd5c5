// Secrets kept off the command line: -H @FILE and header=@FILE lines as -H takes them, with
// file and line named in refusals that never show a value, and --cookie-file's cookies for the
// URI's host, path and scheme in one Cookie line; files that are no regular file refused without
// a hang, world-readable ones warned of, and all of it redacted in -v.
#include "support/case_names.hpp"
#include "support/download.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace wsd_test;
using testing::HasSubstr;
using testing::Not;

namespace {

using wsd_test::PrintTo;

namespace fs = std::filesystem;

script whole_file(bool tls = false) {
    return {.replies = {{text("0_4_4")}, answer("abcd")},
            .tls = tls,
            .certificate = {.host = "media.example.test"}};
}

// A file of secrets as one should be: readable by its owner alone.
void write_secret(const fs::path& file, const std::string& bytes) {
    write_file(file, bytes);
    // Replaces the mode outright, giving 0600 whatever the umask was when the file was written.
    // Otherwise the warning about world-readable files could appear on standard error, which many
    // tests here expect to be empty.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

// What stands at the file's name: a regular file of the case's bytes, or another kind of file.
enum class kind { file, world_readable, fifo, directory, missing };

// Has to return void, because ASSERT_EQ leaves the function with a plain return. The bytes are
// used for the two kinds of regular file and ignored for the rest.
void make(const fs::path& path, kind what, const std::string& bytes) {
    switch (what) {
    case kind::file:
        write_secret(path, bytes);
        break;
    case kind::world_readable:
        write_file(path, bytes);
        // Sets exactly 0644, independent of the umask, since the expected warning quotes that
        // mode.
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read | fs::perms::others_read);
        break;
    case kind::fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
    case kind::directory:
        fs::create_directory(path);
        break;
    // Leaves the name free, so that opening it fails.
    case kind::missing:
        break;
    }
}

struct header_file_case {
    std::string name;
    kind file;
    std::string bytes;
    int exit_status;
    // The handshake's lines of these names, in order; or, for a refusal, the diagnostic.
    std::vector<std::pair<std::string, std::string>> sent = {};
    // The whole diagnostic, without the leading "wsd: error: " and the final newline, which the
    // test adds.
    std::string said = "";
    // What stands on standard error besides, for a success.
    std::string noted = "";
};

class header_file : public testing::TestWithParam<header_file_case> {};

// The lines of the file go after the -H line before it, and before the one after it.
TEST_P(header_file, sends_its_lines_as_given_or_refuses_it) {
    const header_file_case& c = GetParam();
    scripted_server server{whole_file()};
    temp_dir dir;
    // Written into the directory wsd runs in, so the option can name it as a relative path and the
    // expected messages need not contain a temporary directory's name.
    make(dir / "headers.txt", c.file, c.bytes);

    const run_result result =
        run_wsd(dir.path(), with(download_args(server),
                                 {"-H", "X-Before: 1", "-H", "@headers.txt", "-H", "X-After: 2"}));

    EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
    // Every secret in the table contains this marker. The check stands before the branch so that
    // it covers refusals and warnings as well as silent successes.
    EXPECT_THAT(result.err, Not(HasSubstr("s3cret")));
    if (c.exit_status != 0) {
        EXPECT_EQ(result.err, "wsd: error: " + c.said + "\n");
        return;
    }
    EXPECT_EQ(result.err, c.noted);
    const auto& connections = server.finish();
    ASSERT_EQ(connections.size(), 1u);
    // Picks the lines of interest out of the handshake in the order received, leaving out those
    // wsd sends of its own accord, such as Host. A new row can therefore expect only names that
    // start with "X-", or Authorization.
    std::vector<std::pair<std::string, std::string>> sent;
    for (const auto& [name, value] : connections[0].headers)
        if (name.starts_with("X-") || name == "Authorization")
            sent.emplace_back(name, value);
    EXPECT_EQ(sent, c.sent);
}

const header_file_case header_file_cases[] = {
    {"lines_in_order",
     kind::file,
     "X-Token: s3cret\nAuthorization: Bearer s3cret\n",
     0,
     {{"X-Before", "1"},
      {"X-Token", "s3cret"},
      {"Authorization", "Bearer s3cret"},
      {"X-After", "2"}}},
    {"comments_blank_lines_and_crlf_skipped",
     kind::file,
     "# a comment\n\n \t\r\nX-Token: s3cret\r\n#X-Not: 3\nX-Last: 4",
     0,
     {{"X-Before", "1"}, {"X-Token", "s3cret"}, {"X-Last", "4"}, {"X-After", "2"}}},
    {"an_empty_file_adds_nothing", kind::file, "", 0, {{"X-Before", "1"}, {"X-After", "2"}}},
    {"world_readable_warned_of",
     kind::world_readable,
     "X-Token: s3cret\n",
     0,
     {{"X-Before", "1"}, {"X-Token", "s3cret"}, {"X-After", "2"}},
     "",
     "wsd: warning: -H @headers.txt: every user may read this file of secrets (mode 0644); chmod "
     "o-r headers.txt keeps them from others\n"},
    {"reserved_name_on_line_3",
     kind::file,
     "X-Token: s3cret\n\nHost: s3cret.example\n",
     2,
     {},
     "-H @headers.txt:3 \"Host: [redacted]\": Host cannot be set: it is taken from the URI"},
    {"line_without_a_colon",
     kind::file,
     "# secrets\nBearer s3cret\n",
     2,
     {},
     "-H @headers.txt:2 \"[redacted]\": expected \"Name: value\""},
    {"control_character_in_a_value",
     kind::file,
     "X-Token: s3cret\x01\n",
     2,
     {},
     "-H @headers.txt:1 \"X-Token: [redacted]\": the value holds a control character (CR, LF or "
     "NUL among them)"},
    {"missing", kind::missing, "", 2, {}, "-H @headers.txt: No such file or directory"},
    // Read to its end: with no writer, that is at once.
    {"fifo_without_a_writer_adds_nothing",
     kind::fifo,
     "",
     0,
     {{"X-Before", "1"}, {"X-After", "2"}}},
    {"directory_refused",
     kind::directory,
     "",
     2,
     {},
     "-H @headers.txt: a directory, not a regular file: not read"},
};

INSTANTIATE_TEST_SUITE_P(, header_file, testing::ValuesIn(header_file_cases), case_name());

TEST(secret_files, values_and_cookies_redacted_in_verbose_lines) {
    scripted_server server{whole_file()};
    temp_dir dir;
    write_secret(dir / "headers.txt", "X-Token: s3cret\n");
    // Seven fields separated by tabs: domain, subdomains, path, secure, expiry, name, value. The
    // domain is the host that download_args() connects to, and an expiry of 0 does not count as
    // expired, so the cookie matches.
    write_secret(dir / "cookies.txt", "127.0.0.1\tFALSE\t/\tFALSE\t0\tsession\ts3cret\n");

    const run_result result =
        run_wsd(dir.path(), with(download_args(server),
                                 {"-v", "-H", "@headers.txt", "--cookie-file", "cookies.txt"}));

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("> X-Token: [redacted]\n"));
    EXPECT_THAT(result.err, HasSubstr("> Cookie: [redacted]\n"));
    EXPECT_THAT(result.err, HasSubstr("* 1 of the 1 cookies of --cookie-file match\n"));
    EXPECT_THAT(result.err, Not(HasSubstr("s3cret")));
    const auto& connections = server.finish();
    ASSERT_EQ(connections.size(), 1u);
    // Redaction is for the printed lines only; the server must still receive the real values.
    EXPECT_EQ(connections[0].header_values("X-Token"), std::vector<std::string>{"s3cret"});
    EXPECT_EQ(connections[0].header_values("Cookie"), std::vector<std::string>{"session=s3cret"});
}

TEST(secret_files, named_by_a_list_item_inside_its_folder_or_anywhere_when_trusted) {
    scripted_server server{whole_file()};
    temp_dir dir;
    temp_dir elsewhere;
    write_secret(dir / "headers.txt", "X-Token: s3cret\n");
    write_secret(elsewhere / "headers.txt", "X-Token: other\n");
    write_file(dir / "list.txt", "one\n  header=@headers.txt\ntwo\n  header=@" +
                                     (elsewhere / "headers.txt").string() + "\n");
    // No -m here: the items are those of the list, "one" and "two".
    const std::vector<std::string> args = {"-u", server.uri(), "-g", origin, "-i", "list.txt"};

    const run_result refused = run_wsd(dir.path(), args);
    EXPECT_EQ(refused.exit_status, 2);
    EXPECT_EQ(refused.err, "wsd: error: list.txt:4: header=\"@" +
                               (elsewhere / "headers.txt").string() +
                               "\" leaves the output folder (absolute, or through ..); "
                               "--trust-list lets a list name any path\n");

    const run_result result = run_wsd(dir.path(), with(args, {"--trust-list"}));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    const auto& connections = server.finish();
    // The server saw both runs, so exactly two connections, one for each item of the trusted run,
    // also show that the refused run made none, not even for item "one", whose own file was
    // acceptable.
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[0].header_values("X-Token"), std::vector<std::string>{"s3cret"});
    EXPECT_EQ(connections[1].header_values("X-Token"), std::vector<std::string>{"other"});
}

TEST(secret_files, refusal_in_a_list_items_file_names_both) {
    scripted_server server{whole_file()};
    temp_dir dir;
    write_secret(dir / "headers.txt", "Origin: s3cret\n");
    write_file(dir / "list.txt", "one\n  header=@headers.txt\n");

    const run_result result =
        run_wsd(dir.path(), {"-u", server.uri(), "-g", origin, "-i", "list.txt"});

    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, "wsd: error: list.txt:2: header=@headers.txt:1 \"Origin: [redacted]\": "
                          "Origin cannot be set: -g, --origin gives it\n");
}

struct cookie_case {
    std::string name;
    // The lines of the file; the URI is ws(s)://media.example.test:PORT/media/item.
    std::string lines;
    bool wss = false;
    // The Cookie lines sent; or, for a refusal, the diagnostic.
    std::vector<std::string> sent = {};
    // Appended after the test's own arguments, --cookie-file included.
    std::vector<std::string> more_args = {};
    // When this is not empty the test expects a refusal, so a row for a refusal must state its
    // text; otherwise the row is checked as a success.
    std::string refused = "";
};

class cookie_file : public testing::TestWithParam<cookie_case> {};

TEST_P(cookie_file, sends_the_cookies_that_match_the_uri) {
    const cookie_case& c = GetParam();
    scripted_server server{whole_file(c.wss)};
    temp_dir dir;
    write_secret(dir / "cookies.txt", "# Netscape HTTP Cookie File\n\n" + c.lines);
    const std::string port = std::to_string(server.port());
    const std::vector<std::string> args = with(
        {"-u",
         (c.wss ? "wss" : "ws") + std::string("://media.example.test:") + port + "/media/item?x=1",
         "-m", "item", "-g", origin, "--resolve", "media.example.test:" + port + ":127.0.0.1",
         "--cookie-file", "cookies.txt"},
        c.more_args);

    const run_result result = run_wsd(dir.path(), args, trusting(server, dir.path()));

    if (!c.refused.empty()) {
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.err, "wsd: error: " + c.refused + "\n");
        return;
    }
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const auto& connections = server.finish();
    ASSERT_EQ(connections.size(), 1u);
    // Compares a list of header lines: an empty list means that no Cookie header may be sent at
    // all, and several cookies must still arrive as one line.
    EXPECT_EQ(connections[0].header_values("Cookie"), c.sent);
}

// Matches end at a boundary: /media covers /media/item but /med does not, and dia.example.test is
// refused although the host ends in those letters. A leading dot lets subdomains match even where
// the second field is FALSE. Cookies with longer paths go first and equal ones keep the file's
// order, so b with /media/ precedes a and c, which both have /.
const cookie_case cookie_cases[] = {
    {"the_host", "media.example.test\tFALSE\t/\tFALSE\t0\ta\t1\n", false, {"a=1"}},
    {"host_in_capitals", "MEDIA.Example.TEST\tFALSE\t/\tFALSE\t0\ta\t1\n", false, {"a=1"}},
    {"another_host", "other.example.test\tFALSE\t/\tFALSE\t0\ta\t1\n", false, {}},
    {"a_host_that_ends_alike", "dia.example.test\tTRUE\t/\tFALSE\t0\ta\t1\n", false, {}},
    {"parent_domain_for_subdomains", "example.test\tTRUE\t/\tFALSE\t0\ta\t1\n", false, {"a=1"}},
    {"parent_domain_for_itself_only", "example.test\tFALSE\t/\tFALSE\t0\ta\t1\n", false, {}},
    {"parent_domain_with_a_dot", ".example.test\tFALSE\t/\tFALSE\t0\ta\t1\n", false, {"a=1"}},
    {"path_above", "media.example.test\tFALSE\t/media\tFALSE\t0\ta\t1\n", false, {"a=1"}},
    {"path_cut_in_a_segment", "media.example.test\tFALSE\t/med\tFALSE\t0\ta\t1\n", false, {}},
    {"path_beside", "media.example.test\tFALSE\t/other\tFALSE\t0\ta\t1\n", false, {}},
    {"secure_over_ws", "media.example.test\tFALSE\t/\tTRUE\t0\ta\t1\n", false, {}},
    {"secure_over_wss", "media.example.test\tFALSE\t/\tTRUE\t0\ta\t1\n", true, {"a=1"}},
    {"expired", "media.example.test\tFALSE\t/\tFALSE\t1\ta\t1\n", false, {}},
    {"expiring_in_a_far_year",
     "media.example.test\tFALSE\t/\tFALSE\t99999999999\ta\t1\n",
     false,
     {"a=1"}},
    {"http_only_line", "#HttpOnly_media.example.test\tFALSE\t/\tFALSE\t0\ta\t1\n", false, {"a=1"}},
    {"longer_path_first_in_one_line",
     "example.test\tTRUE\t/\tFALSE\t0\ta\t1\nmedia.example.test\tFALSE\t/media/\tFALSE\t0\tb\t2\n"
     "media.example.test\tFALSE\t/\tFALSE\t0\tc\t3\n",
     false,
     {"b=2; a=1; c=3"}},
    {"after_a_cookie_line_of_the_command_line",
     "media.example.test\tFALSE\t/\tFALSE\t0\ta\t1\n",
     false,
     {"x=0; a=1"},
     {"-H", "Cookie: x=0"}},
    {"none_match_none_sent",
     "other.example.test\tFALSE\t/\tFALSE\t0\ta\t1\n",
     false,
     {"x=0"},
     {"-H", "Cookie: x=0"}},
    {"a_line_of_six_fields",
     "media.example.test\tFALSE\t/\tFALSE\t0\ta\n",
     false,
     {},
     {},
     "--cookie-file cookies.txt:3: a cookie's line has 7 fields separated by tabs (domain, "
     "subdomains, path, secure, expiry, name, value), not 6"},
};

INSTANTIATE_TEST_SUITE_P(, cookie_file, testing::ValuesIn(cookie_cases), case_name());

// The shell's process substitution hands wsd a pipe, which is read to its end.
TEST(secret_files, from_a_pipe_are_read) {
    scripted_server server{whole_file()};
    temp_dir dir;
    // The argument after the -c command becomes $0, here the wsd binary. With exec it takes the
    // shell's place, so the exit status is its own.
    std::string command = "exec \"$0\"";
    // Single quotes keep the shell from interpreting an argument; this holds only as long as none
    // contains a single quote itself.
    for (const std::string& arg : download_args(server))
        command += " '" + arg + "'";
    // Bash replaces each <(...) with a path to a pipe, so -H receives "@" followed by that path.
    // The doubled backslashes leave \n and \t for printf to turn into a newline and tabs.
    command += " -H @<(printf 'X-Token: s3cret\\n') --cookie-file <(printf "
               "'127.0.0.1\\tFALSE\\t/\\tFALSE\\t0\\tsession\\ts3cret\\n')";

    const run_result result =
        run_wsd(dir.path(), {"-c", command, WSD_BINARY}, {.program = "/bin/bash"});

    EXPECT_EQ(result.exit_status, 0) << result.err;
    // Secrets from a pipe must be taken without a warning about the file's mode.
    EXPECT_EQ(result.err, "");
    const auto& connections = server.finish();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].header_values("X-Token"), std::vector<std::string>{"s3cret"});
    EXPECT_EQ(connections[0].header_values("Cookie"), std::vector<std::string>{"session=s3cret"});
}

} // namespace
