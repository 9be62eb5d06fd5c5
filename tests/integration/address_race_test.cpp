// Which addresses wsd connects to: -4 and -6 with `localhost` naming both loopbacks, and a host
// whose first address never answers, raced past within a fraction of a second. Each run sees an
// /etc/hosts of the test's own, in a private mount namespace.
#include "support/case_names.hpp"
#include "support/download.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iostream>
#include <optional>

using namespace wsd_test;
using testing::HasSubstr;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using wsd_test::PrintTo;

// The default hosts of a `family_case`: both families resolve, so a run limited to the family the
// server does not listen on is refused, not left without an address.
const std::string both_loopbacks = "::1 localhost\n127.0.0.1 localhost\n";

// The whole item, "abcd", comes in a single answer. The server listens on `address` alone, which
// leaves the other loopback refusing connections on the same port.
script whole_file(const std::string& address) {
    return {.replies = {{text("0_4_4")}, answer("abcd")}, .address = address};
}

const char* const no_namespace = "a private mount namespace for /etc/hosts is not allowed here";

// wsd run with `hosts` as its /etc/hosts; nothing where no mount namespace is allowed.
std::optional<run_result> run_with_hosts(const temp_dir& dir, const std::vector<std::string>& args,
                                         const std::string& hosts) {
    run_result result = run_wsd(dir.path(), args, {.hosts = hosts});
    // Status 125 is taken as the sign that the namespace could not be set up. The statuses the
    // tests here expect from wsd are 0, 3 and 6, so it cannot hide one of them; callers skip on
    // nothing.
    if (result.exit_status == 125) {
        return std::nullopt;
    }
    return result;
}

// Opening an IPv6 socket can succeed on a machine that has no ::1, so the probe also binds to it.
// Port 0 lets the system choose a free one, and the error-code overloads turn a failure into false
// instead of an exception.
bool ipv6_loopback_available() {
    asio::io_context io;
    tcp::acceptor probe{io};
    boost::system::error_code failed;
    probe.open(tcp::v6(), failed);
    if (!failed) {
        probe.bind({asio::ip::make_address("::1"), 0}, failed);
    }
    return !failed;
}

// `exit_status` also chooses the checks: with 0 the download and its one connection are examined,
// otherwise the diagnostic, which must contain `said`.
struct family_case {
    std::string name;
    std::string server_address;
    std::vector<std::string> flags;
    int exit_status;
    std::string said = "";
    std::string hosts = both_loopbacks;
};

class address_family : public testing::TestWithParam<family_case> {};

TEST_P(address_family, picks_the_addresses_of_localhost_to_try) {
    const family_case& c = GetParam();
    if (!ipv6_loopback_available()) {
        GTEST_SKIP() << "no ::1 here";
    }
    scripted_server server{whole_file(c.server_address)};
    std::vector<std::string> args = {
        "-u", "ws://localhost:" + std::to_string(server.port()) + "/", "-m", "item", "-g", origin};
    args.insert(args.end(), c.flags.begin(), c.flags.end());

    temp_dir dir;
    const std::optional<run_result> result = run_with_hosts(dir, args, c.hosts);
    if (!result) {
        GTEST_SKIP() << no_namespace;
    }

    EXPECT_EQ(result->exit_status, c.exit_status) << result->err;
    const auto& connections = server.finish();
    if (c.exit_status == 0) {
        EXPECT_EQ(file_bytes(dir / "item.mp4"), "abcd");
        ASSERT_EQ(connections.size(), 1u);
        EXPECT_EQ(connections[0].peer_address, c.server_address);
        // The Host header keeps the name from the URI, whichever address was connected to.
        EXPECT_EQ(connections[0].header_values("Host"),
                  std::vector<std::string>{"localhost:" + std::to_string(server.port())});
    } else {
        expect_one_diagnostic(result->err);
        EXPECT_THAT(result->err, HasSubstr(c.said));
        // The server listens on the family that the flags exclude, so a connection here would mean
        // that the flag was ignored.
        EXPECT_TRUE(connections.empty());
    }
}

