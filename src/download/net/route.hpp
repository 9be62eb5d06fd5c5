// Where a connection goes when --connect-to or --resolve says so, instead of where the URI's host
// name leads: the values of the two options, and which of them applies to a host and port.
#pragma once

#include "download/connection_settings.hpp"
#include "download/net/uri.hpp"

#include <optional>
#include <string>
#include <vector>

namespace wsd::net {

// --resolve [+]HOST:PORT:ADDRESS[,ADDRESS...], an IPv6 address in brackets or bare, HOST "*" for
// every name; throws failure (command_line) naming the value.
pinned_host parse_resolve(const std::string& value);
// --connect-to HOST:PORT:CONNECT_HOST:CONNECT_PORT, an IPv6 address in brackets, each part
// possibly empty; throws failure (command_line) naming the value.
connect_route parse_connect_to(const std::string& value);

// The addresses --resolve gives for `host` (without brackets) at `port`: of the last value that
// names the host, otherwise of the last for "*"; nothing where none does.
std::optional<std::vector<std::string>> pinned_addresses(const std::vector<pinned_host>& pinned,
                                                         const std::string& host,
                                                         const std::string& port);

// Where the connection to `where` goes by the first route of --connect-to that matches its host
// and port: `where` with the host, port and authority of the route, which the socket, a proxy's
// tunnel and --resolve take; nothing where no route matches.
std::optional<endpoint> routed(const endpoint& where, const std::vector<connect_route>& routes);

} // namespace wsd::net
