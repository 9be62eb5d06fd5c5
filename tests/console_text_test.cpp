#include "download/console_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(printable, leaves_ordinary_text_as_it_came) {
    for (const std::string& text : {"0_100_10"s, "0_100_10\n"s, "tab\there"s, "\xc3\xa9t\xc3\xa9"s,
                                    "back\\slash"s, "\xc2\xa0no-break"s})
        EXPECT_EQ(wsd::printable(text), text);
}

TEST(printable, escapes_what_could_drive_a_terminal) {
    EXPECT_EQ(wsd::printable("\x1b[2J0_1_1"), "\\x1b[2J0_1_1");
    EXPECT_EQ(wsd::printable("a\rb\0c"s), "a\\x0db\\x00c");
    EXPECT_EQ(wsd::printable("\x7f\x01\x1f"), "\\x7f\\x01\\x1f");
    EXPECT_EQ(wsd::printable("\xc2\x9b"
                             "31m"),
              "\\u009b31m"); // C1 control sequence introducer
    EXPECT_EQ(wsd::printable("\xc2\x80\xc2\x9f"), "\\u0080\\u009f");
}

TEST(printable_line, keeps_a_diagnostic_on_one_line) {
    EXPECT_EQ(wsd::printable_line("two\nlines\tand\x1b"), "two\\x0alines\\x09and\\x1b");
    EXPECT_EQ(wsd::printable_line("\xc3\xa9 \xc2\x85"), "\xc3\xa9 \\u0085");
}

} // namespace
