// Whether a failed connect through a proxy is worth another attempt: the proxy down, timing out,
// 5xx or a passing SOCKS refusal may pass; a refusal of the credentials or of the target will not.
#include "download/failure.hpp"
#include "download/session/connection.hpp"
#include "support/case_names.hpp"
#include "support/proxy_process.hpp"
#include "support/scripted_server.hpp"

#include <gtest/gtest.h>

using namespace wsd_test;

namespace {

using wsd_test::PrintTo;

using program = proxy_settings::program;

// Runs real connection attempts through a proxy that is down, mute or refusing, and checks how the
// thrown failure classifies itself. Each row of the table picks a proxy, a URL scheme and a
// target; the test body builds a connect plan from them, constructs a connection that must throw,
// and compares the failure's kind and retry advice with the row. Rows are filled by position, so
// the order of the struct's fields matters to the table.
struct advice_case {
    std::string name;
    std::optional<proxy_settings> proxy; // none: a closed port, or the mute server
    std::string scheme;
    bool proxy_mute = false;
    bool server_closed = false;
    wsd::failure_kind kind = wsd::failure_kind::connect;
    bool worth_retrying = false;
    // The proxy URL carries the proxy's user name and password.
    bool credentials = true;
};

class proxy_retry_advice : public testing::TestWithParam<advice_case> {};

TEST_P(proxy_retry_advice, follows_whether_the_refusal_may_pass) {
    const advice_case& c = GetParam();
    // Started for every row, even when server_closed sends the plan to an unused port instead.
    scripted_server server{{.replies = {{}}}};
    const proxy_stand_in proxy{c.proxy, c.proxy_mute};
    // Without a proxy, the first test of the condition keeps the empty optional from being
    // dereferenced.
    const std::string credentials = c.proxy && c.credentials ? c.proxy->user : "";
    const std::string password = c.proxy && c.credentials ? c.proxy->password : "";
    const std::string proxy_url = loopback_url(c.scheme, proxy.port(), credentials, password);
    // The one-second timeout is what ends the attempt on a mute proxy. With server_closed the
    // proxy itself is up and only its onward connection fails.
    const wsd::connect_plan plan{{
        .uri = "ws://127.0.0.1:" + std::to_string(c.server_closed ? unused_port() : server.port()) +
               "/",
        .origin = "https://www.example.org",
        .headers = {},
        .timeout = std::chrono::seconds(1),
        .proxy = proxy_url,
    }};
    try {
        // The constructor does the connecting, so reaching the next line is already a failure of
        // the test.
        wsd::connection connected(plan);
        ADD_FAILURE() << "connected";
    } catch (const wsd::failure& failed) {
        EXPECT_EQ(failed.kind(), c.kind) << failed.what();
        EXPECT_EQ(failed.worth_retrying(), c.worth_retrying) << failed.what();
    }
}

// These settings must stay above advice_cases, which copies them: within one file, such objects
// are initialised in order of definition.
const proxy_settings tinyproxy = {program::tinyproxy};
const proxy_settings microsocks = {program::microsocks};
const proxy_settings with_password = {program::tinyproxy, "alice", "p4ss"};
const proxy_settings socks_with_password = {program::microsocks, "bob", "s3cret"};
// Port 1 is the one port listed, so a tunnel to the scripted server's port is refused.
const proxy_settings only_port_1 = {program::tinyproxy, "", "", {1}};
using kind = wsd::failure_kind;

const advice_case advice_cases[] = {
    {"http_proxy_down", std::nullopt, "http", false, false, kind::connect, true},
    {"socks_proxy_down", std::nullopt, "socks5h", false, false, kind::connect, true},
    {"http_proxy_silent", std::nullopt, "http", true, false, kind::timeout, true},
    {"http_proxy_5xx", tinyproxy, "http", false, true, kind::connect, true},
    {"http_proxy_407", with_password, "http", false, false, kind::connect, false, false},
    {"http_proxy_403", only_port_1, "http", false, false, kind::connect, false},
    {"socks_connection_refused", microsocks, "socks5", false, true, kind::connect, true},
    {"socks_authentication_wanted", socks_with_password, "socks5h", false, false, kind::connect,
     false, false},
};

INSTANTIATE_TEST_SUITE_P(, proxy_retry_advice, testing::ValuesIn(advice_cases), case_name());

} // namespace
