// Passwords of the URI and the proxy URL show nowhere others may read them: not in the process's
// arguments while it runs, not in a diagnostic or the JSON object.
#include "support/case_names.hpp"
#include "support/download.hpp"

#include <chrono>
#include <csignal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace wsd_test;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

namespace {

using wsd_test::PrintTo;

const std::string password = "Pa55w0rd";

struct argument_case {
    std::string name;
    // "{port}" is the waiting peer's port.
    std::vector<std::string> args;
    // The arguments as others read them, NULs as spaces.
    std::string shown;
    // The peer stands in for a proxy that never answers.
    bool as_proxy = false;
};

std::string with_port(std::string text, unsigned short port) {
    const auto at = text.find("{port}");
    return at == std::string::npos ? text : text.replace(at, 6, std::to_string(port));
}

class hidden_argument : public testing::TestWithParam<argument_case> {};

TEST_P(hidden_argument, shows_stars_in_the_command_line_of_the_running_process) {
    const argument_case& c = GetParam();
    // A server that takes the opening message and never answers, or a proxy that never speaks.
    scripted_server server{c.as_proxy ? script{.mute = true} : script{.replies = {{stall()}}}};
    std::vector<std::string> args = {WSD_BINARY};
    for (const std::string& arg : c.args) {
        args.push_back(with_port(arg, server.port()));
    }
    temp_dir dir;
    wsd_run run(dir.path(), {args.begin() + 1, args.end()});
    ASSERT_TRUE(c.as_proxy ? server.await_connections(1, 10s) : server.await_messages(1, 10s));
    std::string shown = file_bytes("/proc/" + std::to_string(run.pid()) + "/cmdline").value_or("");
    std::replace(shown.begin(), shown.end(), '\0', ' ');
    run.signal(SIGTERM);
    run.finish();

    EXPECT_THAT(shown, Not(HasSubstr(password)));
    EXPECT_THAT(shown, HasSubstr(with_port(c.shown, server.port())));
}

const argument_case argument_cases[] = {
    {"uri_as_the_next_argument",
     {"-u", "ws://bob:" + password + "@127.0.0.1:{port}/", "-m", "item", "-g", origin},
     "ws://bob:********@127.0.0.1:{port}/ -m item"},
    {"uri_after_an_equals_sign",
     {"--uri=ws://bob:" + password + "@127.0.0.1:{port}/", "-m", "item", "-g", origin},
     "--uri=ws://bob:********@127.0.0.1:{port}/ -m"},
    {"uri_joined_to_its_option",
     {"-uws://bob:" + password + "@127.0.0.1:{port}/", "-m", "item", "-g", origin},
     "-uws://bob:********@127.0.0.1:{port}/ -m"},
    {"proxy_url",
     {"-u", "ws://127.0.0.1:1/", "-m", "item", "-g", origin, "--proxy",
      "http://alice:" + password + "@127.0.0.1:{port}"},
     "--proxy http://alice:********@127.0.0.1:{port}",
     true},
};

INSTANTIATE_TEST_SUITE_P(, hidden_argument, testing::ValuesIn(argument_cases), case_name());

// A URI that does not parse is shown without whatever may hold its password.
TEST(unparsed_uri, is_shown_without_what_stands_before_its_at_sign) {
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "report");
        temp_dir dir;
        std::vector<std::string> args = {
            "-u", "ws://bob:" + password + "@127.0.0.1/a b", "-m", "item", "-g", origin};
        const run_result result = run_wsd(dir.path(), json ? with(args, {"--json"}) : args);

        EXPECT_EQ(result.exit_status, 3);
        EXPECT_THAT(result.err, HasSubstr("ws://...@127.0.0.1/a b is not a valid WebSocket URI"));
        EXPECT_THAT(result.err + result.out, Not(HasSubstr(password)));
    }
}

} // namespace
