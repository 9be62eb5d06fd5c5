// Downloads through real proxies (tinyproxy for HTTP CONNECT, microsocks for SOCKS5) on loopback:
// byte-exact through each, the server reached from the proxy with its Host header unchanged, and
// every way a proxy can fail, named in the diagnostic without its password.
#include "support/case_names.hpp"
#include "support/download.hpp"
#include "support/proxy_process.hpp"

#include "peer/segment_peer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace wsd_test;
using testing::HasSubstr;
using testing::Not;

namespace {

using wsd_test::PrintTo;

using program = proxy_settings::program;

// At 100,003 bytes the file makes the size reply read 0_100003_100003.
const std::string media = std::string(100000, 'm') + "end";

// Announces the media's size both as the total and as the segment size, so one segment holds the
// whole file and a single answer completes the download. The certificate names localhost, so a
// case that sets `tls` has to use that host name.
script whole_file(bool tls = false) {
    return {.replies = {{text("0_" + std::to_string(media.size()) + "_" +
                              std::to_string(media.size()))},
                        answer(media)},
            .tls = tls,
            .certificate = {.host = "localhost"}};
}

// The stdout of a download that one answer completes: for 100003, the head, then progress
// 0/100003, a carriage return, 100003/100003 and the saved line. It takes the total as the segment
// size too, so it fits `whole_file` and not a script with several answers.
std::string saved_report(const std::string& total) {
    return report_head("0_" + total + "_" + total, total, total) + "0/" + total + "\r" + total +
           "/" + total + "\nsaved as item.mp4\n";
}

struct tunnel_case {
    std::string name;
    proxy_settings proxy;
    std::string scheme;
    // The host as the URI names it: the proxy resolves it for http:// and socks5h://.
    std::string host;
    bool tls = false;
    std::vector<std::string> more_args = {};
};

class through_proxy : public testing::TestWithParam<tunnel_case> {};

// The file alone can't prove that the proxy was used, since a direct connection would bring the
// same bytes. The address the server saw its peer at settles that.
TEST_P(through_proxy, downloads_byte_exact_and_the_server_sees_the_proxy) {
    const tunnel_case& c = GetParam();
    scripted_server server{whole_file(c.tls)};
    proxy_process proxy{c.proxy};
    temp_dir dir;
    // Built once for both the URI and the expected Host header, after the server has its port.
    const std::string authority = c.host + ":" + std::to_string(server.port());
    const std::string uri = (c.tls ? "wss://" : "ws://") + authority + "/";
    run_options options = c.tls ? trusting(server, dir.path()) : run_options{};

    std::vector<std::string> args = {"-u", uri,    "-m",      "item",
                                     "-g", origin, "--proxy", proxy.url(c.scheme)};
    args.insert(args.end(), c.more_args.begin(), c.more_args.end());
    const run_result result = run_wsd(dir.path(), args, options);

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, saved_report(std::to_string(media.size())));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(file_bytes(dir / "item.mp4"), media);
    const auto& connections = server.finish();
    // Stops the test here on a wrong count, because the next lines index the first connection.
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].peer_address, proxy_outgoing_address);
    // Comparing the whole list also fails on a second Host header, not just on a changed value.
    EXPECT_EQ(connections[0].header_values("Host"), std::vector<std::string>{authority});
}

// The case tables copy these settings during static initialization, which runs in order of
// definition within a file, so the settings have to stay above the tables.
const proxy_settings tinyproxy = {program::tinyproxy};
const proxy_settings tinyproxy_with_password = {program::tinyproxy, "alice", "p4ss"};
const proxy_settings microsocks = {program::microsocks};
const proxy_settings microsocks_with_password = {program::microsocks, "bob", "s3cret"};

