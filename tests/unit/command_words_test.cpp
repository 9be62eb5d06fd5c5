// The words of --exec, split as a POSIX shell splits them, without expanding anything.
#include "download/failure.hpp"
#include "download/job/exec_hook.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using words = std::vector<std::string>;

// A backslash between single quotes stays as it is, so '\n' keeps two characters. Between double
// quotes it escapes a double quote, a backslash, $, a backquote or a line feed, and \x keeps its
// backslash.
TEST(command_words, splits_as_a_shell_and_refuses_open_quotes) {
    // An expected std::nullopt stands for a refusal. A pair of quotes with nothing inside still
    // makes a word, so '' "" x gives three, while blanks alone give none and are refused.
    const std::pair<const char*, std::optional<words>> cases[] = {
        {"gzip -9 {}", words{"gzip", "-9", "{}"}},
        {"  a \t b\n c  ", words{"a", "b", "c"}},
        {"pre{}post", words{"pre{}post"}},
        {"'a  b' c", words{"a  b", "c"}},
        {"'it''s'", words{"its"}},
        {"'\\n \"x\" $HOME'", words{"\\n \"x\" $HOME"}},
        {"\"a \\\" \\\\ \\$ \\` \\x\"", words{"a \" \\ $ ` \\x"}},
        {"\"a\\\nb\"", words{"ab"}},
        {"a\\ b \\'c\\\"", words{"a b", "'c\""}},
        {"a\\\nb", words{"ab"}},
        {"'' \"\" x", words{"", "", "x"}},
        {"a\"b\"'c'd", words{"abcd"}},
        // Nothing is expanded, no operator or comment is seen.
        {"echo $HOME `id` *.mp4 ~ # a|b;c&d>e",
         words{"echo", "$HOME", "`id`", "*.mp4", "~", "#", "a|b;c&d>e"}},
        {"", std::nullopt},
        {" \t\n", std::nullopt},
        {"echo 'a", std::nullopt},
        {"echo \"a", std::nullopt},
        {"echo \"a\\\"", std::nullopt},
        {"echo a\\", std::nullopt},
    };
    for (const auto& [command, expected] : cases) {
        // Stays empty when command_words throws, so the one comparison below covers both results:
        // a wrong refusal and a wrong acceptance each fail it.
        std::optional<words> split;
        try {
            split = wsd::command_words(command);
        } catch (const wsd::failure& failed) {
            EXPECT_EQ(failed.kind(), wsd::failure_kind::command_line) << command;
        }
        EXPECT_EQ(split, expected) << command;
    }
}

TEST(command_words, says_where_the_open_quote_is) {
    try {
        // Characters count from 1: the quote follows l, s and a blank, so it is character 4.
        wsd::command_words("ls \"a b");
        FAIL();
    } catch (const wsd::failure& failed) {
        EXPECT_STREQ(failed.what(), "--exec: the double quote at character 4 is not closed");
    }
}

} // namespace
