// The command line: help, version, rejected lines, and options in any order.
#include "support/case_names.hpp"
#include "support/download.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace wsd_test;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::MatchesRegex;
using terminal = run_options::terminal;

namespace {

using wsd_test::PrintTo;

const std::string example_line = "example: wsd -u \"wss://media.example.com/\" -m \"item_1234\" -g "
                                 "\"https://www.example.org\"";

script whole_file() {
    return {.replies = {{text("0_4_4")}, answer("abcd")}};
}

// `args` with each "URI" replaced by the server's URI.
std::vector<std::string> pointed_at(const scripted_server& server, std::vector<std::string> args) {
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
        const std::size_t end = std::min(text.find('\n', start), text.size());
        if (end > start) {
            lines.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return lines;
}

// The help text of `option`, its wrapped lines joined by blanks, or "" when there is none.
std::string description_of(const std::string& options, const std::string& option) {
    std::size_t at = options.find("\n  " + option + " ");
    at = at != std::string::npos ? at : options.find("\n  " + option + "\n");
    if (at == std::string::npos) {
        return "";
    }
    const std::size_t first = at + 3 + option.size();
    std::string joined;
    for (std::size_t start = first; start < options.size();) {
        const std::size_t end = std::min(options.find('\n', start), options.size());
        const std::string line = options.substr(start, end - start);
        const std::size_t text = line.find_first_not_of(' ');
        // The next option, or the end of the list.
        if (start > first && (text == std::string::npos || text < 4)) {
            break;
        }
        if (text != std::string::npos) {
            if (!joined.empty()) {
                joined += ' ';
            }
            joined.append(line, text);
        }
        start = end + 1;
    }
    return joined;
}

// These spellings are intended, "exmaple" and no blank after "for example:" among them: they are
// what users and their scripts have always read. They must not be "fixed".
const std::pair<std::string, std::string> kept_descriptions[] = {
    {"-u,--uri URI", "websocket uri, for exmaple: \"wss://media.example.com/\""},
    {"-m,--first_message,--first-message MESSAGE",
     "first message to be sent, for example:\"item_1234\""},
    {"-g,--origin ORIGIN", "set origin url, for example: \"https://www.example.org\""},
};

// A usage line, the example, an empty line, the banner, then the options.
void expect_help_text(const std::string& out) {
    const std::vector<std::string> lines = non_empty_lines(out);
    ASSERT_GE(lines.size(), 4u) << out;
    EXPECT_THAT(lines[0], MatchesRegex("[Uu]sage:.*")) << out;
    EXPECT_EQ(lines[1], example_line);
    EXPECT_EQ(lines[2], "wsd 1.0.0");
    EXPECT_THAT(out, HasSubstr(example_line + "\n\nwsd 1.0.0\n"));
    const std::string options = out.substr(out.find("wsd 1.0.0\n"));
    for (const char* option :
         {"-u,--uri", "-m,--first_message", "-g,--origin", "--timeout", "-o,--output",
          "--no-clobber", "-q,--quiet", "--progress", "--json", "-h,--help", "--version"}) {
        EXPECT_THAT(options, HasSubstr(option));
    }
    for (const auto& [option, description] : kept_descriptions) {
        EXPECT_EQ(description_of(options, option), description) << options;
    }
}

struct command_line_case {
    std::string name;
    std::vector<std::string> args;
};

// wsd run with the case's command line, "URI" naming a server that would hand out a whole file.
class command_line_run : public testing::TestWithParam<command_line_case> {
  protected:
    run_result run() { return run_wsd(dir.path(), pointed_at(server, GetParam().args)); }

    void expect_nothing_downloaded() {
        EXPECT_THAT(directory_contents(dir.path()), IsEmpty());
        EXPECT_THAT(server.finish(), IsEmpty()) << "connections made";
    }

    scripted_server server{whole_file()};
    temp_dir dir;
};

class help_requested : public command_line_run {};

TEST_P(help_requested, prints_help_and_connects_nowhere) {
    const run_result result = run();

    EXPECT_EQ(result.exit_status, 0) << result.err;
    expect_help_text(result.out);
    EXPECT_EQ(result.err, "");
    expect_nothing_downloaded();
}

const std::string item = "item";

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

INSTANTIATE_TEST_SUITE_P(, help_requested, testing::ValuesIn(help_lines), case_name());

class rejected_command_line : public command_line_run {};

TEST_P(rejected_command_line, exits_2_with_usage_on_stderr_and_connects_nowhere) {
    const run_result result = run();

    EXPECT_EQ(result.exit_status, 2) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, MatchesRegex("(.*\n)?[Uu]sage:.*")) << "a usage line";
    EXPECT_THAT(result.err, HasSubstr("wsd: error: "));
    expect_nothing_downloaded();
}

const command_line_case rejected_lines[] = {
    {"unknown_long_option", {"-u", "URI", "-m", item, "-g", origin, "--bogus"}},
    {"unknown_short_option", {"-Y", "-u", "URI", "-m", item, "-g", origin}},
    {"stray_argument", {"-u", "URI", "-m", item, "-g", origin, "stray"}},
    {"missing_value", {"-u", "URI", "-m", item, "-g"}},
    {"timeout_missing_value", {"-u", "URI", "-m", item, "-g", origin, "--timeout"}},
    {"timeout_not_a_number", {"-u", "URI", "-m", item, "-g", origin, "--timeout", "soon"}},
    {"timeout_negative", {"-u", "URI", "-m", item, "-g", origin, "--timeout", "-1"}},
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
    {"spider_with_continue", {"-u", "URI", "-m", item, "-g", origin, "--spider", "-c"}},
    {"spider_with_an_archive",
     {"-u", "URI", "-m", item, "-g", origin, "--spider", "--download-archive", "done"}},
};

INSTANTIATE_TEST_SUITE_P(, rejected_command_line, testing::ValuesIn(rejected_lines), case_name());

class options_in_any_order : public command_line_run {};

TEST_P(options_in_any_order, run_the_same_download) {
    const run_result result = run();

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, report_head("0_4_4", "4", "4") + "0/4\r4/4\nsaved as item.mp4\n");
    EXPECT_EQ(file_bytes(dir / "item.mp4"), "abcd");
    const auto& connections = server.finish();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].header_values("Origin"), std::vector<std::string>{origin});
}

