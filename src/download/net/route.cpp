/*
 * Turns the values of --resolve and --connect-to into checked records, and later picks the record
 * that applies to a host and port. Both parsers cut the value into parts with the same helper and
 * throw at the first part that fails its check. Hosts are kept without brackets and ports as plain
 * decimal text, so the lookups can compare ports as strings. Precedence differs between the two:
 * the last matching --resolve entry wins, but the first matching --connect-to route.
 */
#include "download/net/route.hpp"

#include "download/failure.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <string_view>

namespace wsd::net {

namespace {

// Letter case is ignored, as host names require, and names of different lengths are unequal. The
// casts are needed because std::tolower is undefined for a negative char.
bool same_host(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

bool is_address(const std::string& text, bool v6) {
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(text, error);
    return !error && address.is_v6() == v6;
}

// The part of `rest` up to the next ':', or in brackets, which an IPv6 address needs; taken off
// `rest` with the ':' after it. Nothing where brackets are not closed or not followed by ':' or
// the end.
struct part {
    std::string text;
    bool bracketed = false;
    bool more = false; // a ':' followed
};
// For "[::1]:443", `end` moves past the bracket to 5, the text is "::1", `more` is true and `rest`
// becomes "443". An empty `rest` gives an empty part with `more` false, which is how a last part
// left empty is read.
std::optional<part> next_part(std::string_view& rest) {
    part taken;
    std::size_t end = 0;
    if (rest.starts_with('[')) {
        end = rest.find(']');
        if (end == std::string_view::npos)
            return std::nullopt;
        taken.text = rest.substr(1, end - 1);
        taken.bracketed = true;
        ++end;
        if (end < rest.size() && rest[end] != ':')
            return std::nullopt;
    } else {
        end = std::min(rest.find(':'), rest.size());
        taken.text = rest.substr(0, end);
    }
    taken.more = end < rest.size();
    // On the last part there is no ':' to skip: end + 1 would exceed the view, and remove_prefix
    // must not be given more than its size.
    rest.remove_prefix(std::min(end + 1, rest.size()));
    return taken;
}

// A port as URIs give it, 1 to 65535, written plainly.
std::optional<std::string> port_of(const std::string& text) {
    unsigned port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    // from_chars stops at the first byte that is no digit, so it must have reached the end of the
    // text: "80x" is refused, and so is a number too large for `unsigned`.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || port == 0 ||
        port > 65535)
        return std::nullopt;
    // Written anew from the number: "0443" becomes "443", as the lookups compare ports as text.
    return std::to_string(port);
}

// A host name as a URI may hold it, or an IPv4 address; an IPv6 address only in brackets.
bool is_host(const part& host) {
    if (host.bracketed)
        return is_address(host.text, true);
    constexpr std::string_view name_bytes = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789-._";
    return !host.text.empty() && host.text.find_first_not_of(name_bytes) == std::string::npos;
}

} // namespace

pinned_host parse_resolve(const std::string& value) {
    const auto refused = [&](const std::string& reason) {
        return bad_setting("--resolve", value, reason);
    };
    std::string_view rest = value;
    if (rest.starts_with('-'))
        throw refused("wsd keeps no cache of names to remove an entry from; give "
                      "HOST:PORT:ADDRESS[,ADDRESS...]");
    // curl's mark of an entry that times out: every entry here lasts the run only.
    if (rest.starts_with('+'))
        rest.remove_prefix(1);
    const std::optional<part> host = next_part(rest);
    const std::optional<part> port = host && host->more ? next_part(rest) : std::nullopt;
    if (!port || !port->more)
        throw refused("expected HOST:PORT:ADDRESS[,ADDRESS...]");
    if (host->text != "*" && !is_host(*host))
        throw refused("\"" + host->text + "\" is no host name or address");
    const std::optional<std::string> port_number = port_of(port->text);
    if (!port_number)
        throw refused("the port \"" + port->text + "\" is not one from 1 to 65535");
    pinned_host pinned{host->text, *port_number, {}};
    // The rest is split at commas only, since a bare IPv6 address holds ':' itself. An empty item
    // is no address, so a missing list or a trailing comma is refused.
    for (;;) {
        const auto comma = std::min(rest.find(','), rest.size());
        std::string address(rest.substr(0, comma));
        const bool bracketed =
            address.size() >= 2 && address.front() == '[' && address.back() == ']';
        if (bracketed)
            address = address.substr(1, address.size() - 2);
        // Brackets are for IPv6 only: "[::1]" and "::1" are both kept as "::1", while an IPv4
        // address passes only without brackets.
        if (!is_address(address, true) && (bracketed || !is_address(address, false)))
            throw refused("\"" + std::string(rest.substr(0, comma)) + "\" is no IP address");
        pinned.addresses.push_back(address);
        if (comma == rest.size())
            return pinned;
        rest.remove_prefix(comma + 1);
    }
}

connect_route parse_connect_to(const std::string& value) {
    const auto refused = [&](const std::string& reason) {
        return bad_setting("--connect-to", value, reason);
    };
    std::string_view rest = value;
    std::vector<part> parts;
    // "::other:8443" gives "", "", "other" and "8443": any host and port, led to port 8443 of
    // "other".
    while (parts.size() < 4) {
        const std::optional<part> taken = next_part(rest);
        // Four parts, a ':' after each but the last.
        if (!taken || taken->more != (parts.size() < 3))
            throw refused("expected HOST:PORT:CONNECT_HOST:CONNECT_PORT, an IPv6 address in "
                          "brackets, a part left empty for any (HOST, PORT) or for the URI's "
                          "(CONNECT_HOST, CONNECT_PORT)");
        parts.push_back(*taken);
    }
    for (const std::size_t host : {0, 2})
        if (!parts[host].text.empty() && !is_host(parts[host]))
            throw refused("\"" + parts[host].text + "\" is no host name or address");
    for (const std::size_t port : {1, 3}) {
        if (parts[port].text.empty())
            continue;
        const std::optional<std::string> number = port_of(parts[port].text);
        if (!number)
            throw refused("the port \"" + parts[port].text + "\" is not one from 1 to 65535");
        parts[port].text = *number;
    }
    return {parts[0].text, parts[1].text, parts[2].text, parts[3].text};
}

std::optional<std::vector<std::string>> pinned_addresses(const std::vector<pinned_host>& pinned,
                                                         const std::string& host,
                                                         const std::string& port) {
    const auto last_for = [&](std::string_view named) {
        return std::find_if(pinned.rbegin(), pinned.rend(), [&](const pinned_host& entry) {
            return entry.port == port && same_host(entry.host, named);
        });
    };
    // The whole list is searched for the name before "*" is tried, so an entry for the host holds
    // even when a "*" for the same port was given after it.
    auto found = last_for(host);
    if (found == pinned.rend())
        found = last_for("*");
    if (found == pinned.rend())
        return std::nullopt;
    return found->addresses;
}

std::optional<endpoint> routed(const endpoint& where, const std::vector<connect_route>& routes) {
    const auto route = std::find_if(routes.begin(), routes.end(), [&](const connect_route& r) {
        return (r.host.empty() || same_host(r.host, where.host)) &&
               (r.port.empty() || r.port == where.port);
    });
    if (route == routes.end())
        return std::nullopt;
    // Starting from a copy keeps the original host or port wherever the route leaves that part
    // empty.
    endpoint to = where;
    if (!route->to_host.empty()) {
        to.host = route->to_host;
        to.host_is_address = is_address(to.host, false) || is_address(to.host, true);
    }
    if (!route->to_port.empty())
        to.port = route->to_port;
    // Brackets keep the port apart from an IPv6 address: "::1" and "8443" become "[::1]:8443".
    to.authority = (is_address(to.host, true) ? "[" + to.host + "]" : to.host) + ":" + to.port;
    return to;
}

} // namespace wsd::net
