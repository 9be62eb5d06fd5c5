// Name resolution through c-ares on the connection's thread, bounded by the deadline:
// getaddrinfo cannot be stopped, so a name server that never answers would hold the run past its
// timeout, and a thread left waiting in it would take signals meant for the save.
#pragma once

#include "download/connection_settings.hpp"
#include "download/net/channel.hpp"

#include <string>
#include <vector>

namespace wsd::net {

// The addresses of the host of the family asked for, the server's or the proxy's (`of_proxy`),
// found by `deadline`; an IP address is taken as it is, and the addresses of --resolve instead
// of looking a name up. Throws failure otherwise.
std::vector<tcp::endpoint> resolve(const channel& over, const std::string& host,
                                   const std::string& port, address_family family,
                                   clock::time_point deadline, bool of_proxy);

} // namespace wsd::net