// Status 3 arises in two ways: localhost has an address of the wanted family but nothing listens
// there, or, in the last case, its hosts file gives no such address at all.
const family_case families[] = {
    {"ipv6_server_any_family", "::1", {}, 0},
    {"ipv6_server_ipv6_only", "::1", {"-6"}, 0},
    {"ipv6_server_ipv6_only_long", "::1", {"--ipv6"}, 0},
    {"ipv6_server_ipv4_only", "::1", {"-4"}, 3, "Connection refused"},
    {"ipv4_server_any_family", "127.0.0.1", {}, 0},
    {"ipv4_server_ipv4_only", "127.0.0.1", {"-4"}, 0},
    {"ipv4_server_ipv4_only_long", "127.0.0.1", {"--ipv4"}, 0},
    {"ipv4_server_ipv6_only", "127.0.0.1", {"-6"}, 3, "Connection refused"},
    {"no_address_of_the_family",
     "127.0.0.1",
     {"-6"},
     3,
     "localhost has no IPv6 address",
     "127.0.0.1 localhost\n"},
};

INSTANTIATE_TEST_SUITE_P(, address_family, testing::ValuesIn(families), case_name());

// A listener whose backlog is already full: SYNs to it go unanswered, as to an address whose
// packets are dropped.
class unanswering_listener {
  public:
    // On Linux a backlog of 0 still admits one connection. `filler_` takes that place and nothing
    // accepts it, so later SYNs are dropped. The connect must follow `listen`, or it would be
    // refused.
    unanswering_listener(const std::string& address, unsigned short port) {
        const tcp::endpoint at{asio::ip::make_address(address), port};
        acceptor_.open(at.protocol());
        acceptor_.bind(at);
        acceptor_.listen(0);
        filler_.connect(at);
    }

  private:
    // Declared first because the acceptor and the socket are built on it and must be destroyed
    // before it.
    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    tcp::socket filler_{io_};
};

TEST(address_race, a_first_address_that_never_answers_is_passed_by_at_once) {
    if (!ipv6_loopback_available()) {
        GTEST_SKIP() << "no ::1 here";
    }
    scripted_server server{whole_file("127.0.0.1")};
    // The URI has one port for both addresses, so the silent listener takes the port the server
    // was given, on the other loopback.
    const unanswering_listener dropping{"::1", server.port()};
    const std::vector<std::string> args = {
        "-u",        "ws://race.test:" + std::to_string(server.port()) + "/",
        "-m",        "item",
        "-g",        origin,
        "--timeout", "20"};
    const auto started = std::chrono::steady_clock::now();

    temp_dir dir;
    const std::optional<run_result> result =
        run_with_hosts(dir, args, "::1 race.test\n127.0.0.1 race.test\n");
    if (!result) {
        GTEST_SKIP() << no_namespace;
    }

    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::cout << "connected through the second address after " << took.count() << " s\n";
    EXPECT_EQ(result->exit_status, 0) << result->err;
    EXPECT_EQ(file_bytes(dir / "item.mp4"), "abcd");
    // Waiting for ::1 until the timeout would take 20 s; a bound of 5 s tells that apart from a
    // quick fallback and leaves room for a slow machine.
    EXPECT_LT(took.count(), 5.0) << "not within the 20 s timeout";
    ASSERT_EQ(server.finish().size(), 1u);
}

TEST(address_race, a_timeout_names_every_address_tried) {
    if (!ipv6_loopback_available()) {
        GTEST_SKIP() << "no ::1 here";
    }
    const unsigned short port = unused_port();
    const unanswering_listener dropping_v6{"::1", port};
    const unanswering_listener dropping_v4{"127.0.0.2", port};
    const std::string at = std::to_string(port);
    // Neither address ever answers, so the run lasts the whole timeout; 1 s keeps the test short.
    const std::vector<std::string> args = {
        "-u", "ws://race.test:" + at + "/", "-m", "item", "-g", origin, "--timeout", "1"};

    temp_dir dir;
    const std::optional<run_result> result =
        run_with_hosts(dir, args, "::1 race.test\n127.0.0.2 race.test\n");
    if (!result) {
        GTEST_SKIP() << no_namespace;
    }

    EXPECT_EQ(result->exit_status, 6) << result->err;
    expect_one_diagnostic(result->err);
    EXPECT_THAT(result->err,
                HasSubstr("timed out after 1 s connecting to the host for ws://race.test:" + at));
    // An IPv6 address is written in brackets to keep its colons apart from the port's.
    EXPECT_THAT(result->err, HasSubstr("[::1]:" + at));
    EXPECT_THAT(result->err, HasSubstr("127.0.0.2:" + at));
}

} // namespace
