// The cookies of a cookies.txt: each line read or refused with its number, and which cookies go
// to a host, path and scheme at a time.
#include "download/failure.hpp"
#include "download/protocol/cookie_file.hpp"
#include "support/case_names.hpp"

#include <gtest/gtest.h>

namespace {

using wsd_test::PrintTo;

// A row gives either the cookies read or a refusal, and the defaults let it leave the other out.
struct parse_case {
    std::string name;
    std::string text;
    // The cookies read; or, for a refusal, the start of its reason after "c.txt:LINE: ".
    std::vector<wsd::cookie> read = {};
    // Empty for a text that is accepted. It is compared from the first character of the message,
    // so the rows write out the file name and line number as well.
    std::string refused = "";
};

class cookie_file_lines : public testing::TestWithParam<parse_case> {};

TEST_P(cookie_file_lines, are_read_or_refused_with_their_number) {
    const parse_case& c = GetParam();
    // The row itself chooses the path. The return below keeps accepted rows away from the part
    // that expects an exception.
    if (c.refused.empty()) {
        EXPECT_EQ(wsd::parse_cookie_file(c.text, "c.txt"), c.read);
        return;
    }
    try {
        (void)wsd::parse_cookie_file(c.text, "c.txt");
        // Reached when nothing was thrown, which would otherwise let the test pass without a
        // check.
        ADD_FAILURE() << "accepted";
    } catch (const wsd::failure& refusal) {
        EXPECT_EQ(refusal.kind(), wsd::failure_kind::command_line);
        EXPECT_TRUE(std::string(refusal.what()).starts_with(c.refused)) << refusal.what();
        // A refusal must not repeat a cookie's value, as messages end up on screens and in logs.
        // Rows with s3cret in their line would fail here if it did.
        EXPECT_EQ(std::string(refusal.what()).find("s3cret"), std::string::npos);
    }
}

// The members follow the order of the fields in a line: domain, subdomains, path, secure, expiry,
// name, value. It is defined before the table because the rows copy it, and objects in one file
// are initialised in order.
const wsd::cookie plain = {"example.com", false, "/", false, 0, "a", "1"};

const parse_case parse_cases[] = {
    {"one_line", "example.com\tFALSE\t/\tFALSE\t0\ta\t1\n", {plain}},
    {"last_line_without_a_line_feed", "example.com\tFALSE\t/\tFALSE\t0\ta\t1", {plain}},
    {"crlf_comments_and_blank_lines",
     "# Netscape HTTP Cookie File\r\n\r\n  \t\nexample.com\tFALSE\t/\tFALSE\t0\ta\t1\r\n#x\n",
     {plain}},
    {"http_only_prefix", "#HttpOnly_example.com\tFALSE\t/\tFALSE\t0\ta\t1\n", {plain}},
    {"leading_dot_takes_subdomains",
     ".Example.COM\tFALSE\t/p\ttrue\t1700000000\tn\tv w\n",
     {{"example.com", true, "/p", true, 1700000000, "n", "v w"}}},
    {"empty_value_and_path",
     "example.com\tTRUE\t\tFALSE\t0\ta\t\n",
     {{"example.com", true, "/", false, 0, "a", ""}}},
    {"expiry_past_64_bits",
     "example.com\tFALSE\t/\tFALSE\t99999999999999999999999\ta\t1\n",
     {{"example.com", false, "/", false, INT64_MAX, "a", "1"}}},
    {"six_fields", "x\n# c\nexample.com\tFALSE\t/\tFALSE\t0\ta\n", {}, "c.txt:1: a cookie's line"},
    {"eight_fields", "example.com\tFALSE\t/\tFALSE\t0\ta\t1\t2\n", {}, "c.txt:1: a cookie's line"},
    {"spaces_for_tabs", "example.com FALSE / FALSE 0 a s3cret\n", {}, "c.txt:1: a cookie's line"},
    {"bad_flag",
     "\nexample.com\tyes\t/\tFALSE\t0\ta\ts3cret\n",
     {},
     "c.txt:2: the subdomains field is TRUE or FALSE, not \"yes\""},
    {"bad_secure_flag",
     "example.com\tFALSE\t/\t1\t0\ta\ts3cret\n",
     {},
     "c.txt:1: the secure field is TRUE or FALSE, not \"1\""},
    {"negative_expiry", "example.com\tFALSE\t/\tFALSE\t-1\ta\ts3cret\n", {}, "c.txt:1: the expiry"},
    {"empty_expiry", "example.com\tFALSE\t/\tFALSE\t\ta\ts3cret\n", {}, "c.txt:1: the expiry"},
    {"empty_domain",
     "\tFALSE\t/\tFALSE\t0\ta\ts3cret\n",
     {},
     "c.txt:1: the domain \"\" is no host"},
    {"only_a_dot",
     ".\tFALSE\t/\tFALSE\t0\ta\ts3cret\n",
     {},
     "c.txt:1: the domain \".\" is no host"},
    {"two_dots", "..a.example\tFALSE\t/\tFALSE\t0\ta\ts3cret\n", {}, "c.txt:1: the domain"},
    {"no_name", "example.com\tFALSE\t/\tFALSE\t0\t\ts3cret\n", {}, "c.txt:1: the cookie has no"},
    {"semicolon_in_a_value",
     "example.com\tFALSE\t/\tFALSE\t0\ta\ts3cret; b=2\n",
     {},
     "c.txt:1: the name or value"},
    {"equals_in_a_name", "example.com\tFALSE\t/\tFALSE\t0\ta=b\ts3cret\n", {}, "c.txt:1: the name"},
    {"control_in_a_value",
     "example.com\tFALSE\t/\tFALSE\t0\ta\ts3cret\x01\n",
     {},
     "c.txt:1: the name or value"},
    {"cr_inside_a_line",
     "example.com\tFALSE\t/\tFALSE\t0\ta\ts3\rcret\n",
     {},
     "c.txt:1: the name or value"},
};

// The empty first argument leaves the suite without a prefix.
INSTANTIATE_TEST_SUITE_P(, cookie_file_lines, testing::ValuesIn(parse_cases),
                         wsd_test::case_name());

// One request, made to the jar below. The flag secure tells whether the connection is encrypted,
// as over wss.
struct match_case {
    std::string name;
    std::string host;
    std::string path;
    bool secure;
    // The names of the cookies sent, in order, of those below.
    std::string sent;
};

// At 1000 seconds past 1970.
const std::vector<wsd::cookie> jar = {
    {"example.com", true, "/", false, 0, "root", "1"},
    {"example.com", false, "/", false, 0, "exact", "1"},
    {"media.example.com", false, "/media", false, 2000, "deep", "1"},
    {"media.example.com", false, "/", true, 0, "secure", "1"},
    {"media.example.com", false, "/", false, 1000, "expired", "1"},
    {"127.0.0.1", true, "/", false, 0, "address", "1"},
    {"0.0.1", true, "/", false, 0, "address_tail", "1"},
};

class cookie_match : public testing::TestWithParam<match_case> {};

TEST_P(cookie_match, sends_what_a_browser_would) {
    const match_case& c = GetParam();
    // The names are joined in the order returned, so a wrong order fails as well as a wrong
    // choice.
    std::string sent;
    // The last argument is the present time. At 1000 the cookie that expires at 1000 is already
    // gone, the one for 2000 is still sent, and an expiry of 0 never runs out.
    for (const wsd::cookie& each : wsd::matching_cookies(jar, c.host, c.path, c.secure, 1000))
        sent += (sent.empty() ? "" : " ") + each.name;
    EXPECT_EQ(sent, c.sent);
}

const match_case match_cases[] = {
    {"the_domain_itself", "example.com", "/", false, "root exact"},
    {"a_subdomain", "media.example.com", "/", false, "root"},
    {"a_subdomain_below_the_path", "media.example.com", "/media/x", false, "deep root"},
    {"the_path_itself", "media.example.com", "/media", false, "deep root"},
    {"a_path_cut_in_a_segment", "media.example.com", "/mediax", false, "root"},
    {"secure_over_wss", "media.example.com", "/media/", true, "deep root secure"},
    {"names_in_capitals", "MEDIA.example.COM", "/", true, "root secure"},
    {"a_name_that_only_ends_alike", "badexample.com", "/", true, ""},
    {"an_address_exactly", "127.0.0.1", "/", false, "address"},
    {"no_subdomains_of_an_address", "10.0.0.1", "/", false, ""},
};

INSTANTIATE_TEST_SUITE_P(, cookie_match, testing::ValuesIn(match_cases), wsd_test::case_name());

TEST(cookie_line, joins_names_and_values) {
    EXPECT_EQ(wsd::cookie_line({}), "");
    // Joining neither sorts nor filters: root stays before deep, the reverse of what
    // matching_cookies returns for a path below /media.
    EXPECT_EQ(wsd::cookie_line({jar[0], jar[2]}), "root=1; deep=1");
}

} // namespace