const command_line_case orderings[] = {
    {"short_forms_in_the_usual_order", {"-u", "URI", "-m", item, "-g", origin}},
    {"short_forms_reversed", {"-g", origin, "-m", item, "-u", "URI"}},
    {"long_forms", {"--origin", origin, "--uri", "URI", "--first_message", item}},
    {"timeout_first", {"--timeout", "9", "-m", item, "-g", origin, "-u", "URI"}},
    {"timeout_fractional", {"-u", "URI", "-m", item, "-g", origin, "--timeout", "1.5"}},
    {"timeout_below_a_second", {"-u", "URI", "-m", item, "-g", origin, "--timeout", "0.5"}},
    {"timeout_in_milliseconds", {"-u", "URI", "-m", item, "-g", origin, "--timeout", "900ms"}},
    {"timeout_with_units", {"-u", "URI", "-m", item, "-g", origin, "--timeout=10s"}},
    {"timeout_in_minutes", {"-u", "URI", "-m", item, "-g", origin, "--timeout", "2m"}},
    {"timeout_in_hours", {"-u", "URI", "-m", item, "-g", origin, "--timeout", "1h"}},
    // No limit, as curl and wget take it.
    {"timeout_zero", {"-u", "URI", "-m", item, "-g", origin, "--timeout", "0"}},
    {"timeout_zero_with_a_unit", {"-u", "URI", "-m", item, "-g", origin, "--timeout", "0ms"}},
    {"retry_times_with_units",
     {"-u", "URI", "-m", item, "-g", origin, "--retry", "2", "--retry-delay", "250ms",
      "--retry-max-time", "1.5m"}},
    {"first_message_with_a_hyphen", {"-u", "URI", "--first-message", item, "-g", origin}},
};

INSTANTIATE_TEST_SUITE_P(, options_in_any_order, testing::ValuesIn(orderings), case_name());

struct refusal_case {
    std::string name;
    std::vector<std::string> more_args;
    std::string message;
};

class refused_value : public testing::TestWithParam<refusal_case> {};

