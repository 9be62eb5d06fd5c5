// --subprotocol: the names offered in order, the one agreed shown by -v and --json, answers that
// name another or none refused, and servers that want one while none is offered told to try it;
// against the scripted server and a real peer (python3-websockets).
#include "support/case_names.hpp"
#include "support/download.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

using namespace wsd_test;
using testing::HasSubstr;
using testing::Not;

namespace {

using wsd_test::PrintTo;

// A row of the table below. The test derives everything from these fields, so a new case needs
// only a new row.
struct subprotocol_case {
    std::string name;
    script played;
    // Each name becomes a --subprotocol option of its own, in this order. An empty list leaves the
    // option out, which also changes what the test expects of a success.
    std::vector<std::string> offered;
    // The Sec-WebSocket-Protocol lines of the handshake request.
    std::vector<std::string> sent;
    int exit_status;
    // The one agreed on a success, or what the diagnostic says on a failure.
    std::string said;
};

class subprotocol : public testing::TestWithParam<subprotocol_case> {};

TEST_P(subprotocol, is_offered_in_order_and_agreed_or_refused) {
    const subprotocol_case& c = GetParam();
    scripted_server server{c.played};
    temp_dir dir;
    // With --json the outcome is one object on standard output, and -v puts its lines on standard
    // error, so a single run lets both be checked.
    std::vector<std::string> args = with(download_args(server), {"--json", "-v"});
    for (const std::string& name : c.offered) {
        args.insert(args.end(), {"--subprotocol", name});
    }

    const run_result result = run_wsd(dir.path(), args);

    EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
    const auto& connections = server.finish();
    // The count is asserted, not merely expected, because the next line reads connections[0]; it
    // also shows that wsd does not try again after a refusal.
    ASSERT_EQ(connections.size(), 1u);
    // Names offered one by one must arrive in one header line, joined by a comma and a space:
    // media.v2 and then media.v1 gives "media.v2, media.v1". When nothing is offered the expected
    // list is empty, so the header must be absent.
    EXPECT_EQ(connections[0].header_values("Sec-WebSocket-Protocol"), c.sent);
    // Parsed before the branch, since a failed run must print a JSON object too. Text that is not
    // JSON throws here and fails the test.
    const nlohmann::json object = nlohmann::json::parse(result.out);
    if (c.exit_status != 0) {
        // value() falls back to an empty string when "error" is absent, so a missing key shows up
        // as a failed match and not as an exception.
        EXPECT_THAT(object.value("error", ""), HasSubstr(c.said));
        EXPECT_FALSE(object.contains("subprotocol")) << result.out;
        EXPECT_FALSE(std::filesystem::exists(dir / "item.mp4"));
        return;
    }
    EXPECT_EQ(file_bytes(dir / "item.mp4"), "abcd");
    if (c.offered.empty()) {
        EXPECT_FALSE(object.contains("subprotocol")) << result.out;
        EXPECT_THAT(result.err, Not(HasSubstr("Subprotocol")));
    } else {
        EXPECT_EQ(object.value("subprotocol", ""), c.said) << result.out;
        EXPECT_THAT(result.err, HasSubstr("* Subprotocol agreed: " + c.said + "\n"));
    }
}

// The complete reply as raw bytes. With a Content-Length of 0 there is no body, so the header is
// the one place from which wsd can learn the name it suggests.
std::string refusal_naming(const std::string& named) {
    return "HTTP/1.1 400 Bad Request\r\nSec-WebSocket-Protocol: " + named +
           "\r\nContent-Length: 0\r\n\r\n";
}

// Keeps the replies of a whole download and adds one header to the handshake's answer. The text
// goes in unsplit, so "media.v2, media.v1" stands for a server that wrongly names two at once.
script naming(std::string named) {
    script played = whole_item();
    played.handshake_headers = {{"Sec-WebSocket-Protocol", std::move(named)}};
    return played;
}

const subprotocol_case subprotocol_cases[] = {
    {"none_asked_and_none_named", whole_item(), {}, {}, 0, ""},
    {"offered_and_agreed",
     naming("media.v1"),
     {"media.v2", "media.v1"},
     {"media.v2, media.v1"},
     0,
     "media.v1"},
    {"offered_and_another_named",
     naming("chat"),
     {"media.v2", "media.v1"},
     {"media.v2, media.v1"},
     3,
     "the server answered the handshake with Sec-WebSocket-Protocol \"chat\", which was not "
     "offered (offered: media.v2, media.v1)"},
    {"offered_and_several_named",
     naming("media.v2, media.v1"),
     {"media.v2", "media.v1"},
     {"media.v2, media.v1"},
     3,
     "Sec-WebSocket-Protocol \"media.v2, media.v1\", which was not offered"},
    {"offered_and_none_named",
     whole_item(),
     {"media.v2"},
     {"media.v2"},
     3,
     "the server answered the handshake without Sec-WebSocket-Protocol: it agreed to none of "
     "the subprotocols offered (media.v2)"},
    {"named_though_none_offered",
     naming("media.v2"),
     {},
     {},
     3,
     "the server answered the handshake with Sec-WebSocket-Protocol \"media.v2\", which was not "
     "offered (it wants a subprotocol: try --subprotocol media.v2)"},
    {"required_in_the_body_and_not_offered",
     {.handshake_reply = http_refusal("400 Bad Request", "Missing subprotocol\n")},
     {},
     {},
     3,
     "the server refused the WebSocket handshake with HTTP 400 Bad Request (it wants a "
     "subprotocol: see --subprotocol)"},
    {"required_in_a_header_and_not_offered",
     {.handshake_reply = refusal_naming("media.v2")},
     {},
     {},
     3,
     "HTTP 400 Bad Request (it wants a subprotocol: try --subprotocol media.v2)"},
    {"required_and_another_offered",
     {.handshake_reply = http_refusal("400 Unsupported subprotocol")},
     {"chat"},
     {"chat"},
     3,
     "HTTP 400 Unsupported subprotocol (it wants a subprotocol other than those offered: chat)"},
};

INSTANTIATE_TEST_SUITE_P(, subprotocol, testing::ValuesIn(subprotocol_cases), case_name());

// The space makes "media v2" no token. Status 2 together with an empty list of connections shows
// that the option is checked before the network is touched.
TEST(subprotocol_option, refuses_a_name_that_is_no_token_before_connecting) {
    scripted_server server{whole_item()};
    temp_dir dir;

    const run_result result =
        run_wsd(dir.path(), with(download_args(server), {"--subprotocol", "media v2"}));

    EXPECT_EQ(result.exit_status, 2) << result.err;
    EXPECT_THAT(result.err, HasSubstr("--subprotocol takes a name of letters, digits and "
                                      "!#$%&'*+-.^_`|~ (not \"media v2\")"));
    EXPECT_TRUE(server.finish().empty()) << "connections made";
}

// A real server that requires a subprotocol: python3-websockets, refusing a client that offers
// none; wsd is told to offer one, and then gets the item.
TEST(subprotocol_peer, python_websockets_refuses_none_and_serves_the_one_offered) {
    if (std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0) {
        GTEST_SKIP() << "python3-websockets is not installed";
    }
    temp_dir peer_dir;
    const std::filesystem::path port_file = peer_dir / "port";
    // Runs in the background under python3 until finish() is called, and is told through its
    // argument which file to write its port to.
    wsd_run peer(peer_dir.path(),
                 {std::string(WSD_TEST_SUPPORT_DIR) + "/subprotocol_peer.py", port_file.string()},
                 {.program = "/usr/bin/python3"});
    // The port is known only once the peer has written its file, so the test polls every 10 ms and
    // gives up after 10 seconds; the assertion below then shows what the peer said.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(port_file) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(std::filesystem::exists(port_file)) << peer.finish().err;
    const std::string uri = "ws://127.0.0.1:" + *file_bytes(port_file) + "/";
    temp_dir dir;

    const run_result refused = run_wsd(dir.path(), {"-u", uri, "-m", "item", "-g", origin});
    // media.v1 is offered first, yet media.v2 is expected in the report, so the name shown has to
    // come from the server's answer and not from the head of the list.
    const run_result agreed =
        run_wsd(dir.path(), {"-u", uri, "-m", "item", "-g", origin, "--subprotocol", "media.v1",
                             "--subprotocol", "media.v2", "--json"});

    EXPECT_EQ(refused.exit_status, 3) << refused.err;
    EXPECT_THAT(refused.err, HasSubstr("HTTP 400 Bad Request (it wants a subprotocol: see "
                                       "--subprotocol)"));
    EXPECT_EQ(agreed.exit_status, 0) << agreed.err;
    EXPECT_EQ(file_bytes(dir / "item.mp4"), "abcd");
    EXPECT_EQ(nlohmann::json::parse(agreed.out).value("subprotocol", ""), "media.v2");
    // Collected only after both runs, which need the peer alive; its own exit status is part of
    // the check.
    const run_result served = peer.finish();
    EXPECT_EQ(served.exit_status, 0) << served.err;
}

} // namespace
