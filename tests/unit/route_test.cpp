// The values of --resolve and --connect-to, read or refused naming the value, and which of them a
// connection to a host and port takes.
#include "download/failure.hpp"
#include "download/net/route.hpp"
#include "support/case_names.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace {

using wsd_test::PrintTo;

// One value with what must come of it: with refused empty the value has to be read as in read,
// otherwise read is ignored.
struct resolve_case {
    std::string name;
    std::string value;
    // The host, port and addresses read; or, for a refusal, the reason after the value.
    wsd::pinned_host read = {};
    std::string refused = "";
};

class resolve_value : public testing::TestWithParam<resolve_case> {};

// A refusal is compared as a whole text, made of the option, the value as given and the row's
// reason, so a change of wording in the parser fails here.
TEST_P(resolve_value, is_read_or_refused_naming_it) {
    const resolve_case& c = GetParam();
    if (c.refused.empty()) {
        const wsd::pinned_host read = wsd::net::parse_resolve(c.value);
        EXPECT_EQ(read.host, c.read.host);
        EXPECT_EQ(read.port, c.read.port);
        EXPECT_EQ(read.addresses, c.read.addresses);
        return;
    }
    try {
        (void)wsd::net::parse_resolve(c.value);
        ADD_FAILURE() << "accepted";
    } catch (const wsd::failure& refusal) {
        EXPECT_EQ(refusal.kind(), wsd::failure_kind::command_line);
        EXPECT_EQ(refusal.what(), "--resolve " + c.value + ": " + c.refused);
    }
}

// Must stay above the table, whose rows copy it while the globals of this file are initialized in
// order.
const std::string resolve_form = "expected HOST:PORT:ADDRESS[,ADDRESS...]";

// The host ends at the first colon outside brackets and the port at the next, so later colons
// belong to the addresses: 2001:db8::2 is taken bare or in brackets, and kept without them. The
// port stays text but loses its leading zeros, 0443 becoming 443. a:443 lacks the second colon and
// gets the form message, while a:443: has an empty list and is refused for the address "" instead.
const resolve_case resolve_cases[] = {
    {"one_address", "example.com:443:192.0.2.1", {"example.com", "443", {"192.0.2.1"}}},
    {"several_of_both_families",
     "example.com:8443:192.0.2.1,[2001:db8::1],2001:db8::2",
     {"example.com", "8443", {"192.0.2.1", "2001:db8::1", "2001:db8::2"}}},
    {"transient_mark_taken", "+a.example:80:192.0.2.1", {"a.example", "80", {"192.0.2.1"}}},
    {"every_name", "*:443:192.0.2.1", {"*", "443", {"192.0.2.1"}}},
    {"port_with_leading_zeros", "a:0443:192.0.2.1", {"a", "443", {"192.0.2.1"}}},
    {"an_ipv6_host", "[::1]:443:192.0.2.1", {"::1", "443", {"192.0.2.1"}}},
    {"no_address", "a:443", {}, resolve_form},
    {"empty_address", "a:443:", {}, "\"\" is no IP address"},
    {"trailing_comma", "a:443:192.0.2.1,", {}, "\"\" is no IP address"},
    {"no_port", "a::192.0.2.1", {}, "the port \"\" is not one from 1 to 65535"},
    {"port_zero", "a:0:192.0.2.1", {}, "the port \"0\" is not one from 1 to 65535"},
    {"port_too_large", "a:65536:192.0.2.1", {}, "the port \"65536\" is not one from 1 to 65535"},
    {"a_name_for_an_address", "a:443:b.example", {}, "\"b.example\" is no IP address"},
    {"ipv4_in_brackets", "a:443:[192.0.2.1]", {}, "\"[192.0.2.1]\" is no IP address"},
    {"no_host", ":443:192.0.2.1", {}, "\"\" is no host name or address"},
    {"blank_in_the_host", "a b:443:192.0.2.1", {}, "\"a b\" is no host name or address"},
    {"unclosed_bracket", "[::1:443:192.0.2.1", {}, resolve_form},
    {"removal_form",
     "-a:443",
     {},
     "wsd keeps no cache of names to remove an entry from; give HOST:PORT:ADDRESS[,ADDRESS...]"},
};

// The empty first argument leaves the test names without a prefix.
INSTANTIATE_TEST_SUITE_P(, resolve_value, testing::ValuesIn(resolve_cases), wsd_test::case_name());

// An empty part of the route read has a meaning of its own: any host or port on the matching side,
// the URI's own on the connecting side.
struct connect_to_case {
    std::string name;
    std::string value;
    wsd::connect_route read = {};
    std::string refused = "";
};

class connect_to_value : public testing::TestWithParam<connect_to_case> {};

TEST_P(connect_to_value, is_read_or_refused_naming_it) {
    const connect_to_case& c = GetParam();
    if (c.refused.empty()) {
        const wsd::connect_route read = wsd::net::parse_connect_to(c.value);
        EXPECT_EQ(std::tie(read.host, read.port, read.to_host, read.to_port),
                  std::tie(c.read.host, c.read.port, c.read.to_host, c.read.to_port));
        return;
    }
    try {
        (void)wsd::net::parse_connect_to(c.value);
        ADD_FAILURE() << "accepted";
    } catch (const wsd::failure& refusal) {
        EXPECT_EQ(refusal.kind(), wsd::failure_kind::command_line);
        EXPECT_EQ(refusal.what(), "--connect-to " + c.value + ": " + c.refused);
    }
}

