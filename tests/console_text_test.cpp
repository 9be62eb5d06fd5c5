#include "download/console_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(printable, leaves_ordinary_text_as_it_came) {
    // A backslash comes back single, so escaped output can't be turned back into its input with
    // certainty. U+00A0 is the first code point past the C1 controls and must stay.
    for (const std::string& text : {"0_100_10"s, "0_100_10\n"s, "tab\there"s, "\xc3\xa9t\xc3\xa9"s,
                                    "back\\slash"s, "\xc2\xa0no-break"s})
        EXPECT_EQ(wsd::printable(text), text);
}

TEST(printable, escapes_what_could_drive_a_terminal) {
    EXPECT_EQ(wsd::printable("\x1b[2J0_1_1"), "\\x1b[2J0_1_1");
    // The s suffix keeps the bytes after the embedded NUL; a plain literal would end there.
    EXPECT_EQ(wsd::printable("a\rb\0c"s), "a\\x0db\\x00c");
    EXPECT_EQ(wsd::printable("\x7f\x01\x1f"), "\\x7f\\x01\\x1f");
    // The literal is split because a hex escape takes every hex digit that follows, so 3 and 1
    // would join \x9b.
    EXPECT_EQ(wsd::printable("\xc2\x9b"
                             "31m"),
              "\\u009b31m"); // C1 control sequence introducer
    EXPECT_EQ(wsd::printable("\xc2\x80\xc2\x9f"), "\\u0080\\u009f");
}

TEST(printable_line, keeps_a_diagnostic_on_one_line) {
    EXPECT_EQ(wsd::printable_line("two\nlines\tand\x1b"), "two\\x0alines\\x09and\\x1b");
    EXPECT_EQ(wsd::printable_line("\xc3\xa9 \xc2\x85"), "\xc3\xa9 \\u0085");
}

struct meter_case {
    std::size_t bytes;
    std::int64_t total;
    double seconds;
    std::string line;
};

TEST(meter_line, shows_the_exact_count_then_percent_rate_and_time_left) {
    const meter_case cases[] = {
        {3145728, 3000000000, 0.0074, "3145728/3000000000  0.1%  405 MiB/s  0:08 left"},
        {0, 1000, 0.5, "0/1000  0.0%  --- B/s  -:-- left"},
        {500, 1000, 0, "500/1000  50.0%  --- B/s  -:-- left"},
        {500, 1000, 1, "500/1000  50.0%  500 B/s  0:01 left"},
        {1536, 4096, 1, "1536/4096  37.5%  1.5 KiB/s  0:02 left"},
        {std::size_t{3} << 30, std::int64_t{30} << 30, 1,
         "3221225472/32212254720  10.0%  3.0 "
         "GiB/s  0:09 left"},
        {1 << 20, std::int64_t{1} << 40, 1,
         "1048576/1099511627776  0.0%  1.0 MiB/s  291:16:15 left"},
        {1, std::int64_t{1} << 62, 1000, "1/4611686018427387904  0.0%  0 B/s  -:-- left"},
        {8, 4, 1, "8/4  200.0%  8 B/s  0:00 left"},
        {4, 0, 1, "4/0  --%  4 B/s  0:00 left"},
    };
    for (const meter_case& c : cases)
        EXPECT_EQ(wsd::meter_line(c.bytes, c.total, c.seconds), c.line);
}

} // namespace