// Fields are given by position, so a row that needs extra arguments has to spell out `tls` as
// well.
const tunnel_case tunnels[] = {
    {"http_connect", tinyproxy, "http", "127.0.0.1"},
    {"http_connect_by_name", tinyproxy, "http", "localhost"},
    {"http_connect_with_basic_authentication", tinyproxy_with_password, "http", "localhost"},
    {"http_connect_carrying_tls", tinyproxy, "http", "localhost", true},
    {"socks5h_by_name", microsocks, "socks5h", "localhost"},
    // The server listens on 127.0.0.1 only, and socks5:// hands the proxy one address: where the
    // hosts file names ::1 first for localhost, that one would be refused.
    {"socks5_resolving_here", microsocks, "socks5", "localhost", false, {"-4"}},
    {"socks5_to_an_address", microsocks, "socks5", "127.0.0.1"},
    {"socks5h_with_user_and_password", microsocks_with_password, "socks5h", "localhost"},
    {"socks5h_carrying_tls", microsocks_with_password, "socks5h", "localhost", true},
};

// GoogleTest needs case names that are unique in the suite and made of letters, digits and
// underscores, which limits what a row's `name` may be.
INSTANTIATE_TEST_SUITE_P(, through_proxy, testing::ValuesIn(tunnels), case_name());

// A row picks what answers at the proxy's address through `proxy`, `proxy_mute` or `fake`. With
// none of them set the port is closed, which gives the "Connection refused" rows.
struct proxy_fault_case {
    std::string name;
    // The proxy run, or none: then `proxy_url` names a port of the `mute` server or none at all.
    std::optional<proxy_settings> proxy;
    // "{scheme}" as http/socks5h given by the proxy's URL with these credentials.
    std::string scheme;
    // Left empty, no credentials go into the URL, as in the row where the proxy asks for a
    // password and got none.
    std::string user = "";
    std::string password = "";
    // Most faults here end with 3; the rows where the proxy stays silent until the timeout expect
    // 6.
    int exit_status = 3;
    // In the diagnostic after "wsd: error: ".
    std::string said = "";
    // The server's port is closed instead of listening.
    bool server_closed = false;
    // The proxy URL names a server that takes connections and never answers.
    bool proxy_mute = false;
    // The proxy URL names a scripted server that plays the proxy.
    std::optional<script> fake = std::nullopt;
};

class proxy_fault : public testing::TestWithParam<proxy_fault_case> {};

TEST_P(proxy_fault, ends_with_its_status_naming_the_proxy_without_its_password) {
    const proxy_fault_case& c = GetParam();
    scripted_server server{whole_file()};
    const proxy_stand_in proxy{c.proxy, c.proxy_mute, c.fake};
    const std::string proxy_url = loopback_url(c.scheme, proxy.port(), c.user, c.password);
    // The same URL with the user name but no password: the diagnostic has to contain this form, so
    // for carol and hidden the name stays and the password goes.
    const std::string shown_proxy = loopback_url(c.scheme, proxy.port(), c.user);
    // With a closed port the proxy itself is reachable and the failure comes from its onward
    // connection. The scripted server still runs, so its record can be checked in either case.
    const unsigned short server_port = c.server_closed ? unused_port() : server.port();
    const std::string uri = "ws://127.0.0.1:" + std::to_string(server_port) + "/";
    temp_dir dir;

    // The one-second timeout is what ends the runs against a silent proxy, and their expected
    // text, "timed out after 1 s", quotes it.
    const run_result result = run_wsd(dir.path(), {"-u", uri, "-m", "item", "-g", origin, "--proxy",
                                                   proxy_url, "--timeout", "1"});

    EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
    EXPECT_EQ(result.out, "");
    expect_one_diagnostic(result.err);
    EXPECT_THAT(result.err, HasSubstr(shown_proxy));
    // A substring match lets a row fix only part of the message: "HTTP 5" accepts any 5xx status
    // the proxy may choose for an unreachable server.
    EXPECT_THAT(result.err, HasSubstr(c.said));
    // Every string contains the empty string, so without this condition the check would fail for
    // each row that has no password.
    if (!c.password.empty()) {
        EXPECT_THAT(result.err, Not(HasSubstr(c.password)));
    }
    EXPECT_TRUE(directory_contents(dir.path()).empty());
    // Having no connection is fine, and so is one that carried no message; only a message shows
    // that wsd got past the proxy.
    for (const connection_record& connection : server.finish()) {
        EXPECT_TRUE(connection.messages.empty()) << "the download began";
    }
}

// Allows tunnels to port 1 alone, where the scripted server does not listen, so CONNECT to the
// server's port is answered with 403.
const proxy_settings tinyproxy_to_port_1 = {program::tinyproxy, "", "", {1}};

