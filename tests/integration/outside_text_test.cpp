// Text from a server or a proxy that reaches the console: whatever bytes it holds, the diagnostic
// shows them as visible escapes, and the JSON object stays valid JSON. The identifier too, in
// the report and the notes.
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

struct identifier_case {
    std::string name;
    std::string identifier;
    // How the report and the notes show it.
    std::string shown;
    // Lists take no C0 control: such an identifier comes only with -m.
    bool in_a_list = true;
};

class shown_identifier : public testing::TestWithParam<identifier_case> {};

// The identifier goes on the wire and names the file as it is, but the report's lines and the
// notes show it as other outside text: escaped, a printable one byte for byte.
TEST_P(shown_identifier, is_escaped_in_the_report_and_notes_and_sent_unchanged) {
    const identifier_case& c = GetParam();
    for (const bool listed : {false, true}) {
        if (listed && !c.in_a_list) {
            continue;
        }
        SCOPED_TRACE(listed ? "-i" : "-m");
        const script played = {.replies = {{text(wsd_peer::size_reply(5, 5))}, answer("abcde")}};
        temp_dir dir;
        write_file(dir / "list", c.identifier + "\n");
        const auto args = [&](const scripted_server& server) {
            return listed ? std::vector<std::string>{"-u", server.uri(), "-g", origin, "-i", "list"}
                          : download_args(server, c.identifier);
        };
        scripted_server server{played};
        const run_result result = run_wsd(dir.path(), args(server));

        EXPECT_EQ(result.exit_status, 0) << result.err;
        if (listed) {
            EXPECT_THAT(result.out, HasSubstr("sent message: " + c.shown + "\n"));
            EXPECT_THAT(result.out, HasSubstr("\nsaved as " + c.shown + ".mp4\n"));
        } else {
            EXPECT_EQ(result.out, report_head(wsd_peer::size_reply(5, 5), "5", "5", c.shown) +
                                      "0/5\r" + saved_lines(5, 5, c.shown));
        }
        EXPECT_EQ(file_bytes(dir / (c.identifier + ".mp4")), "abcde");
        const auto& connections = server.finish();
        ASSERT_FALSE(connections.empty());
        ASSERT_FALSE(connections.front().messages.empty());
        EXPECT_EQ(connections.front().messages.front().payload, c.identifier);

        scripted_server again{played};
        const run_result kept = run_wsd(dir.path(), with(args(again), {"--no-clobber"}));
        EXPECT_EQ(kept.exit_status, 0) << kept.err;
        EXPECT_THAT(kept.err, HasSubstr("wsd: " + c.shown + ".mp4 already exists, not replaced\n"));
    }
}

const identifier_case identifier_cases[] = {
    {"c1_control",
     "a\xc2\x9b"
     "31m",
     "a\\u009b31m"},
    {"bare_c1_byte", "x" + bare_csi + "2J", "x\\x9b2J"},
    {"bidi_override", "clip" + override_rtl + "4pm.exe", "clip\\u202e4pm.exe"},
    {"invalid_utf8", "v\xc3\x28", "v\\xc3("},
    {"terminal_title_from_the_command_line", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07", false},
    {"printable_utf8_and_spaces", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac item one",
     "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac item one"},
};

INSTANTIATE_TEST_SUITE_P(, shown_identifier, testing::ValuesIn(identifier_cases), case_name());

} // namespace
