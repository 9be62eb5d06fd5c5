// Lists that come from elsewhere: bytes no file name may hold, items onto each other's files
// (targets, partial files, states), paths out of the output folder, lines without end. Each is
// refused before connecting; what a list may do is still done.
#include "support/case_names.hpp"
#include "support/download.hpp"

#include "peer/segment_peer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace wsd_test;
using testing::HasSubstr;
using testing::UnorderedElementsAreArray;

namespace {

using wsd_test::PrintTo;

// Runs wsd on a list file against a scripted server and judges it from outside, by exit status,
// output, connections made and files on disk. Refused lists and taken lists each have a table of
// cases that go through the same steps. list_dirs makes the folders, list_args writes the list and
// builds the arguments, run_wsd runs the program, and server.finish() then gives the connections
// to check. The tests after the tables cover a list on standard input and --trust-list given
// without a list.
const std::string reply = wsd_peer::size_reply(4, 2);

// Every connection is served the same four bytes in two answers.
script served() {
    // The sizes come first and announce 4 bytes in segments of 2, so "ab" and "cd" complete the
    // item and a saved file holds "abcd".
    return {.replies = {{text(reply)}, answer("ab"), answer("cd")}};
}

// The run's directory inside the test's own, so that a path out of it shows.
struct list_dirs {
    // Declared before run, whose initializer reads it: members are initialized in the order they
    // are declared.
    temp_dir outer;
    std::filesystem::path run = outer / "run";

