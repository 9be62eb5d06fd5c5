// Header lines from the command line: what is accepted as it goes on the wire, and what is refused
// before anything is connected.
#include "download/failure.hpp"
#include "download/protocol/handshake_header.hpp"
#include "support/case_names.hpp"

#include <gtest/gtest.h>

namespace {

using wsd_test::PrintTo;

// A refused row leaves the name and value empty, and they are not looked at.
struct header_case {
    std::string name;
    std::string line;
    // The name and value sent, or, for a refused line, nothing and a part of the reason.
    std::string sent_name;
    std::string sent_value;
    // Empty for a line that is accepted.
    std::string reason = "";
};

class header_option : public testing::TestWithParam<header_case> {};

TEST_P(header_option, is_sent_as_given_or_refused_with_the_reason) {
    const header_case& c = GetParam();
    // The reason decides, and not an empty value, because an empty value is valid: X-Empty: is
    // sent with nothing after the colon.
    if (c.reason.empty()) {
        EXPECT_EQ(wsd::header_from_option("-H", c.line), std::make_pair(c.sent_name, c.sent_value));
        return;
    }
    try {
        wsd::header_from_option("-H", c.line);
        // Without this, a line wrongly accepted would pass unnoticed.
        ADD_FAILURE() << "accepted";
    } catch (const wsd::failure& refused) {
        EXPECT_EQ(refused.kind(), wsd::failure_kind::command_line);
        const std::string message = refused.what();
        // The message opens with the option's name as the caller gave it and then a quote. The
        // reason is searched for in the rest, so a row need not repeat the whole message.
        EXPECT_TRUE(message.starts_with("-H \"")) << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
}

// Both reasons are defined before the table because its rows copy them while the file's objects
// are initialised in order.
const std::string control = "the value holds a control character";
const std::string handshake = "the WebSocket handshake sets it";

// The first colon splits the line, so X-Url keeps the colons of its value, and spaces and tabs
// around the value are dropped. A line break before that colon is refused as part of the name, one
// after it as a control character in the value. The nul row passes its length, 10, because a plain
// literal would end at the NUL after X-A: 1. Names the handshake sets itself are refused in any
// case, as hOsT shows.
const header_case header_cases[] = {
    {"plain", "X-Token: abc", "X-Token", "abc"},
    {"space_around_the_value_dropped", "Cookie: \t a=b; c=d  ", "Cookie", "a=b; c=d"},
    {"no_space_after_the_colon", "X-A:1", "X-A", "1"},
    {"empty_value", "X-Empty:", "X-Empty", ""},
    {"colon_in_the_value", "X-Url: http://a:1/", "X-Url", "http://a:1/"},
    {"tab_inside_the_value", "X-Tab: a\tb", "X-Tab", "a\tb"},
    {"every_token_character", "!#$%&'*+-.^_`|~09azAZ: v", "!#$%&'*+-.^_`|~09azAZ", "v"},
    {"bytes_above_ascii_in_the_value", "X-Name: caf\xc3\xa9", "X-Name", "caf\xc3\xa9"},
    {"authorization_may_be_given", "Authorization: Bearer t", "Authorization", "Bearer t"},
    {"user_agent_may_be_given", "User-Agent: agent/1", "User-Agent", "agent/1"},
    {"no_colon", "X-Token abc", "", "", "expected \"Name: value\""},
    {"no_name", ": abc", "", "", "the header has no name"},
    {"space_in_the_name", "X Token: abc", "", "", "a header name holds only"},
    {"space_before_the_colon", "X-Token : abc", "", "", "a header name holds only"},
    {"line_break_in_the_name", "X-A\r\nHost: b", "", "", "a header name holds only"},
    {"crlf_injection", "X-A: 1\r\nHost: evil", "", "", control},
    {"bare_lf", "X-A: 1\nX-B: 2", "", "", control},
    {"bare_cr", "X-A: 1\rX-B: 2", "", "", control},
    {"nul", std::string("X-A: 1\0X-B", 10), "", "", control},
    {"escape", "X-A: \x1b[2J", "", "", control},
    {"delete", "X-A: \x7f", "", "", control},
    {"host", "Host: other.example", "", "", "Host cannot be set: it is taken from the URI"},
    {"host_in_another_case", "hOsT: other.example", "", "", "Host cannot be set"},
    {"origin", "Origin: https://a.example", "", "", "-g, --origin gives it"},
    {"upgrade", "Upgrade: h2c", "", "", handshake},
    {"connection", "Connection: close", "", "", handshake},
    {"key", "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA==", "", "", handshake},
    {"version", "Sec-WebSocket-Version: 8", "", "", handshake},
    {"extensions", "Sec-WebSocket-Extensions: permessage-deflate", "", "", handshake},
    {"protocol", "Sec-WebSocket-Protocol: chat", "", "",
     "Sec-WebSocket-Protocol cannot be set: --subprotocol gives it"},
    {"content_length", "Content-Length: 5", "", "", "the handshake request has no body"},
    {"transfer_encoding", "Transfer-Encoding: chunked", "", "",
     "the handshake request has no body"},
};

INSTANTIATE_TEST_SUITE_P(, header_option, testing::ValuesIn(header_cases), wsd_test::case_name());

TEST(user_agent_option, a_value_alone_is_checked_like_a_line) {
    // Blanks around the value are dropped, as they are for a whole line.
    EXPECT_EQ(wsd::header_value_from_option("-A", " agent/2 "), "agent/2");
    // Sent as it stands, the line break would end the User-Agent line and add a Host line to the
    // request.
    EXPECT_THROW(wsd::header_value_from_option("-A", "a\r\nHost: b"), wsd::failure);
}

TEST(header_set, a_user_agent_replaces_the_one_there_and_other_lines_add_up_in_order) {
    wsd::extra_header headers = {{"User-Agent", "browser"}};
    wsd::add_header(headers, {"Cookie", "a=1"});
    // Names are compared without regard to case, so this replaces the browser's line and does not
    // add a second one.
    wsd::add_header(headers, {"user-agent", "first"});
    wsd::add_header(headers, {"Cookie", "b=2"});
    wsd::add_header(headers, {"User-Agent", "last"});
    // The user agent keeps the first place it had from the start, with the value given last. The
    // two Cookie lines both stay, in the order they were added.
    EXPECT_EQ(headers,
              (wsd::extra_header{{"User-Agent", "last"}, {"Cookie", "a=1"}, {"Cookie", "b=2"}}));
}

} // namespace
