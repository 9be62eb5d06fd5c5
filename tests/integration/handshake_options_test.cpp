// What the opening handshake carries from the command line and the URI: -H lines in order, the
// last User-Agent, credentials as Basic authorization (never shown), and refusals that say
// where the server points, that wss:// may be meant or that a client certificate is wanted; a
// server that hangs up without a byte has its port probed once for TLS.
#include "support/case_names.hpp"
#include "support/download.hpp"
#include "support/proxy_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace wsd_test;
using testing::HasSubstr;
using testing::Not;

namespace {

using wsd_test::PrintTo;

// Expected in the rows that give neither -A nor a User-Agent line. It is compared byte for byte,
// so a change to the program's default must be made here too. It stands above header_line_cases
// because that table copies it while globals are initialized, which happens from top to bottom
// within a file.
const std::string browser_agent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/90.0.4430.212 Safari/537.36";

struct header_lines_case {
    std::string name;
    std::vector<std::string> args;
    // The handshake's lines after Origin and the ones Beast sets, in order, User-Agent among them.
    std::vector<std::pair<std::string, std::string>> sent;
};

class header_lines : public testing::TestWithParam<header_lines_case> {};

// The row's options go after the usual download arguments, and the headers the server recorded are
// then filtered down to those the row can influence. Comparing whole vectors makes an extra,
// missing, repeated or reordered line fail alike.
TEST_P(header_lines, arrive_in_order_with_the_last_user_agent) {
    const header_lines_case& c = GetParam();
    scripted_server server{whole_item()};
    temp_dir dir;
    std::vector<std::string> args = download_args(server);
    args.insert(args.end(), c.args.begin(), c.args.end());

    const run_result result = run_wsd(dir.path(), args);

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(file_bytes(dir / "item.mp4"), "abcd");
    const auto& connections = server.finish();
    // Must stop the test here, as connections[0] is read next. Exactly one connection also shows
    // that a handshake that succeeds is not followed by a probe.
    ASSERT_EQ(connections.size(), 1u);
    std::vector<std::pair<std::string, std::string>> sent;
    for (const auto& [name, value] : connections[0].headers) {
        // These comparisons are case-sensitive: a handshake field spelt in another case would stay
        // in `sent` and fail the row. Origin is dropped here because it has its own check below.
        const bool own = name == "Host" || name == "Upgrade" || name == "Connection" ||
                         name.starts_with("Sec-WebSocket-") || name == "Origin";
        if (!own) {
            sent.emplace_back(name, value);
        }
    }
    EXPECT_EQ(sent, c.sent);
    // Comparing the full list of values, not just the first, also catches an Origin sent twice.
    EXPECT_EQ(connections[0].header_values("Origin"), std::vector<std::string>{origin});
}

// User-Agent comes first in every expected list, wherever its option stood. Names match without
// regard to case and go out in the usual spelling: "user-agent: agent/2" arrives as User-Agent. -A
// and a User-Agent line set one value between them, so of agent/1 and agent/2 the later on the
// command line is sent and the other leaves no trace.
const header_lines_case header_line_cases[] = {
    {"none_given", {}, {{"User-Agent", browser_agent}}},
    {"lines_in_the_order_given",
     {"-H", "X-B: 1", "--header", "Cookie: a=b", "-H", "X-A: 2"},
     {{"User-Agent", browser_agent}, {"X-B", "1"}, {"Cookie", "a=b"}, {"X-A", "2"}}},
    // As HTTP lets a sender order them: lines of one name together, in their order.
    {"lines_of_one_name_kept_together_in_order",
     {"-H", "X-One: 1", "-H", "Cookie: a=b", "-H", "X-One: 2"},
     {{"User-Agent", browser_agent}, {"X-One", "1"}, {"X-One", "2"}, {"Cookie", "a=b"}}},
    {"user_agent_option", {"-A", "agent/1"}, {{"User-Agent", "agent/1"}}},
    {"user_agent_long_option", {"--user-agent", "agent/1 (x)"}, {{"User-Agent", "agent/1 (x)"}}},
    {"user_agent_line", {"-H", "user-agent: agent/2"}, {{"User-Agent", "agent/2"}}},
    {"header_line_after_option_wins",
     {"-A", "agent/1", "-H", "User-Agent: agent/2"},
     {{"User-Agent", "agent/2"}}},
    {"option_after_header_line_wins",
     {"-H", "User-Agent: agent/2", "-A", "agent/1"},
     {{"User-Agent", "agent/1"}}},
    {"authorization_line",
     {"-H", "Authorization: Bearer t"},
     {{"User-Agent", browser_agent}, {"Authorization", "Bearer t"}}},
};

// The empty first argument gives the instantiation no prefix. The last one names each test from
// its row, and GoogleTest needs those names to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(, header_lines, testing::ValuesIn(header_line_cases), case_name());

struct refused_line_case {
    std::string name;
    std::vector<std::string> args;
    std::string said;
};

class refused_header_line : public testing::TestWithParam<refused_line_case> {};

// The server is ready to deliver a whole item, so a line accepted by mistake would end in a saved
// file and status 0 instead of failing for some unrelated reason.
TEST_P(refused_header_line, exits_2_naming_the_option_before_any_connection) {
    const refused_line_case& c = GetParam();
    scripted_server server{whole_item()};
    temp_dir dir;
    std::vector<std::string> args = download_args(server);
    args.insert(args.end(), c.args.begin(), c.args.end());

    const run_result result = run_wsd(dir.path(), args);

    EXPECT_EQ(result.exit_status, 2) << result.err;
    EXPECT_EQ(result.out, "");
    expect_one_diagnostic(result.err);
    EXPECT_THAT(result.err, HasSubstr(c.said));
    // Refusal comes before any output is opened, so not even a partial file may be left.
    EXPECT_TRUE(directory_contents(dir.path()).empty());
    EXPECT_TRUE(server.finish().empty()) << "connections made";
}

// The arguments hold real CR and LF bytes, while the first row expects them spelt out as \x0d\x0a,
// which keeps the diagnostic on one line. A break before the colon counts as part of the name and
// gets the name's message, not the value's. The lower-case sec-websocket-extensions row shows that
// reserved names match in any case, and the last row that a good line does not excuse a later bad
// one.
const refused_line_case refused_lines[] = {
    {"crlf_injection", {"-H", "X-A: 1\r\nHost: evil"}, "-H \"X-A: 1\\x0d\\x0aHost: evil\""},
    {"lf_injection", {"-H", "X-A: 1\nX-B: 2"}, "control character"},
    {"injection_in_the_name", {"-H", "X-A\r\nX-B: 2"}, "a header name holds only"},
    {"injection_through_the_user_agent", {"-A", "agent\r\nX-B: 2"}, "-A \"agent"},
    {"no_colon", {"-H", "X-Token"}, "expected \"Name: value\""},
    {"host", {"-H", "Host: other.example"}, "Host cannot be set"},
    {"origin", {"-H", "Origin: https://other.example"}, "-g, --origin gives it"},
    {"upgrade", {"-H", "Upgrade: h2c"}, "the WebSocket handshake sets it"},
    {"connection", {"-H", "Connection: close"}, "the WebSocket handshake sets it"},
    {"key", {"-H", "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA=="}, "the WebSocket handshake"},
    {"version", {"-H", "Sec-WebSocket-Version: 8"}, "the WebSocket handshake sets it"},
    {"extensions", {"-H", "sec-websocket-extensions: x"}, "the WebSocket handshake sets it"},
    {"protocol", {"-H", "Sec-WebSocket-Protocol: chat"}, "--subprotocol gives it"},
    {"a_good_line_then_a_bad_one", {"-H", "X-A: 1", "-H", "Host: b"}, "Host cannot be set"},
};

INSTANTIATE_TEST_SUITE_P(, refused_header_line, testing::ValuesIn(refused_lines), case_name());

TEST(uri_credentials, go_as_basic_authorization_percent_decoded) {
    scripted_server server{whole_item()};
    temp_dir dir;
    // %65 is "e" and %40 is "@". The escaped "@" cannot be taken for the end of the user
    // information, and the first plain colon ends the user name, so the second one belongs to the
    // password.
    const std::string uri = "ws://us%65r:p%40ss:w@127.0.0.1:" + std::to_string(server.port()) + "/";

    const run_result result = run_wsd(dir.path(), {"-u", uri, "-m", "item", "-g", origin});

    EXPECT_EQ(result.exit_status, 0) << result.err;
    const auto& connections = server.finish();
    ASSERT_EQ(connections.size(), 1u);
    // "user:p@ss:w" in Base64.
    EXPECT_EQ(connections[0].header_values("Authorization"),
              std::vector<std::string>{"Basic dXNlcjpwQHNzOnc="});
}

// The explicit line replaces the URI's credentials. Were both sent, the list would hold two values
// and the comparison would fail.
TEST(uri_credentials, give_way_to_an_authorization_line) {
    scripted_server server{whole_item()};
    temp_dir dir;
    const std::string uri = "ws://user:pw@127.0.0.1:" + std::to_string(server.port()) + "/";

    const run_result result = run_wsd(
        dir.path(), {"-u", uri, "-m", "item", "-g", origin, "-H", "Authorization: Bearer t"});

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(server.finish().at(0).header_values("Authorization"),
              std::vector<std::string>{"Bearer t"});
}

struct refusal_case {
    std::string name;
    script played;
    std::string uri_head; // the URI before "127.0.0.1:PORT/"
    std::string said;
    std::string never_said = "";
};

class refused_handshake : public testing::TestWithParam<refusal_case> {};

TEST_P(refused_handshake, says_why_and_never_shows_a_password) {
    const refusal_case& c = GetParam();
    scripted_server server{c.played};
    const std::string uri = c.uri_head + "127.0.0.1:" + std::to_string(server.port()) + "/";
    const std::vector<std::string> args = {"-u", uri, "-m", "item", "-g", origin};
    temp_dir trust;
    const run_options options = c.played.tls ? trusting(server, trust.path()) : run_options{};

    expect_runs_end_with(args, {3, ""}, options);

    temp_dir dir;
    // A further run with the same arguments, made to read the wording of its diagnostic; the call
    // above has checked the exit status of 3.
    const run_result result = run_wsd(dir.path(), args, options);
    EXPECT_THAT(result.err, HasSubstr(c.said));
    // Every string contains the empty one, so without this test a row that forbids nothing would
    // fail.
    if (!c.never_said.empty()) {
        EXPECT_THAT(result.err, Not(HasSubstr(c.never_said)));
    }
}

const refusal_case refusals[] = {
    {"redirect_names_the_location",
     {.handshake_reply = "HTTP/1.1 302 Found\r\nLocation: wss://elsewhere.example/live\r\n"
                         "Content-Length: 0\r\n\r\n"},
     "ws://",
     "HTTP 302 Found (it points to wss://elsewhere.example/live, which wsd follows with -L)"},
    {"permanent_redirect",
     {.handshake_reply = "HTTP/1.1 308 Permanent Redirect\r\nLocation: /other\r\n"
                         "Content-Length: 0\r\n\r\n"},
     "ws://",
     "(it points to /other,"},
    // The hint stands only where the answer begins as a TLS record does.
    {"answered_with_a_tls_alert",
     {.handshake_reply = std::string("\x15\x03\x01\x00\x02\x02\x46", 7)},
     "ws://",
     "partial message (should the port speak TLS, wss:// may be meant)"},
    {"answered_with_a_tls_handshake_record",
     {.handshake_reply = std::string("\x16\x03\x03\x00\x04\x0e\x00\x00\x00", 9)},
     "ws://",
     "(should the port speak TLS, wss:// may be meant)"},
    {"answered_by_hanging_up",
     {.handshake_reply = ""},
     "ws://",
     "WebSocket handshake failed: the server closed the connection",
     "wss://"},
    {"answered_with_garbage",
     {.handshake_reply = "garbage\r\n\r\n"},
     "ws://",
     "WebSocket handshake failed: bad version",
     "wss://"},
    // Over wss:// the first bytes are the server's TLS records, which hint at nothing.
    {"answered_with_garbage_over_tls",
     {.handshake_reply = "garbage\r\n\r\n", .tls = true},
     "wss://",
     "WebSocket handshake failed: bad version",
     "wss:// may be meant"},
    {"answered_by_an_ssh_server",
     {.handshake_reply = "SSH-2.0-OpenSSH_9.2p1\r\n"},
     "ws://",
     "WebSocket handshake failed",
     "wss://"},
    // OpenSSL hangs up on a plain request without a record: a TLS handshake on the port tells.
    {"plain_request_to_an_openssl_port",
     {.tls = true},
     "ws://",
     "WebSocket handshake failed: the server closed the connection (the port speaks TLS: wss:// "
     "may be meant)",
     "should the port speak TLS"},
    // As nginx refuses a request without the client certificate it requires.
    {"client_certificate_named_in_the_body",
     {.handshake_reply = http_refusal(
          "400 Bad Request",
          "<html>\r\n<head><title>400 No required SSL certificate was sent</title></head>\r\n"
          "<body>\r\n<center><h1>400 Bad Request</h1></center>\r\n<center>No required SSL "
          "certificate was sent</center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n")},
     "ws://",
     "HTTP 400 Bad Request (it wants a client certificate: see --cert)"},
    {"client_certificate_named_in_the_reason",
     {.handshake_reply = http_refusal("400 No required SSL certificate was sent")},
     "ws://",
     "HTTP 400 No required SSL certificate was sent (it wants a client certificate: see --cert)"},
    {"bad_request_for_another_reason",
     {.handshake_reply = http_refusal("400 Bad Request", "the request was malformed")},
     "ws://",
     "HTTP 400 Bad Request",
     "certificate"},
    {"password_kept_out_of_a_refusal",
     {.handshake_reply = http_refusal("401 Unauthorized")},
     "ws://user:t0p-secret@",
     "cannot connect to ws://user@127.0.0.1:",
     "t0p-secret"},
    {"password_kept_out_of_a_bad_port",
     {},
     "ws://user:t0p-secret@127.0.0.1:99999/x",
     "ws://user@127.0.0.1:99999/x",
     "t0p-secret"},
};

INSTANTIATE_TEST_SUITE_P(, refused_handshake, testing::ValuesIn(refusals), case_name());

// A server that hangs up on the handshake without a byte, and what a second connection to the
// port answers to a TLS handshake.
struct hang_up_case {
    std::string name;
    script played;
    // False is checked as strictly as true: the expected ending includes the newline, so a hint of
    // any wording after "closed the connection" fails the row.
    bool hint;
    std::vector<std::string> args = {};
    // The URI names another host, which --connect-to sends to the server; through tinyproxy.
    bool routed = false;
    bool proxied = false;
};

class hung_up_handshake : public testing::TestWithParam<hang_up_case> {};

// -v is needed because the test reads the probe's note and the request from the verbose trace. The
// count and origin of the server's connections then show that the probe was made once and took the
// handshake's route.
TEST_P(hung_up_handshake, probes_the_port_once_by_the_same_route) {
    const hang_up_case& c = GetParam();
    scripted_server server{c.played};
    const std::string port = std::to_string(server.port());
    std::optional<proxy_process> proxy;
    std::vector<std::string> args = {"-m", "item", "-g", origin, "-v"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (c.routed) {
        args.insert(args.end(), {"-u", "ws://media.invalid:7/", "--connect-to",
                                 "media.invalid:7:127.0.0.1:" + port});
    } else {
        args.insert(args.end(), {"-u", "ws://127.0.0.1:" + port + "/"});
    }
    if (c.proxied) {
        proxy.emplace(proxy_settings{proxy_settings::program::tinyproxy});
        args.insert(args.end(), {"--proxy", proxy->url("http")});
    }
    temp_dir dir;

    const run_result result = run_wsd(dir.path(), args);

    EXPECT_EQ(result.exit_status, 3);
    EXPECT_THAT(result.err,
                HasSubstr("* The server hung up without a byte: probing whether 127.0.0.1:" + port +
                          " speaks TLS\n"));
    const std::string said =
        "WebSocket handshake failed: the server closed the connection" +
        std::string(c.hint ? " (the port speaks TLS: wss:// may be meant)" : "") + "\n";
    EXPECT_TRUE(result.err.ends_with(said)) << result.err;
    // No answer of the server's is shown where it gave none (a proxy's to CONNECT comes before).
    const std::size_t request = result.err.find("> GET / HTTP/1.1");
    // Must come before the substr below, which throws when given npos.
    ASSERT_NE(request, std::string::npos) << result.err;
    EXPECT_THAT(result.err.substr(request), Not(HasSubstr("< HTTP/")));
    // The handshake and the probe, both through the proxy where there is one.
    const auto& connections = server.finish();
    // One connection would mean that no probe was made, three that it was repeated.
    ASSERT_EQ(connections.size(), 2u);
    for (const connection_record& connection : connections) {
        // Checked on both connections, so a probe that went straight to the server after a proxied
        // handshake would be caught by its address.
        EXPECT_EQ(connection.peer_address, c.proxied ? proxy_outgoing_address : "127.0.0.1");
    }
}

// The explicit length keeps the zero bytes. Defined above hang_ups, which copies it during
// initialization.
const std::string tls_alert("\x15\x03\x01\x00\x02\x02\x28", 7);

// Rows with .connections script the handshake first and the probe second; the others meet both
// with the same behaviour. The silent row shortens --timeout to 1, as its probe gets no answer to
// end it, and silence yields no hint. The bare {} stands for no extra options, so that the flags
// after it fall on routed and proxied.
const hang_up_case hang_ups[] = {
    {"openssl_port", {.tls = true}, true},
    {"plain_port_hanging_up_again", {.handshake_reply = ""}, false},
    // A TLS server that refuses the probe's hello still answers in TLS.
    {"tls_alert_to_the_probe",
     {.connections = {{.handshake_reply = ""}, {.raw_answers = {tls_alert}}}},
     true},
    {"plain_http_to_the_probe",
     {.connections = {{.handshake_reply = ""},
                      {.raw_answers = {"HTTP/1.1 400 Bad Request\r\n\r\n"}}}},
     false},
    {"silent_to_the_probe",
     {.connections = {{.handshake_reply = ""}, {.mute = true}}},
     false,
     {"--timeout", "1"}},
    {"openssl_port_by_way_of_connect_to", {.tls = true}, true, {}, true},
    {"openssl_port_through_a_proxy", {.tls = true}, true, {}, true, true},
};

INSTANTIATE_TEST_SUITE_P(, hung_up_handshake, testing::ValuesIn(hang_ups), case_name());

} // namespace
