// -K: options from files, each line form, adding up with the command line or giving way to it,
// lines refused with their file and line, files that are no regular file, and the warning for
// header lines that every user may read.
#include "support/case_names.hpp"
#include "support/download.hpp"

#include <algorithm>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <tuple>

using namespace wsd_test;
using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

using wsd_test::PrintTo;

// "URI" in `text` as the server's URI.
std::string with_uri(std::string text, const scripted_server& server) {
    for (std::size_t at = text.find("URI"); at != std::string::npos; at = text.find("URI"))
        text.replace(at, 3, server.uri());
    return text;
}

struct config_case {
    std::string name;
    // Config files by name, written 0600 into the run's directory.
    std::map<std::string, std::string> files;
    std::vector<std::string> args;
    // The one file saved.
    std::string saved;
    // Header lines of the handshake, in order; none looked for when empty.
    std::vector<std::pair<std::string, std::string>> headers = {};
    // What standard output holds, where looked at.
    std::optional<std::string> out = std::nullopt;
};

class config_runs : public testing::TestWithParam<config_case> {};

TEST_P(config_runs, download_with_the_options_of_the_files) {
    const config_case& c = GetParam();
    scripted_server server{four_bytes()};
    temp_dir dir;
    for (const auto& [name, text] : c.files) {
        write_file(dir / name, with_uri(text, server));
        std::filesystem::permissions(dir / name, std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::owner_write);
    }
    std::vector<std::string> args;
    for (const std::string& arg : c.args)
        args.push_back(with_uri(arg, server));

    const run_result result = run_wsd(dir.path(), args);

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    if (c.out) {
        EXPECT_EQ(result.out, *c.out);
    }
    directory_listing expected = {{c.saved, "abcd"}};
    for (const auto& [name, text] : c.files)
        expected[name] = with_uri(text, server);
    EXPECT_EQ(directory_contents(dir.path()), expected);
    const auto& connections = server.finish();
    ASSERT_EQ(connections.size(), 1u);
    for (const auto& [name, value] : c.headers)
        EXPECT_EQ(connections[0].header_values(name), std::vector<std::string>{value}) << name;
    if (c.headers.size() == 2) {
        const auto& sent = connections[0].headers;
        const auto at = [&](const std::string& name) {
            return std::find_if(sent.begin(), sent.end(),
                                [&](const auto& header) { return header.first == name; });
        };
        EXPECT_LT(at(c.headers[0].first), at(c.headers[1].first));
    }
}

const std::vector<std::string> item_args = {"-u", "URI", "-g", origin, "-m", "item"};

INSTANTIATE_TEST_SUITE_P(
    , config_runs,
    testing::Values(config_case{"each_line_form",
                                {{"c.conf", "# options\n"
                                            "\n"
                                            "--uri URI\r\n"
                                            "origin = " +
                                                origin +
                                                "\n"
                                                "  -x 1\n"
                                                "   # indented comment\n"
                                                "--first-message=item\n"
                                                "header = \"X-A: \\\"q\\\" \\\\ #1\"  \n"
                                                "-HX-B: 2\n"
                                                "output out.mp4\n"
                                                "no-clobber\n"}},
                                {"-K", "c.conf"},
                                "out.mp4",
                                {{"X-A", "\"q\" \\ #1"}, {"X-B", "2"}}},
                    config_case{"file_value_used",
                                {{"c.conf", "output = file.mp4\n"}},
                                with({"-K", "c.conf"}, item_args),
                                "file.mp4"},
                    config_case{"command_line_wins_over_a_file",
                                {{"c.conf", "output = file.mp4\n"}},
                                with({"-o", "cli.mp4", "-K", "c.conf"}, item_args),
                                "cli.mp4"},
                    config_case{"command_line_wins_over_what_it_excludes",
                                {{"c.conf", "json\n"}},
                                with({"--progress", "none", "-K", "c.conf"}, item_args),
                                "item.mp4",
                                {},
                                ""},
                    config_case{"later_file_wins_over_an_earlier",
                                {{"a.conf", "-o a.mp4\n"}, {"b.conf", "--output=b.mp4\n"}},
                                with({"-K", "a.conf", "--config", "b.conf"}, item_args),
                                "b.mp4"},
                    config_case{"repeatable_options_add_up_files_first",
                                {{"c.conf", "-H X-A: 1\n"}},
                                with(item_args, {"-H", "X-B: 2", "-K", "c.conf"}),
                                "item.mp4",
                                {{"X-A", "1"}, {"X-B", "2"}}},
                    config_case{"what_an_option_needs_from_the_command_line",
                                {{"c.conf", "retry-delay = 0\n"}},
                                with({"--retry", "1", "-K", "c.conf"}, item_args),
                                "item.mp4"},
                    config_case{
                        "standard_input_empty", {}, with({"-K", "-"}, item_args), "item.mp4"}),
    case_name{});

