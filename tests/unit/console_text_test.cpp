/*
 * Checks how text is made ready for a terminal or a trace: bytes from outside are escaped, secret
 * header values hidden, raw bytes dumped in hex, and progress figures put into words. The
 * functions under test take plain values and return a string, so the tests share no state and can
 * run in any order. Where there are many cases they stand in tables, and whole strings are
 * compared, down to spacing and rounding. Of the two escapers, one lets line feeds and tabs
 * through and the other does not.
 */
#include "download/console/console_text.hpp"
#include "download/console/trace_log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(printable, leaves_ordinary_text_as_it_came) {
    // The s suffix makes std::string objects, which gives the list one element type. The no-break
    // space is U+00A0, the first code point after the C1 controls, and so marks where escaping
    // stops.
    for (const std::string& text : {"0_100_10"s, "0_100_10\n"s, "tab\there"s, "\xc3\xa9t\xc3\xa9"s,
                                    "back\\slash"s, "\xc2\xa0no-break"s})
        EXPECT_EQ(wsd::printable(text), text);
}

TEST(printable, escapes_what_could_drive_a_terminal) {
    EXPECT_EQ(wsd::printable("\x1b[2J0_1_1"), "\\x1b[2J0_1_1");
    // The s suffix takes the length from the literal. As a plain C string the text would end at
    // the NUL, and the c after it would go untested.
    EXPECT_EQ(wsd::printable("a\rb\0c"s), "a\\x0db\\x00c");
    EXPECT_EQ(wsd::printable("\x7f\x01\x1f"), "\\x7f\\x01\\x1f");
    // The literal is in two pieces because a hex escape takes every hex digit that follows: \x9b31
    // would be read as one number.
    EXPECT_EQ(wsd::printable("\xc2\x9b"
                             "31m"),
              "\\u009b31m"); // C1 control sequence introducer
    EXPECT_EQ(wsd::printable("\xc2\x80\xc2\x9f"), "\\u0080\\u009f");
}

TEST(printable_line, keeps_a_diagnostic_on_one_line) {
    EXPECT_EQ(wsd::printable_line("two\nlines\tand\x1b"), "two\\x0alines\\x09and\\x1b");
    EXPECT_EQ(wsd::printable_line("\xc3\xa9 \xc2\x85"), "\xc3\xa9 \\u0085");
}

// One input with the result of both escapers, which differ here just in the row with a line feed
// and a tab.
struct escape_case {
    const char* name;
    std::string text;
    std::string shown;      // by printable
    std::string shown_line; // by printable_line
};