const std::string connect_to_form =
    "expected HOST:PORT:CONNECT_HOST:CONNECT_PORT, an IPv6 address in brackets, a part left empty "
    "for any (HOST, PORT) or for the URI's (CONNECT_HOST, CONNECT_PORT)";

// Colons inside brackets do not separate, and the value must come to four parts: ::b.example:8443
// gives "", "", b.example and 8443, whereas the bare address in a:443:2001:db8::1:80 makes seven.
// Brackets call for an IPv6 address, which is why [b] is refused though b alone is a good host. An
// empty port passes, but one that is given must be in range on either side.
const connect_to_case connect_to_cases[] = {
    {"all_four", "a.example:443:b.example:8443", {"a.example", "443", "b.example", "8443"}},
    {"ipv6_in_brackets", "[::1]:443:[2001:db8::1]:80", {"::1", "443", "2001:db8::1", "80"}},
    {"any_host_and_port", "::b.example:8443", {"", "", "b.example", "8443"}},
    {"the_uris_host", "a.example:443::8443", {"a.example", "443", "", "8443"}},
    {"the_uris_port", "a.example:443:b.example:", {"a.example", "443", "b.example", ""}},
    {"nothing_changed", ":::", {"", "", "", ""}},
    {"three_parts", "a:443:b", {}, connect_to_form},
    {"five_parts", "a:443:b:1:2", {}, connect_to_form},
    {"bare_ipv6", "a:443:2001:db8::1:80", {}, connect_to_form},
    {"text_after_a_bracket", "a:443:[::1]x:80", {}, connect_to_form},
    {"bad_port", "a:443:b:http", {}, "the port \"http\" is not one from 1 to 65535"},
    {"bad_port_matched", "a:0:b:1", {}, "the port \"0\" is not one from 1 to 65535"},
    {"not_an_ipv6_address", "a:443:[b]:1", {}, "\"b\" is no host name or address"},
    {"blank_in_a_host", "a:443:b c:1", {}, "\"b c\" is no host name or address"},
};

INSTANTIATE_TEST_SUITE_P(, connect_to_value, testing::ValuesIn(connect_to_cases),
                         wsd_test::case_name());

TEST(pinned_addresses, of_the_last_for_the_name_then_of_every_name) {
    // Two entries fit a.example at port 443 once case is ignored, and the later one, written
    // A.example, wins. The entry for * serves a name that has none of its own, and just at its own
    // port: b.example gets it at 443 and nothing at 80.
    const std::vector<wsd::pinned_host> pinned = {{"a.example", "443", {"192.0.2.1"}},
                                                  {"*", "443", {"192.0.2.9"}},
                                                  {"A.example", "443", {"192.0.2.2"}},
                                                  {"a.example", "80", {"192.0.2.3"}}};
    using addresses = std::optional<std::vector<std::string>>;
    EXPECT_EQ(wsd::net::pinned_addresses(pinned, "a.example", "443"), addresses({"192.0.2.2"}));
    EXPECT_EQ(wsd::net::pinned_addresses(pinned, "a.example", "80"), addresses({"192.0.2.3"}));
    EXPECT_EQ(wsd::net::pinned_addresses(pinned, "b.example", "443"), addresses({"192.0.2.9"}));
    EXPECT_EQ(wsd::net::pinned_addresses(pinned, "b.example", "80"), std::nullopt);
    EXPECT_EQ(wsd::net::pinned_addresses({}, "a.example", "443"), std::nullopt);
}

TEST(routed, takes_the_first_route_that_matches_and_keeps_the_rest_of_the_uri) {
    const wsd::net::endpoint where = wsd::net::split_uri("wss://Media.example:8443/p?q");
    // The first route names another host. The second fits the host, whose case is ignored, but not
    // port 8443. The third leaves the port open and is taken, ahead of the last, which would fit
    // any endpoint.
    const std::vector<wsd::connect_route> routes = {{"other.example", "", "192.0.2.1", "1"},
                                                    {"media.example", "443", "192.0.2.2", "2"},
                                                    {"media.example", "", "::1", ""},
                                                    {"", "", "192.0.2.4", "4"}};
    const auto to = wsd::net::routed(where, routes);
    ASSERT_TRUE(to);
    // The empty to_port keeps the URI's 8443. The authority puts the IPv6 address in brackets,
    // while host holds it bare.
    EXPECT_EQ(std::tie(to->host, to->port, to->authority, to->host_is_address),
              std::make_tuple("::1", "8443", "[::1]:8443", true));
    // These stay as the URI gave them, though the connection goes to another host.
    EXPECT_EQ(std::tie(to->host_header, to->target, to->shown),
              std::tie(where.host_header, where.target, where.shown));
    EXPECT_EQ(wsd::net::routed(where, {routes[0], routes[1]}), std::nullopt);
    // A route may match on the port alone, and a name as its target leaves host_is_address false.
    const auto named = wsd::net::routed(where, {{"", "8443", "edge.example", ""}});
    ASSERT_TRUE(named);
    EXPECT_EQ(std::tie(named->authority, named->host_is_address),
              std::make_tuple("edge.example:8443", false));
}

} // namespace