// The message says what the option takes, or which option was meant.
TEST_P(refused_value, says_what_is_wrong) {
    scripted_server server{whole_file()};
    temp_dir dir;
    std::vector<std::string> args = {"-u", server.uri(), "-m", item, "-g", origin};
    args.insert(args.end(), GetParam().more_args.begin(), GetParam().more_args.end());

    const run_result result = run_wsd(dir.path(), args);

    EXPECT_EQ(result.exit_status, 2) << result.err;
    EXPECT_THAT(result.err, HasSubstr("\nwsd: error: " + GetParam().message + "\n"));
    EXPECT_THAT(server.finish(), IsEmpty()) << "connections made";
}

const std::string takes_seconds =
    " takes seconds, such as 30 or 2.5, or a time with its unit: 500ms, 10s, 2m, 1h";

const refusal_case refusals[] = {
    {"timeout_with_a_word", {"--timeout", "soon"}, "--timeout" + takes_seconds + " (not \"soon\")"},
    {"timeout_with_an_unknown_unit",
     {"--timeout", "10d"},
     "--timeout" + takes_seconds + " (not \"10d\")"},
    {"timeout_with_an_exponent",
     {"--timeout", "1e3"},
     "--timeout" + takes_seconds + " (not \"1e3\")"},
    {"timeout_negative", {"--timeout", "-1"}, "--timeout" + takes_seconds + " (not \"-1\")"},
    {"timeout_beyond_a_year",
     {"--timeout", "366d"},
     "--timeout" + takes_seconds + " (not \"366d\")"},
    {"timeout_beyond_a_year_in_hours",
     {"--timeout", "8761h"},
     "--timeout 8761h is out of range: it takes 0.001 to 31536000 seconds"},
    {"retry_delay_with_a_word",
     {"--retry", "1", "--retry-delay", "x"},
     "--retry-delay" + takes_seconds + " (not \"x\")"},
    {"retry_max_time_beyond_a_year",
     {"--retry", "1", "--retry-max-time", "31536001"},
     "--retry-max-time 31536001 is out of range: it takes 0 to 31536000 seconds"},
    {"retry_fractional",
     {"--retry", "3.5"},
     "--retry takes a whole number, such as 3 (not \"3.5\")"},
    {"retry_negative", {"--retry", "-1"}, "--retry takes a whole number, such as 3 (not \"-1\")"},
    {"retry_too_many",
     {"--retry", "1000001"},
     "--retry 1000001 is out of range: it takes 0 to 1000000"},
    {"unknown_option_near_one", {"--quite"}, "unknown option --quite; did you mean --quiet?"},
    {"unknown_option_with_a_value",
     {"--timout=5"},
     "unknown option --timout; did you mean --timeout?"},
    {"unknown_option_near_none", {"--bogus"}, "unknown option --bogus"},
    {"unknown_short_option", {"-Y"}, "unknown option -Y"},
    // curl's spelling of continuing points to -c.
    {"continue_at_dash",
     {"-C", "-"},
     "unknown option -C; to continue a download, use -c (--continue)"},
    {"continue_at_long",
     {"--continue-at", "-"},
     "unknown option --continue-at; to continue a download, use -c (--continue)"},
    {"continue_at_joined",
     {"--continue-at=-"},
     "unknown option --continue-at; to continue a download, use -c (--continue)"},
    // Shown as outside text is: the terminal never gets the control.
    {"unknown_option_with_a_c1_control", {"--b\xc2\x9bogus"}, "unknown option --b\\u009bogus"},
    {"output_empty", {"-o", ""}, "--output takes a PATH, not an empty value"},
    {"proxy_empty", {"--proxy", ""}, "--proxy takes a URL, not an empty value"},
    {"cacert_empty", {"--cacert", ""}, "--cacert takes a FILE, not an empty value"},
    {"capath_empty", {"--capath", ""}, "--capath takes a DIR, not an empty value"},
    {"cert_empty", {"--cert", ""}, "--cert takes a FILE, not an empty value"},
    {"key_empty", {"--key", ""}, "--key takes a FILE, not an empty value"},
};

INSTANTIATE_TEST_SUITE_P(, refused_value, testing::ValuesIn(refusals), case_name());

struct help_width_case {
    std::string name;
    terminal on_terminal;
    unsigned short columns;
    std::size_t width;
};