    // The folder has to exist before list_args writes the list into it.
    list_dirs() { std::filesystem::create_directory(run); }
};

// -u and -g of `server`, the list written as `run`/list, then `more`.
std::vector<std::string> list_args(const scripted_server& server, const list_dirs& dirs,
                                   const std::string& list,
                                   const std::vector<std::string>& more = {}) {
    // Building the arguments also writes the file, so the run has to come after this call. The
    // arguments name it plainly as "list", which holds only for a run started in dirs.run and is
    // why the diagnostics begin with "list:1:".
    write_file(dirs.run / "list", list);
    return with({"-u", server.uri(), "-g", origin, "-i", "list"}, more);
}

// Longer than the 65536 bytes a line may have, by 4464.
const std::string long_line(70000, 'a');

// A list that ends the run with status 2. The pieces in said are looked for one by one, so that a
// case can leave out the temporary folder's path between them.
struct refused_case {
    std::string name;
    std::string list;
    std::vector<std::string> more_args;
    // What the one diagnostic says, in pieces.
    std::vector<std::string> said;
};

class refused_list_item : public testing::TestWithParam<refused_case> {};

// Nothing is written anywhere, and a file that a cut name would have hit stays.
TEST_P(refused_list_item, ends_with_2_before_connecting) {
    const refused_case& c = GetParam();
    // Ready to serve the item, so that a run which did connect would leave a record for finish()
    // to show.
    scripted_server server{served()};
    list_dirs dirs;
    // The identifier "notes\0x" cut at its NUL would name the file notes, whose contents are
    // compared after the run. The folder sub/ is there for the cases that give -o sub/ or a path
    // through it.
    make_entries(dirs.run, {{"notes", "mine\n"}, {"sub/", ""}});

    const run_result result = run_wsd(dirs.run, list_args(server, dirs, c.list, c.more_args));

    EXPECT_EQ(result.exit_status, 2) << result.err;
    expect_one_diagnostic(result.err);
    for (const std::string& piece : c.said)
        EXPECT_THAT(result.err, HasSubstr(piece));
    // The list's text shows only its start.
    EXPECT_LT(result.err.size(), 400u);
    EXPECT_EQ(result.out, "");
    // Holds also where the first item is sound and only a later line is refused, as in
    // "ok\na\x1b[2Jb\n": no item starts before the whole list has passed.
    EXPECT_TRUE(server.finish().empty());
    // The whole listing is compared, so a partial file or a state left behind fails the case as
    // well.
    EXPECT_EQ(directory_contents(dirs.run),
              (directory_listing{{"list", c.list}, {"notes", "mine\n"}, {"sub/", ""}}));
    // A path such as ../esc.mp4 would land here, beside run/.
    EXPECT_EQ(directory_contents(dirs.outer.path()), (directory_listing{{"run/", ""}}));
}

// The NUL case gives its length, 8, since a string built from the bare literal would end at the
// NUL. Line numbers in the diagnostics count option lines too: out= under the first item is
// list:2. With -o sub/, out=sub/a.mp4.part meets the partial file of item a, so out= is taken from
// the run's folder and not from the -o one. The excerpt of a long line stops at 80 bytes but never
// inside a character: after 79 letters a two-byte one would end at byte 81, so 79 are shown.
INSTANTIATE_TEST_SUITE_P(
    , refused_list_item,
    testing::Values(
        refused_case{"nul_in_identifier",
                     std::string("notes\0x\n", 8),
                     {"-c"},
                     {"wsd: error: list:1: the identifier \"notes\\x00x\" holds the control "
                      "character \\x00, which no name from a list may hold"}},
        refused_case{"escape_in_identifier",
                     "ok\na\x1b[2Jb\n",
                     {},
                     {"list:2: the identifier \"a\\x1b[2Jb\" holds the control character \\x1b"}},
        refused_case{"carriage_return_inside_identifier",
                     "a\rb\r\n",
                     {},
                     {"list:1: the identifier \"a\\x0db\" holds the control character \\x0d"}},
        refused_case{"control_in_out",
                     "a\n  out=x\x01.mp4\n",
                     {"-c"},
                     {"list:2: out=\"x\\x01.mp4\" holds the control character \\x01"}},
        refused_case{"carriage_return_in_origin",
                     "a\n  origin=x\rInjected: 1\n",
                     {},
                     {"list:2: origin= \"x\\x0dInjected: 1\": the value holds a control "
                      "character"}},
        refused_case{"target_onto_partial_file",
                     "a\nb\n  out=a.mp4.part\n",
                     {"-c", "-j", "2"},
                     {"a (list:1) and b (list:2) would both write /",
                      "/run/a.mp4.part (the partial file of the first, the target of the second)"}},
        refused_case{"target_onto_state_without_c",
                     "a\nb\n  out=a.mp4.part.state\n",
                     {},
                     {"a (list:1) and b (list:2) would both write /",
                      "/run/a.mp4.part.state (the partial file's state of the first, the target "
                      "of the second)"}},
        refused_case{"partial_file_onto_target",
                     "b\n  out=sub/a.mp4.part\na\n",
                     {"-o", "sub/", "-c"},
                     {"b (list:1) and a (list:3) would both write /",
                      "/run/sub/a.mp4.part (the target of the first, the partial file of the "
                      "second)"}},
        refused_case{"out_up",
                     "a\n  out=../esc.mp4\n",
                     {},
                     {"list:2: out=\"../esc.mp4\" leaves the output folder (absolute, or through "
                      "..); --trust-list lets a list name any path"}},
        refused_case{"out_directory_up",
                     "a\n  out=sub/../../\n",
                     {},
                     {"list:2: out=\"sub/../../\" leaves the output folder"}},
        refused_case{"out_absolute",
                     "a\n  out=/tmp/abs.mp4\n",
                     {},
                     {"list:2: out=\"/tmp/abs.mp4\" leaves the output folder"}},
        refused_case{"identifier_up",
                     "a\n../b\n",
                     {"-o", "sub/"},
                     {"list:2: the identifier \"../b\" leaves the output folder"}},
        refused_case{"identifier_absolute_under_output_folder",
                     "/abs/x\n",
                     {"-o", "sub/"},
                     {"list:1: the identifier \"/abs/x\" leaves the output folder"}},
        refused_case{
            "long_line",
            "a\n" + long_line + "\n",
            {},
            {"list:2: the line is longer than 65536 bytes: \"" + std::string(80, 'a') + "...\"\n"}},
        refused_case{
            "long_line_cut_before_a_character",
            std::string(79, 'a') + "\xc3\xa9\x1b" + long_line,
            {},
            {"list:1: the line is longer than 65536 bytes: \"" + std::string(79, 'a') + "...\"\n"}},
        refused_case{"long_comment", "# " + long_line, {}, {"list:1: the line is longer"}}),
    case_name());

// A list that is carried out, with every file it names saved whole.
struct taken_case {
    std::string name;
    std::string list;
    std::vector<std::string> more_args;
    // The opening messages.
    std::vector<std::string> sent;
    // Where the files are saved, from the test's directory (the run's is run/).
    std::vector<std::string> saved;
};

class taken_list : public testing::TestWithParam<taken_case> {};

TEST_P(taken_list, saves_each_item) {
    const taken_case& c = GetParam();
    scripted_server server{served()};
    list_dirs dirs;
    // paths_inside and the -o sub/ case save into this folder, and neither passes --create-dirs.
    std::filesystem::create_directory(dirs.run / "sub");

    const run_result result = run_wsd(dirs.run, list_args(server, dirs, c.list, c.more_args));

    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::vector<std::string> sent;
    // A connection that sent nothing counts as an empty string, which then fails the comparison;
    // front() on an empty vector would be undefined.
    for (const connection_record& connection : server.finish())
        sent.push_back(connection.messages.empty() ? "" : connection.messages.front().payload);
    // Items side by side (-j) connect in any order.
    EXPECT_THAT(sent, UnorderedElementsAreArray(c.sent));
    // Paths start at the outer folder, so "esc.mp4" is a file that left run/ and "run/a.mp4" one
    // that stayed.
    for (const std::string& path : c.saved)
        EXPECT_EQ(file_bytes(dirs.outer / path), "abcd") << path;
}

// The byte order mark is a literal of its own because the "a" after it is a hex digit and would be
// read as part of \xBF. The names here sit close to refused ones: a.part and a.mp4.parts differ
// from a.mp4.part, the partial file of item a, and c..d holds two dots without being a step up.
// The server is sent the identifier as written, "../up" included, while the file gets .mp4 added.
INSTANTIATE_TEST_SUITE_P(
    , taken_list,
    testing::Values(
        taken_case{"byte_order_mark_skipped",
                   "\xEF\xBB\xBF"
                   "a\nb\n",
                   {},
                   {"a", "b"},
                   {"run/a.mp4", "run/b.mp4"}},
        taken_case{"tab_inside_identifier", "a\tb\n", {}, {"a\tb"}, {"run/a\tb.mp4"}},
        taken_case{"side_files_apart",
                   "a\nb\n  out=a.part\nc\n  out=a.mp4.parts\n",
                   {"-c", "-j", "3"},
                   {"a", "b", "c"},
                   {"run/a.mp4", "run/a.part", "run/a.mp4.parts"}},
        taken_case{"paths_inside",
                   "sub/a\nb\n  out=sub/\nc..d\n",
                   {},
                   {"sub/a", "b", "c..d"},
                   {"run/sub/a.mp4", "run/sub/b.mp4", "run/c..d.mp4"}},
        taken_case{"trusted_out_up", "a\n  out=../esc.mp4\n", {"--trust-list"}, {"a"}, {"esc.mp4"}},
        taken_case{
            "trusted_identifier_up", "../up\n", {"--trust-list", "-c"}, {"../up"}, {"up.mp4"}},
        // As before: the identifier is taken inside the output folder.
        taken_case{"trusted_absolute_identifier_under_output_folder",
                   "/abs\n",
                   {"--trust-list", "-o", "sub/"},
                   {"/abs"},
                   {"run/sub/abs.mp4"}},
        // The command line's own items are the user's: as they always were.
        taken_case{"typed_identifiers",
                   "b\n",
                   {"-m", "../up", "-m", "a"},
                   {"../up", "a", "b"},
                   {"up.mp4", "run/a.mp4", "run/b.mp4"}}),
    case_name());

// -i - reads standard input a bounded line at a time as well.
TEST(list_safety, long_line_on_standard_input) {
    scripted_server server{served()};
    list_dirs dirs;
    // The second line is 1048576 bytes, sixteen times the limit.
    write_file(dirs.run / "list", "a\n" + std::string(1 << 20, 'a') + "\n");

    // The shell is there for the redirection. The words after the command string become $0, $1 and
    // $2: the program, the URI and the origin. With exec the program takes the shell's place, so
    // the exit status is its own.
    const run_result result = run_wsd(
        dirs.run,
        {"-c", "exec \"$0\" -u \"$1\" -g \"$2\" -i - < list", WSD_BINARY, server.uri(), origin},
        {.program = "/bin/sh"});

    EXPECT_EQ(result.exit_status, 2) << result.err;
    // Compared whole, so nothing else may be written; the source is told as "standard input" where
    // a file's name would stand.
    EXPECT_EQ(result.err, "wsd: error: standard input:2: the line is longer than 65536 bytes: \"" +
                              std::string(80, 'a') + "...\"\n");
    // Item a on the first line is sound, yet it is not asked for either.
    EXPECT_TRUE(server.finish().empty());
}

// No server is started. Status 2 tells a refused command line from a failed connection, which ends
// with 3.
TEST(list_safety, trust_needs_a_list) {
    temp_dir dir;
    const run_result result =
        run_wsd(dir.path(), {"-u", "ws://127.0.0.1:1/", "-g", origin, "-m", "a", "--trust-list"});

    EXPECT_EQ(result.exit_status, 2);
    EXPECT_THAT(result.err, HasSubstr("--trust-list requires --input-file"));
}

} // namespace