// A SOCKS5 proxy's choice of authentication method, and its reply that the tunnel to 127.0.0.1:80
// is open.
std::string socks_method(char method) {
    // The braces make a string of these two bytes. Parentheses would select the count constructor
    // and give five copies of `method`.
    return std::string{'\x05', method};
}
// The explicit length of 10 keeps the zero bytes; without it the string would end after the first
// byte. The last two bytes, 0x00 0x50, are port 80.
const std::string socks_tunnel_opened("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10);

// In the last two rows a single version byte is wrong: 4 instead of 5 in the tunnel reply, and 5
// instead of 1 in the password status. The bytes after it report success, so only a check of the
// version can end the run with 3.
const proxy_fault_case proxy_faults[] = {
    {"http_proxy_port_closed", std::nullopt, "http", "", "", 3,
     "cannot reach the proxy: Connection refused"},
    {"socks_proxy_port_closed", std::nullopt, "socks5h", "carol", "hidden", 3,
     "cannot reach the proxy: Connection refused"},
    {"http_proxy_never_answers", std::nullopt, "http", "", "", 6,
     "timed out after 1 s waiting for the proxy", false, true},
    {"socks_proxy_never_answers", std::nullopt, "socks5h", "carol", "hidden", 6,
     "timed out after 1 s waiting for the proxy", false, true},
    {"http_proxy_wants_a_password", tinyproxy_with_password, "http", "", "", 3,
     "HTTP 407 Proxy Authentication Required (proxy authentication required; no credentials were "
     "sent)"},
    // tinyproxy answers credentials it refuses with 401: this proxy answers them with 407.
    {"http_proxy_refuses_the_password_with_407", std::nullopt, "http", "alice", "wrong", 3,
     "HTTP 407 Proxy Authentication Required (proxy authentication required; the credentials "
     "sent were refused)",
     false, false, script{.handshake_reply = http_refusal("407 Proxy Authentication Required")}},
    {"http_proxy_refuses_the_password", tinyproxy_with_password, "http", "alice", "wrong", 3,
     "the proxy answered CONNECT with HTTP 401 Unauthorized"},
    {"http_proxy_forbids_the_port", tinyproxy_to_port_1, "http", "", "", 3,
     "the proxy answered CONNECT with HTTP 403"},
    {"http_proxy_cannot_reach_the_server", tinyproxy, "http", "", "", 3,
     "the proxy answered CONNECT with HTTP 5", true},
    {"socks_proxy_wants_a_password", microsocks_with_password, "socks5h", "", "", 3,
     "the proxy wants a user name and password"},
    {"socks_proxy_refuses_the_password", microsocks_with_password, "socks5h", "bob", "wrong", 3,
     "the proxy refused the user name and password"},
    {"socks_proxy_cannot_reach_the_server", microsocks, "socks5h", "", "", 3,
     "the proxy refused the tunnel: connection refused", true},
    // Past the version bytes these answers would open the tunnel.
    {"socks_reply_of_another_version", std::nullopt, "socks5h", "", "", 3,
     "the proxy does not speak SOCKS5", false, false,
     script{.raw_answers = {socks_method(0), "\x04" + socks_tunnel_opened.substr(1)}}},
    {"socks_password_status_of_another_version", std::nullopt, "socks5h", "bob", "s3cret", 3,
     "the proxy does not speak SOCKS5's user name and password authentication", false, false,
     script{.raw_answers = {socks_method(2), std::string("\x05\x00", 2), socks_tunnel_opened}}},
};

INSTANTIATE_TEST_SUITE_P(, proxy_fault, testing::ValuesIn(proxy_faults), case_name());

struct dropped_tunnel_case {
    std::string name;
    proxy_settings proxy;
    std::string scheme;
};

class dropped_tunnel : public testing::TestWithParam<dropped_tunnel_case> {};

// The size reply announces 8 bytes in segments of 4. The first answer brings "abcd", and the
// request for offset 4 is left stalled, so half of the file has arrived when the proxy dies.
TEST_P(dropped_tunnel, ends_the_exchange_with_5_and_keeps_no_partial_file) {
    const dropped_tunnel_case& c = GetParam();
    scripted_server server{{.replies = {{text("0_8_4")}, answer("abcd"), {stall()}}}};
    proxy_process proxy{c.proxy};
    temp_dir dir;
    // Runs alongside the test, unlike `run_wsd`, so that the proxy can be killed in the middle of
    // the download.
    wsd_run run{dir.path(),
                {"-u", server.uri(), "-m", "item", "-g", origin, "--proxy", proxy.url(c.scheme)}};

    // The three messages are the opening one and the requests for offsets 0 and 4. Killing the
    // proxy before they arrive could hit the connection set-up instead, which is a different
    // failure.
    ASSERT_TRUE(server.await_messages(3, std::chrono::seconds(10))) << "the second request";
    proxy.kill();
    const run_result result = run.finish();

    EXPECT_EQ(result.exit_status, 5) << result.err;
    expect_one_diagnostic(result.err);
    EXPECT_TRUE(directory_contents(dir.path()).empty());
}

// The server cuts the first connection in the middle of its second answer: with --retry the
// download goes on through a new tunnel from the last complete answer.
TEST_P(dropped_tunnel, with_retry_goes_on_through_a_new_tunnel_from_the_last_complete_answer) {
    // Of 15 bytes in segments of 5, the first connection delivers bytes 0 to 4 whole and then only
    // 5 to 7 before the drop. The second repeats the size reply and serves offsets 5 and 10, so
    // those three bytes are sent again and must not end up in the file twice.
    const dropped_tunnel_case& c = GetParam();
    const std::string bytes = patterned(15);
    const std::string reply = wsd_peer::size_reply(15, 5);
    scripted_server server{{.connections = {{.replies = {{text(reply)},
                                                         answer(bytes.substr(0, 5)),
                                                         {segment(bytes.substr(5, 3)), drop()}}},
                                            {.replies = {{text(reply)},
                                                         answer(bytes.substr(5, 5)),
                                                         answer(bytes.substr(10, 5))}}}}};
    proxy_process proxy{c.proxy};
    temp_dir dir;

    const run_result result =
        run_wsd(dir.path(), {"-u", server.uri(), "-m", "item", "-g", origin, "--proxy",
                             proxy.url(c.scheme), "--retry", "2", "--retry-delay", "0"});

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(file_bytes(dir / "item.mp4"), bytes);
    const auto& connections = server.finish();
    // One drop may cost just one new connection, although --retry 2 would allow another.
    ASSERT_EQ(connections.size(), 2u);
    // The retry has to go through the proxy as well and not fall back to a direct connection.
    for (const connection_record& connection : connections) {
        EXPECT_EQ(connection.peer_address, proxy_outgoing_address);
    }
    ASSERT_GE(connections[1].messages.size(), 2u);
    // Message 0 is the opening one, so this is the first offset asked for after the drop: 5, not 0
    // and not 8.
    EXPECT_EQ(connections[1].messages[1], (message{true, "5"})) << "the checkpoint";
}

const dropped_tunnel_case dropped_tunnels[] = {
    {"http_connect", tinyproxy, "http"},
    {"socks5", microsocks, "socks5"},
};

INSTANTIATE_TEST_SUITE_P(, dropped_tunnel, testing::ValuesIn(dropped_tunnels), case_name());

// The URLs fail in different ways: an unsupported scheme, a missing host, a port above 65535, a
// path after the port, and text without a scheme.
TEST(proxy_url, that_is_not_one_is_refused_with_2_before_connecting) {
    // Shared by all the runs and listening throughout, so a run that ignored its bad proxy URL and
    // connected directly would be recorded.
    scripted_server server{whole_file()};
    for (const char* url : {"ftp://127.0.0.1:21", "http://", "http://127.0.0.1:99999",
                            "socks5://127.0.0.1:1080/path", "not a url"}) {
        SCOPED_TRACE(url);
        temp_dir dir;
        const run_result result =
            run_wsd(dir.path(), {"-u", server.uri(), "-m", "item", "-g", origin, "--proxy", url});
        EXPECT_EQ(result.exit_status, 2) << result.err;
        expect_one_diagnostic(result.err);
        EXPECT_THAT(result.err, HasSubstr("--proxy"));
    }
    // Checked once after the loop, so it covers every URL.
    EXPECT_TRUE(server.finish().empty()) << "connections made";
}

} // namespace