class help_width : public testing::TestWithParam<help_width_case> {};

// The options wrapped to the terminal, the description as written, then one line per exit status,
// why help exits 0, and the manual.
TEST_P(help_width, fits_and_ends_with_the_statuses) {
    const help_width_case& c = GetParam();
    temp_dir dir;

    const run_result result = run_wsd(
        dir.path(), {"--help"}, {.on_terminal = c.on_terminal, .terminal_columns = c.columns});

    EXPECT_EQ(result.exit_status, 0);
    expect_help_text(result.out);
    std::size_t widest = 0;
    for (const std::string& line : non_empty_lines(result.out)) {
        if (line != example_line) {
            EXPECT_LE(line.size(), c.width) << line;
            widest = std::max(widest, line.size());
        }
    }
    EXPECT_GT(widest, c.width - 10) << "the lines use the width";
    const std::size_t statuses = result.out.find("\nExit status:\n");
    const std::size_t note = result.out.find("\n\nWithout -u", statuses);
    const std::size_t manual = result.out.find("\nThe manual: man wsd\n", note);
    ASSERT_NE(note, std::string::npos);
    EXPECT_EQ(manual + std::string_view("\nThe manual: man wsd\n").size(), result.out.size());
    const std::string tail = result.out.substr(statuses, note - statuses);
    EXPECT_THAT(
        non_empty_lines(tail),
        testing::ElementsAre(
            "Exit status:", "  0   the file was saved, or the help or version text was printed",
            "  1   another failure, such as running out of memory",
            "  2   the command line was rejected",
            "  3   connecting failed (URI, name, address, proxy, TLS, handshake)",
            "  4   the server broke the segment protocol",
            "  5   the connection failed or closed during the exchange",
            "  6   a wait ran out of time (--timeout)", "  7   the file could not be written",
            "  8   the bytes do not have the digest of --checksum",
            "  9   the item is larger than --max-filesize", "  10  the --exec command failed"));
    // Then the note on help without a download, wrapped as the rest, and the manual.
    std::string joined = result.out.substr(note + 2, manual - note - 3);
    std::replace(joined.begin(), joined.end(), '\n', ' ');
    EXPECT_EQ(joined, "Without -u, -m or -g (or with one of them empty) wsd prints this help and "
                      "exits with status 0, as it always has, so that running it bare shows how "
                      "to use it: a script checks that it passes all three, since status 0 alone "
                      "does not mean that a file was saved.");
}

const help_width_case help_widths[] = {
    {"pipe", terminal::none, 0, 80},
    {"terminal_without_a_width", terminal::standard_output, 0, 80},
    {"terminal_of_72_columns", terminal::standard_output, 72, 72},
    {"terminal_of_200_columns", terminal::standard_output, 200, 200},
};

INSTANTIATE_TEST_SUITE_P(, help_width, testing::ValuesIn(help_widths), case_name());

// A time below a second bounds the wait, and the diagnostic gives it as it was meant.
TEST(command_line, timeout_in_milliseconds_bounds_the_wait) {
    scripted_server server{{.mute = true}};
    temp_dir dir;

    const run_result result =
        run_wsd(dir.path(), {"-u", server.uri(), "-m", item, "-g", origin, "--timeout", "300ms"});

    EXPECT_EQ(result.exit_status, 6) << result.err;
    EXPECT_THAT(result.err, HasSubstr("wsd: error: timed out after 0.3 s "));
    EXPECT_LT(result.elapsed.count(), 10.0);
}

TEST(command_line, version_prints_the_banner) {
    temp_dir dir;
    const run_result result = run_wsd(dir.path(), {"--version"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out.substr(0, result.out.find('\n') + 1), "wsd 1.0.0\n");
    EXPECT_EQ(result.err, "");
}

TEST(command_line, help_example_names_the_program_by_its_basename) {
    temp_dir dir;
    std::filesystem::create_directories(dir / "some/dir");
    std::filesystem::create_symlink(WSD_BINARY, dir / "some/dir/wsd");

    const run_result result = run_wsd(dir.path(), {}, {.program = "./some/dir/wsd"});

    EXPECT_EQ(result.exit_status, 0) << result.err;
    expect_help_text(result.out);
}

} // namespace
