// Connecting to a host by the first of its addresses to answer (RFC 8305).
#pragma once

#include "download/connection_settings.hpp"
#include "download/net/channel.hpp"

#include <string>

namespace wsd::net {

// Resolves the host, the server's or the proxy's (`of_proxy`), and connects the channel's socket
// to the first of its addresses to answer by `deadline`; throws failure otherwise.
void connect_socket(channel& over, const std::string& host, const std::string& port,
                    address_family family, clock::time_point deadline, bool of_proxy);

} // namespace wsd::net
