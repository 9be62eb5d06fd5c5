// --resolve and --connect-to: the connection goes to the address or host given while Host, SNI
// and the certificate's check keep the URI's name (one that no resolver knows), directly and
// through each kind of proxy, where --connect-to changes what the tunnel is asked for.
#include "support/case_names.hpp"
#include "support/download.hpp"
#include "support/proxy_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace wsd_test;
using testing::HasSubstr;

namespace {

using wsd_test::PrintTo;

using program = proxy_settings::program;

// A name that no resolver knows (RFC 6761).
const std::string unknown_name = "media.invalid";

// The whole standard output of a run that gets four bytes in a single answer: the report on the
// size reply, the progress going from 0/4 to 4/4 over a carriage return, and the name saved under.
const std::string saved = report_head("0_4_4", "4", "4") + "0/4\r4/4\nsaved as item.mp4\n";

// `text` with "{port}" as the server's port.
std::string with_port(std::string text, unsigned short port) {
    // Each search starts again from the front, which ends because a port's digits never form a new
    // placeholder; 6 is the length of "{port}". With port 40123, "edge.invalid:{port}" becomes
    // "edge.invalid:40123", while a fixed "443" comes back unchanged.
    for (auto at = text.find("{port}"); at != std::string::npos; at = text.find("{port}"))
        text.replace(at, 6, std::to_string(port));
    return text;
}

// The defaults at the end let a case that expects success and no particular message stop after its
// options.
struct reach_case {
    std::string name;
    // The name that the server's certificate gives.
    std::string certificate_name;
    // The URI's port, "{port}" for the server's own; the options.
    std::string uri_port;
    std::vector<std::string> args;
    int exit_status = 0;
    // In -v's lines, or in the diagnostic.
    std::string said = "";
};

class reach : public testing::TestWithParam<reach_case> {};

TEST_P(reach, connects_where_told_and_checks_the_uri_name) {
    const reach_case& c = GetParam();
    // The certificate carries the case's name, which need not be the URI's. The two replies are
    // the sizes and one answer of four bytes, enough for one whole download.
    scripted_server server{{.replies = {{text("0_4_4")}, answer("abcd")},
                            .tls = true,
                            .certificate = {.host = c.certificate_name}}};
    temp_dir dir;
    const std::string port = with_port(c.uri_port, server.port());
    const std::string authority = unknown_name + (port == "443" ? "" : ":" + port);
    std::vector<std::string> args = {"-u", "wss://" + authority + "/", "-m", "item", "-g", origin};
    // The server's port is known only once the server exists, so the options are filled in here
    // and not in the table.
    for (const std::string& arg : c.args)
        args.push_back(with_port(arg, server.port()));

    // The certificate's check stays on, as no -k is given: the cases with a certificate of another
    // name depend on it to fail.
    const run_result result = run_wsd(dir.path(), args, trusting(server, dir.path()));

    EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
    // An empty `said` is found in any output, so for such cases this checks nothing.
    EXPECT_THAT(result.err, HasSubstr(with_port(c.said, server.port())));
    // A refused certificate must leave no file under the target's name. What follows describes a
    // completed download, so a failing case ends here.
    if (c.exit_status != 0) {
        EXPECT_FALSE(file_bytes(dir / "item.mp4"));
        return;
    }
    EXPECT_EQ(result.out, saved);
    EXPECT_EQ(file_bytes(dir / "item.mp4"), "abcd");
    const auto& connections = server.finish();
    // Asserted, not expected, because the next line indexes the first connection.
    ASSERT_EQ(connections.size(), 1u);
    // Comparing the whole list also catches a Host line sent twice, or one naming the address
    // connected to.
    EXPECT_EQ(connections[0].header_values("Host"), std::vector<std::string>{authority});
}

const reach_case reach_cases[] = {
    {"resolve_to_the_address",
     unknown_name,
     "{port}",
     {"-v", "--resolve", unknown_name + ":{port}:127.0.0.1"},
     0,
     "* Taking the addresses of --resolve for media.invalid:{port}\n"
     "* media.invalid is 127.0.0.1:{port}\n"},
    {"resolve_to_several_addresses_in_the_race",
     unknown_name,
     "{port}",
     {"-v", "--resolve", "+MEDIA.invalid:{port}:[::1],127.0.0.1"},
     0,
     "* media.invalid is [::1]:{port}, 127.0.0.1:{port}\n"},
    {"resolve_the_last_one_wins",
     unknown_name,
     "{port}",
     {"--resolve", unknown_name + ":{port}:192.0.2.1", "--resolve", "*:{port}:192.0.2.2",
      "--resolve", unknown_name + ":{port}:127.0.0.1"}},
    {"resolve_certificate_of_another_name",
     "other.invalid",
     "{port}",
     {"--resolve", unknown_name + ":{port}:127.0.0.1"},
     3,
     "certificate verify failed (SSL routines) (hostname mismatch): the certificate is for "
     "other.invalid, not media.invalid"},
    {"connect_to_an_address",
     unknown_name,
     "443",
     {"-v", "--connect-to", unknown_name + ":443:127.0.0.1:{port}"},
     0,
     "* Connecting to wss://media.invalid/ by way of 127.0.0.1:{port} (--connect-to)\n"},
    {"connect_to_any_host_and_port", unknown_name, "8443", {"--connect-to", "::127.0.0.1:{port}"}},
    {"connect_to_the_first_that_matches",
     unknown_name,
     "443",
     {"--connect-to", "other.invalid:443:192.0.2.1:1", "--connect-to",
      unknown_name + ":443:127.0.0.1:{port}", "--connect-to", ":443:192.0.2.1:1"}},
    {"connect_to_a_name_then_resolved",
     unknown_name,
     "443",
     {"--connect-to", unknown_name + ":443:edge.invalid:{port}", "--resolve",
      "edge.invalid:{port}:127.0.0.1"}},
    {"connect_to_certificate_of_another_name",
     "127.0.0.1",
     "443",
     {"--connect-to", unknown_name + ":443:127.0.0.1:{port}"},
     3,
     "certificate verify failed (SSL routines) (hostname mismatch): the certificate is for "
     "127.0.0.1, not media.invalid"},
};

INSTANTIATE_TEST_SUITE_P(, reach, testing::ValuesIn(reach_cases), case_name());

// There is no exit status here: each of these cases has to download the item.
struct tunnel_case {
    std::string name;
    proxy_settings proxy;
    // The scheme decides who resolves a name: socks5h leaves it to the proxy, socks5 has it
    // resolved before the proxy is asked.
    std::string scheme;
    std::vector<std::string> args;
    // In -v's lines: what the tunnel was asked for.
    std::string asked;
};

class reach_through_proxy : public testing::TestWithParam<tunnel_case> {};

TEST_P(reach_through_proxy, asks_the_tunnel_for_where_told) {
    const tunnel_case& c = GetParam();
    scripted_server server{{.replies = {{text("0_4_4")}, answer("abcd")}}};
    proxy_process proxy{c.proxy};
    temp_dir dir;
    const std::string authority = unknown_name + ":7";
    // -v is needed in each case, since what the tunnel was asked for is read from its lines.
    std::vector<std::string> args = {
        "-u",      "ws://" + authority + "/", "-m", "item", "-g", origin,
        "--proxy", proxy.url(c.scheme),       "-v"};
    for (const std::string& arg : c.args)
        args.push_back(with_port(arg, server.port()));

    const run_result result = run_wsd(dir.path(), args);

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(file_bytes(dir / "item.mp4"), "abcd");
    EXPECT_THAT(result.err, HasSubstr(with_port(c.asked, server.port())));
    const auto& connections = server.finish();
    ASSERT_EQ(connections.size(), 1u);
    // The peer's address tells a connection made by the proxy from a direct one, which would
    // deliver the same bytes.
    EXPECT_EQ(connections[0].peer_address, proxy_outgoing_address);
    EXPECT_EQ(connections[0].header_values("Host"), std::vector<std::string>{authority});
}

// In the localhost case --resolve gives an address where nothing of the test listens, so the
// download succeeds only if the name goes to the proxy untouched. The last case is the reverse:
// edge.invalid has no address but the one --resolve gives.
const tunnel_case tunnel_cases[] = {
    {"http_connect_to_the_address",
     {program::tinyproxy},
     "http",
     {"--connect-to", unknown_name + ":7:127.0.0.1:{port}"},
     "> CONNECT 127.0.0.1:{port} HTTP/1.1\n"},
    // The proxy resolves the name it is asked for: --resolve does not reach it.
    {"http_connect_to_a_name_the_proxy_knows",
     {program::tinyproxy},
     "http",
     {"--connect-to", unknown_name + ":7:localhost:{port}", "--resolve",
      "localhost:{port}:192.0.2.1"},
     "> CONNECT localhost:{port} HTTP/1.1\n"},
    {"socks5h_connect_to_the_address",
     {program::microsocks},
     "socks5h",
     {"--connect-to", unknown_name + ":7:127.0.0.1:{port}"},
     "* Asking the SOCKS5 proxy for a tunnel to 127.0.0.1:{port}\n"},
    // socks5:// resolves here, so --resolve answers for the name.
    {"socks5_resolve_here",
     {program::microsocks},
     "socks5",
     {"--connect-to", "::edge.invalid:{port}", "--resolve", "edge.invalid:{port}:127.0.0.1"},
     "* Taking the addresses of --resolve for edge.invalid:{port}\n"},
};

INSTANTIATE_TEST_SUITE_P(, reach_through_proxy, testing::ValuesIn(tunnel_cases), case_name());

} // namespace
