// The command line: help, version, rejected lines, and options in any order.
#include "support/case_names.hpp"
#include "support/download.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace wsd_test;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::MatchesRegex;

namespace {

using wsd_test::PrintTo;

const std::string example_line = "example: wsd -u \"wss://media.example.com/\" -m \"item_1234\" -g "
                                 "\"https://www.example.org\"";

// A complete download in one answer: a total of 4 bytes in segments of 4, so the count goes
// straight from 0 to 4.
script whole_file() {
    return {.replies = {{text("0_4_4")}, answer("abcd")}};
}

// `args` with each "URI" replaced by the server's URI.
std::vector<std::string> pointed_at(const scripted_server& server, std::vector<std::string> args) {
    // The case tables are constants built before any server runs, so its address can only be
    // filled in here, in the by-value copy. Only an argument equal to "URI" as a whole is
    // replaced; "--uri" stays as it is.
    for (std::string& arg : args) {
        if (arg == "URI") {
            arg = server.uri();
        }
    }
    return args;
}

std::vector<std::string> non_empty_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        // A last line without a line feed ends at text.size(): the npos of find is cut down to it,
        // and the start of the next round then lies past the end and stops the loop. "a\n\nb"
        // gives "a" and "b".
        const std::size_t end = std::min(text.find('\n', start), text.size());
        if (end > start) {
            lines.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return lines;
}

// The help line of `option` from its description on, or "" when there is none.
std::string description_of(const std::string& options, const std::string& option) {
    const std::size_t at = options.find("\n  " + option + " ");
    if (at == std::string::npos) {
        return "";
    }
    const std::size_t start = options.find_first_not_of(' ', at + 3 + option.size());
    return options.substr(start, options.find('\n', start) - start);
}

// These spellings are intended, "exmaple" and no blank after "for example:" among them: they are
// what users and their scripts have always read. They must not be "fixed".
const std::pair<std::string, std::string> kept_descriptions[] = {
    {"-u,--uri URI", "websocket uri, for exmaple: \"wss://media.example.com/\""},
    {"-m,--first_message MESSAGE", "first message to be sent, for example:\"item_1234\""},
    {"-g,--origin ORIGIN", "set origin url, for example: \"https://www.example.org\""},
};

// A usage line, the example, an empty line, the banner, then the options.
void expect_help_text(const std::string& out) {
    // Empty lines are dropped, so the usage line, the example and the banner have the fixed places
    // 0, 1 and 2. The empty line before the banner is checked in the raw text below.
    const std::vector<std::string> lines = non_empty_lines(out);
    // The lines are indexed next, so too few must end the check. A failed ASSERT returns from this
    // helper only; the calling test goes on.
    ASSERT_GE(lines.size(), 4u) << out;
    EXPECT_THAT(lines[0], MatchesRegex("[Uu]sage:.*")) << out;
    EXPECT_EQ(lines[1], example_line);
    EXPECT_EQ(lines[2], "wsd 1.0.0");
    EXPECT_THAT(out, HasSubstr(example_line + "\n\nwsd 1.0.0\n"));
    // The options are looked for from the banner on, so that nothing in the usage line or the
    // example above can stand in for an entry of the list.
    const std::string options = out.substr(out.find("wsd 1.0.0\n"));
    for (const char* option :
         {"-u,--uri", "-m,--first_message", "-g,--origin", "--timeout", "-o,--output",
          "--no-clobber", "-q,--quiet", "--progress", "--json", "-h,--help", "--version"}) {
        EXPECT_THAT(options, HasSubstr(option));
    }
    // The joined description is compared as a whole, so the place where a line was wrapped does
    // not matter, but each letter does.
    for (const auto& [option, description] : kept_descriptions) {
        EXPECT_EQ(description_of(options, option), description) << options;
    }
}

// One command line and the name it is reported under. The arguments may hold the placeholder
// "URI", which pointed_at() replaces.
struct command_line_case {
    std::string name;
    std::vector<std::string> args;
};

// wsd run with the case's command line, "URI" naming a server that would hand out a whole file.
class command_line_run : public testing::TestWithParam<command_line_case> {
  protected:
    // GoogleTest makes a new fixture object for each case, so each run has a server and an empty
    // directory to itself.
    run_result run() { return run_wsd(dir.path(), pointed_at(server, GetParam().args)); }