struct refused_case {
    std::string name;
    std::string file;
    std::string said;
    std::vector<std::string> args = {"-K", "c.conf"};
};

class config_refused : public testing::TestWithParam<refused_case> {};

TEST_P(config_refused, ends_with_2_before_connecting) {
    const refused_case& c = GetParam();
    scripted_server server{four_bytes()};
    temp_dir dir;
    write_file(dir / "c.conf", c.file);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);

    const run_result result =
        run_wsd(dir.path(), with(c.args, {"-u", server.uri(), "-g", origin, "-m", "item"}));

    EXPECT_EQ(result.exit_status, 2) << result.err;
    EXPECT_EQ(result.err, "wsd: error: " + c.said + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(server.finish().empty());
    EXPECT_LT(result.elapsed, 10s);
}

INSTANTIATE_TEST_SUITE_P(
    , config_refused,
    testing::Values(
        refused_case{"unknown_option", "quite\n",
                     "c.conf:1: unknown option --quite; did you mean --quiet?"},
        refused_case{"bad_value", "# timeout\n\ntimeout = 5 minutes\n",
                     "c.conf:3: --timeout takes seconds, such as 30 or 2.5, or a time with its "
                     "unit: 500ms, 10s, 2m, 1h (not \"5 minutes\")"},
        refused_case{"open_quote", "\norigin \"abc\n",
                     "c.conf:2: the value's double quote is not "
                     "closed"},
        refused_case{"text_after_the_quote", "origin \"a\" b\n",
                     "c.conf:1: text after the value's closing "
                     "quote"},
        refused_case{"end_of_options", "--\n", "c.conf:1: -- is no option"},
        refused_case{"config_inside", "-K other.conf\n",
                     "c.conf:1: -K cannot be used in a config "
                     "file"},
        refused_case{"long_config_inside", "config = other.conf\n",
                     "c.conf:1: -K cannot be used in a config file"},
        refused_case{"value_to_the_end_of_the_line", "-x 1 2\n",
                     "c.conf:1: -x takes 1 to 16, or auto (not \"1 2\")"},
        refused_case{"standard_input_with_the_list",
                     "",
                     "-K - and -i - cannot both read standard input",
                     {"-K", "-", "-i", "-"}},
        refused_case{"fifo",
                     "",
                     "-K fifo: no regular file: a config file is read whole before the run (- "
                     "reads standard input)",
                     {"-K", "fifo"}},
        refused_case{"directory",
                     "",
                     "-K .: no regular file: a config file is read whole before the run (- reads "
                     "standard input)",
                     {"-K", "."}},
        refused_case{"missing",
                     "",
                     "-K missing.conf: cannot open it: No such file or directory",
                     {"-K", "missing.conf"}}),
    case_name{});

// Header lines may carry secrets: a file every user may read gets a note, one of the owner's
// alone or without header lines none.
TEST(config, readable_by_all_with_header_lines_warns) {
    const std::string warning = "wsd: warning: c.conf holds header lines, which may carry "
                                "secrets, and every user may read it (chmod 600 c.conf)\n";
    for (const auto& [mode, text, warned] :
         {std::tuple{mode_t{0644}, std::string("-H X-A: 1\n"), true},
          std::tuple{mode_t{0600}, std::string("-H X-A: 1\n"), false},
          std::tuple{mode_t{0644}, std::string("-x 1\n"), false}}) {
        scripted_server server{four_bytes()};
        temp_dir dir;
        write_file(dir / "c.conf", text);
        ASSERT_EQ(::chmod((dir / "c.conf").c_str(), mode), 0);
        const run_result result =
            run_wsd(dir.path(), with(download_args(server), {"-K", "c.conf"}));
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.err, warned ? warning : "") << text;
    }
}

} // namespace