// Every byte class that outside text may hold, as each escaper shows it.
TEST(printable, shows_each_class_of_byte_harmlessly) {
    const escape_case cases[] = {
        {"ascii", "ok 1", "ok 1", "ok 1"},
        {"line_feed_and_tab", "a\nb\tc", "a\nb\tc", "a\\x0ab\\x09c"},
        {"c0_and_del", "\x1b\r\x7f", "\\x1b\\x0d\\x7f", "\\x1b\\x0d\\x7f"},
        {"c1_in_utf8", "\xc2\x9b", "\\u009b", "\\u009b"},
        {"bare_c1_byte",
         "\x9b"
         "31m",
         "\\x9b31m", "\\x9b31m"},
        {"lone_lead_byte", "\xc3", "\\xc3", "\\xc3"},
        {"lead_byte_then_ascii", "\xe2\x80x", "\\xe2\\x80x", "\\xe2\\x80x"},
        {"overlong_slash", "\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},
        {"overlong_nul", "\xe0\x80\x80", "\\xe0\\x80\\x80", "\\xe0\\x80\\x80"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
        {"beyond_unicode", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80"},
        {"right_to_left_override",
         "a\xe2\x80\xae"
         "b",
         "a\\u202eb", "a\\u202eb"},
        {"embedding", "\xe2\x80\xaa", "\\u202a", "\\u202a"},
        {"isolates", "\xe2\x81\xa6\xe2\x81\xa9", "\\u2066\\u2069", "\\u2066\\u2069"},
        {"two_byte_letter", "\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
        {"three_byte_letter", "\xe2\x82\xac", "\xe2\x82\xac", "\xe2\x82\xac"},
        {"four_byte_letter", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"nul", "a\0b"s, "a\\x00b", "a\\x00b"},
    };
    for (const escape_case& c : cases) {
        // Adds the row's name to a failure message, since the escaped strings alone do not tell
        // the rows apart.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wsd::printable(c.text), c.shown);
        EXPECT_EQ(wsd::printable_line(c.text), c.shown_line);
    }
}

// A width of 0 sets no limit, and a total of 0 gives no percentage.
struct meter_case {
    std::size_t bytes;
    std::int64_t total;
    double seconds;
    std::size_t width;
    std::string line;
};

TEST(meter_line, shows_human_units_then_percent_rate_and_time_left_within_the_width) {
    // The time left is rounded up: 1536 of 4096 bytes in 1 s leave 2560 bytes, or 1.67 s, shown as
    // 0:02. Without a usable rate, rate or time left is shown as dashes, and more bytes than the
    // total leave 0:00. The full line for 1536 bytes has 47 characters, so it fits a width of 48
    // but loses its last part at 47.
    const meter_case cases[] = {
        {3145728, 3000000000, 0.0074, 0, "3.0 MiB of 2.8 GiB  0.1%  405 MiB/s  0:08 left"},
        {0, 1000, 0.5, 0, "0 B of 1000 B  0.0%  --- B/s  -:-- left"},
        {500, 1000, 0, 0, "500 B of 1000 B  50.0%  --- B/s  -:-- left"},
        {500, 1000, 1, 0, "500 B of 1000 B  50.0%  500 B/s  0:01 left"},
        {1536, 4096, 1, 0, "1.5 KiB of 4.0 KiB  37.5%  1.5 KiB/s  0:02 left"},
        {std::size_t{912} << 20, std::int64_t{1} << 30, 1, 0,
         "912 MiB of 1.0 GiB  89.1%  912 MiB/s  0:01 left"},
        {std::size_t{3} << 30, std::int64_t{30} << 30, 1, 0,
         "3.0 GiB of 30 GiB  10.0%  3.0 GiB/s  0:09 left"},
        {1 << 20, std::int64_t{1} << 40, 1, 0,
         "1.0 MiB of 1.0 TiB  0.0%  1.0 MiB/s  291:16:15 left"},
        {1, std::int64_t{1} << 62, 1000, 0, "1 B of 4.0 EiB  0.0%  0 B/s  -:-- left"},
        {8, 4, 1, 0, "8 B of 4 B  200.0%  8 B/s  0:00 left"},
        {4, 0, 1, 0, "4 B  --%  4 B/s  0:00 left"},
        // Narrower: the parts at the end go first, and the last column stays free.
        {1536, 4096, 1, 48, "1.5 KiB of 4.0 KiB  37.5%  1.5 KiB/s  0:02 left"},
        {1536, 4096, 1, 47, "1.5 KiB of 4.0 KiB  37.5%  1.5 KiB/s"},
        {1536, 4096, 1, 30, "1.5 KiB of 4.0 KiB  37.5%"},
        {1536, 4096, 1, 20, "1.5 KiB of 4.0 KiB"},
        {1536, 4096, 1, 10, "1.5 KiB o"},
    };
    for (const meter_case& c : cases)
        EXPECT_EQ(wsd::meter_line(c.bytes, c.total, c.seconds, c.width), c.line) << c.width;
}

TEST(meter_summary, gives_the_elapsed_time_and_the_average_rate) {
    EXPECT_EQ(wsd::meter_summary(std::size_t{824} << 20, 2),
              "received 824 MiB in 2.0 s (412 MiB/s on average)");
    // The average comes from the exact time, not from the rounded one shown: 4 bytes in 0.25 s are
    // 16 B/s, whereas 0.2 s would give 20.
    EXPECT_EQ(wsd::meter_summary(4, 0.25), "received 4 B in 0.2 s (16 B/s on average)");
    // From an hour on the time is given as a clock: 3725 s is 1 h, 2 min and 5 s.
    EXPECT_EQ(wsd::meter_summary(std::size_t{3} << 30, 3725),
              "received 3.0 GiB in 1:02:05 (844 KiB/s on average)");
    // With no time elapsed there is nothing to divide by, so the average is left out.
    EXPECT_EQ(wsd::meter_summary(0, 0), "received 0 B in 0.0 s");
}

// What -v and --trace show of a header line: the values that are secrets, and only those,
// whatever the case of the name.
TEST(redacted_header_line, hides_credentials_and_cookies_both_ways) {
    // The name has to match as a whole: Cookies and X-Set-Cookie-Note contain a secret header's
    // name and are still shown. A hidden line keeps its name as spelled.
    const std::pair<std::string, std::string> cases[] = {
        {"Authorization: Basic Ym9iOnB3", "Authorization: [redacted]"},
        {"proxy-authorization: Basic Ym9iOnB3", "proxy-authorization: [redacted]"},
        {"Cookie: session=s3cret; theme=dark", "Cookie: [redacted]"},
        {"COOKIE:session=s3cret", "COOKIE: [redacted]"},
        {"Set-Cookie: id=s3cret; Path=/; HttpOnly", "Set-Cookie: [redacted]"},
        {"Cookies: not a header of cookies", "Cookies: not a header of cookies"},
        {"X-Set-Cookie-Note: shown", "X-Set-Cookie-Note: shown"},
        {"Origin: https://www.example.org", "Origin: https://www.example.org"},
    };
    for (const auto& [line, shown] : cases)
        EXPECT_EQ(wsd::redacted_header_line(line), shown) << line;
}

// A dump written in parts is the dump of the whole: the offsets go on from the part before.
TEST(hex_dump, in_parts_of_whole_rows_is_the_dump_of_the_whole) {
    std::string bytes;
    // 37 is odd, so the first 256 steps give each byte value once, and the dump meets printable
    // and unprintable bytes alike.
    for (int i = 0; i < 300; ++i)
        bytes += static_cast<char>(i * 37);
    // The first part has to end where a row ends, or its last row would be a short one that the
    // whole dump does not have. The second part is told its offset, 160.
    EXPECT_EQ(wsd::hex_dump(bytes.substr(0, 160)) + wsd::hex_dump(bytes.substr(160), 160),
              wsd::hex_dump(bytes));
    // The offset is in hex, and a short row is padded so that its text stays in the same column.
    EXPECT_EQ(wsd::hex_dump("ab\x7f", 0x10000),
              "10000: 61 62 7f                                        ab.\n");
}

} // namespace
