// Text from a server or a proxy that reaches the console: whatever bytes it holds, the diagnostic
// shows them as visible escapes, and the JSON object stays valid JSON.
#include "support/case_names.hpp"
#include "support/download.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace wsd_test;
using testing::HasSubstr;

namespace {

using wsd_test::PrintTo;

// A bare C1 control byte (no UTF-8), and a right-to-left override that would show the rest of
// the line reversed.
const std::string bare_csi = "\x9b";
const std::string override_rtl = "\xe2\x80\xae";

struct outside_case {
    std::string name;
    script played;
    // The scripted server stands in for an HTTP proxy instead of the server.
    bool as_proxy = false;
    std::string shown;
};

class outside_text : public testing::TestWithParam<outside_case> {};

TEST_P(outside_text, shows_as_escapes_in_the_diagnostic_and_the_json_object) {
    const outside_case& c = GetParam();
    scripted_server server{c.played};
    std::vector<std::string> args = download_args(server);
    if (c.as_proxy) {
        args = {"-u",      "ws://127.0.0.1:1/",
                "-m",      "item",
                "-g",      origin,
                "--proxy", "http://127.0.0.1:" + std::to_string(server.port())};
    }
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "report");
        temp_dir dir;

        const run_result result = run_wsd(dir.path(), json ? with(args, {"--json"}) : args);

        EXPECT_EQ(result.exit_status, 3) << result.err;
        expect_one_diagnostic(result.err);
        EXPECT_THAT(result.err, HasSubstr(c.shown));
        for (const std::string& raw : {bare_csi, override_rtl}) {
            EXPECT_THAT(result.err, Not(HasSubstr(raw)));
        }
        if (json) {
            const auto object = nlohmann::json::parse(result.out, nullptr, false);
            ASSERT_TRUE(object.is_object()) << result.out;
            EXPECT_THAT(object["error"].get<std::string>(), HasSubstr(c.shown));
        }
    }
}

const outside_case outside_cases[] = {
    {"reason_phrase_with_a_bare_c1_byte",
     {.handshake_reply = http_refusal("403 go" + bare_csi + "2J away")},
     false,
     "HTTP 403 go\\x9b2J away"},
    {"reason_phrase_with_invalid_utf8",
     {.handshake_reply = http_refusal("403 \xc3\x28\xff")},
     false,
     "HTTP 403 \\xc3(\\xff"},
    {"location_with_a_bidi_override",
     {.handshake_reply = "HTTP/1.1 302 Found\r\nLocation: wss://safe.example/" + override_rtl +
                         "lmth.exe\r\nContent-Length: 0\r\n\r\n"},
     false,
     "wss://safe.example/\\u202elmth.exe"},
    {"extension_value_with_a_bare_c1_byte",
     {.handshake_headers = {{"Sec-WebSocket-Extensions", "x-" + bare_csi + "31m"}}},
     false,
     "x-\\x9b31m"},
    {"proxy_reason_phrase_with_a_bidi_isolate",
     {.handshake_reply = http_refusal("407 who \xe2\x81\xa6"
                                      "are you")},
     true,
     "HTTP 407 who \\u2066are you"},
};

INSTANTIATE_TEST_SUITE_P(, outside_text, testing::ValuesIn(outside_cases), case_name());

} // namespace
