// The lines of a -K file: the option each line names and its value.
#include "download/config_file.hpp"
#include "download/failure.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace {

using option = std::pair<std::string, std::optional<std::string>>;

// An option's name comes back as written, with its dashes or without them.
TEST(config_options, read_each_line_form) {
    // The outer std::nullopt is a line that names no option. The inner one is an option without a
    // value, which differs from an empty value: -q gives none, output = gives "". The first =
    // separates, so header = a=b keeps a=b, and a # after the start of the option is part of the
    // value.
    const std::pair<const char*, std::optional<option>> cases[] = {
        {"--timeout 5", option{"--timeout", "5"}},
        {"--timeout=5", option{"--timeout", "5"}},
        {"timeout = 5", option{"timeout", "5"}},
        {"timeout=5", option{"timeout", "5"}},
        {"timeout 5", option{"timeout", "5"}},
        {"\t timeout \t=\t 5 \t", option{"timeout", "5"}},
        {"-x 4", option{"-x", "4"}},
        {"-x4", option{"-x", "4"}},
        {"-q", option{"-q", std::nullopt}},
        {"no-clobber", option{"no-clobber", std::nullopt}},
        {"output =", option{"output", ""}},
        {"--output=", option{"--output", ""}},
        {"-H X-A: 1 # not a comment", option{"-H", "X-A: 1 # not a comment"}},
        {"header = a=b", option{"header", "a=b"}},
        {"header \"X: \\\"a\\\" \\\\ \\n\\t\\r \\q\"", option{"header", "X: \"a\" \\ \n\t\r q"}},
        {"header \"\"", option{"header", ""}},
        {"origin \"a\" ", option{"origin", "a"}},
        {"--uri ws://h/\r", option{"--uri", "ws://h/"}},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"# -x 4", std::nullopt},
        {"  # -x 4", std::nullopt},
    };
    for (const auto& [line, expected] : cases) {
        const auto options = wsd::config_options(line, "f");
        // An assertion that ends the test, because options[0] below would read past the end of an
        // empty result.
        ASSERT_EQ(options.size(), expected ? 1u : 0u) << line;
        if (expected) {
            EXPECT_EQ(options[0].name, expected->first) << line;
            EXPECT_EQ(options[0].value, expected->second) << line;
        }
    }
}

TEST(config_options, number_the_lines_and_refuse_open_quotes_with_them) {
    const auto options = wsd::config_options("# a\n\n-q\r\n\n--json\n", "f");
    ASSERT_EQ(options.size(), 2u);
    EXPECT_EQ(options[0].line, 3u);
    EXPECT_EQ(options[1].line, 5u);
    // Each std::pair deduces two const char* members, so texts of different lengths fit in one
    // list. In the second text the last quote is escaped and therefore does not close the value.
    for (const auto& [text, said] :
         {std::pair{"-q\norigin \"a", "f:2: the value's double quote is not closed"},
          std::pair{"origin \"a\\\"", "f:1: the value's double quote is not closed"},
          std::pair{"origin \"a\"b", "f:1: text after the value's closing quote"}}) {
        try {
            wsd::config_options(text, "f");
            // Records the failure without leaving the test, so the remaining texts are still
            // tried.
            ADD_FAILURE() << text;
        } catch (const wsd::failure& failed) {
            EXPECT_EQ(failed.kind(), wsd::failure_kind::command_line);
            EXPECT_STREQ(failed.what(), said);
        }
    }
}

} // namespace