    // To be called after run(). The directory must hold nothing at all, so a partial file left
    // behind fails the check as much as a finished one.
    void expect_nothing_downloaded() {
        EXPECT_THAT(directory_contents(dir.path()), IsEmpty());
        EXPECT_THAT(server.finish(), IsEmpty()) << "connections made";
    }

    scripted_server server{whole_file()};
    temp_dir dir;
};

// Tables of cases are attached to a fixture class by name. A class of its own, though empty, keeps
// the other tables of command lines from running through this test.
class help_requested : public command_line_run {};

TEST_P(help_requested, prints_help_and_connects_nowhere) {
    const run_result result = run();

    EXPECT_EQ(result.exit_status, 0) << result.err;
    expect_help_text(result.out);
    EXPECT_EQ(result.err, "");
    expect_nothing_downloaded();
}

// Defined ahead of the tables that use it: objects in one source file are initialised from top to
// bottom, and the tables copy this string.
const std::string item = "item";

// Three groups: a required option left out, one given with an empty value, which counts as left
// out, and a request for help. The last lines are otherwise complete, so only the help option,
// wherever it stands, keeps them from downloading.
const command_line_case help_lines[] = {
    {"no_arguments", {}},
    {"uri_missing", {"-m", item, "-g", origin}},
    {"first_message_missing", {"-u", "URI", "-g", origin}},
    {"origin_missing", {"-u", "URI", "-m", item}},
    {"uri_empty", {"-u", "", "-m", item, "-g", origin}},
    {"first_message_empty", {"-u", "URI", "-m", "", "-g", origin}},
    {"origin_empty", {"--uri", "URI", "--first_message", item, "--origin", ""}},
    {"short_help_alone", {"-h"}},
    {"long_help_alone", {"--help"}},
    {"short_help_first", {"-h", "-u", "URI", "-m", item, "-g", origin}},
    {"long_help_among_the_options", {"-u", "URI", "--help", "-m", item, "-g", origin}},
    {"short_help_last", {"-u", "URI", "-m", item, "-g", origin, "-h"}},
};

// The empty first argument leaves the test names without an instantiation prefix.
INSTANTIATE_TEST_SUITE_P(, help_requested, testing::ValuesIn(help_lines), case_name());

class rejected_command_line : public command_line_run {};

TEST_P(rejected_command_line, exits_2_with_usage_on_stderr_and_connects_nowhere) {
    const run_result result = run();

    EXPECT_EQ(result.exit_status, 2) << result.err;
    EXPECT_EQ(result.out, "");
    // The pattern has to cover all of the text, so the optional group lets other lines come first
    // while "usage:" must still start a line.
    EXPECT_THAT(result.err, MatchesRegex("(.*\n)?[Uu]sage:.*")) << "a usage line";
    EXPECT_THAT(result.err, HasSubstr("wsd: error: "));
    expect_nothing_downloaded();
}

const command_line_case rejected_lines[] = {
    {"unknown_long_option", {"-u", "URI", "-m", item, "-g", origin, "--bogus"}},
    {"unknown_short_option", {"-x", "-u", "URI", "-m", item, "-g", origin}},
    {"stray_argument", {"-u", "URI", "-m", item, "-g", origin, "stray"}},
    {"missing_value", {"-u", "URI", "-m", item, "-g"}},
    {"timeout_missing_value", {"-u", "URI", "-m", item, "-g", origin, "--timeout"}},
    {"timeout_not_a_number", {"-u", "URI", "-m", item, "-g", origin, "--timeout", "soon"}},
    {"timeout_zero", {"-u", "URI", "-m", item, "-g", origin, "--timeout", "0"}},
    {"timeout_negative", {"-u", "URI", "-m", item, "-g", origin, "--timeout", "-1"}},
    {"timeout_fractional", {"-u", "URI", "-m", item, "-g", origin, "--timeout", "1.5"}},
    {"timeout_beyond_a_year", {"-u", "URI", "-m", item, "-g", origin, "--timeout", "31536001"}},
    {"timeout_overflowing",
     {"-u", "URI", "-m", item, "-g", origin, "--timeout", "99999999999999999999"}},
    // Each would put a header line of its own into the handshake.
    {"origin_with_a_line_feed", {"-u", "URI", "-m", item, "-g", origin + "\nX-Injected: 1"}},
    {"origin_with_a_carriage_return", {"-u", "URI", "-m", item, "-g", origin + "\rX-Injected: 1"}},
    {"origin_with_both", {"-u", "URI", "-m", item, "-g", origin + "\r\nX-Injected: 1"}},
    {"output_missing_value", {"-u", "URI", "-m", item, "-g", origin, "-o"}},
    {"progress_of_an_unknown_kind", {"-u", "URI", "-m", item, "-g", origin, "--progress=bar"}},
    {"quiet_with_a_progress_kind",
     {"-u", "URI", "-m", item, "-g", origin, "-q", "--progress=plain"}},
    {"json_with_a_progress_kind",
     {"-u", "URI", "-m", item, "-g", origin, "--progress=meter", "--json"}},
};

INSTANTIATE_TEST_SUITE_P(, rejected_command_line, testing::ValuesIn(rejected_lines), case_name());

class options_in_any_order : public command_line_run {};

TEST_P(options_in_any_order, run_the_same_download) {
    const run_result result = run();

    EXPECT_EQ(result.exit_status, 0) << result.err;
    // One answer brings all four bytes, so there is no count between 0/4 and 4/4.
    EXPECT_EQ(result.out, report_head("0_4_4", "4", "4") + "0/4\r4/4\nsaved as item.mp4\n");
    EXPECT_EQ(file_bytes(dir / "item.mp4"), "abcd");
    const auto& connections = server.finish();
    // Stops the test before connections[0] is read from an empty list.
    ASSERT_EQ(connections.size(), 1u);
    // Comparing the whole list of values also shows that the header was sent exactly once.
    EXPECT_EQ(connections[0].header_values("Origin"), std::vector<std::string>{origin});
}

const command_line_case orderings[] = {
    {"short_forms_in_the_usual_order", {"-u", "URI", "-m", item, "-g", origin}},
    {"short_forms_reversed", {"-g", origin, "-m", item, "-u", "URI"}},
    {"long_forms", {"--origin", origin, "--uri", "URI", "--first_message", item}},
    {"timeout_first", {"--timeout", "9", "-m", item, "-g", origin, "-u", "URI"}},
};

INSTANTIATE_TEST_SUITE_P(, options_in_any_order, testing::ValuesIn(orderings), case_name());

TEST(command_line, version_prints_the_banner) {
    temp_dir dir;
    const run_result result = run_wsd(dir.path(), {"--version"});
    EXPECT_EQ(result.exit_status, 0);
    // Only the first line is compared; more may follow it. Without any line feed, npos + 1 wraps
    // to 0, the substring is empty and the comparison fails instead of throwing.
    EXPECT_EQ(result.out.substr(0, result.out.find('\n') + 1), "wsd 1.0.0\n");
    EXPECT_EQ(result.err, "");
}

TEST(command_line, help_example_names_the_program_by_its_basename) {
    temp_dir dir;
    std::filesystem::create_directories(dir / "some/dir");
    // The link gives the program a path with directories in it. expect_help_text() compares the
    // example line exactly, so any part of that path showing up after "example: " fails the test.
    std::filesystem::create_symlink(WSD_BINARY, dir / "some/dir/wsd");

    const run_result result = run_wsd(dir.path(), {}, {.program = "./some/dir/wsd"});

    EXPECT_EQ(result.exit_status, 0) << result.err;
    expect_help_text(result.out);
}

} // namespace
