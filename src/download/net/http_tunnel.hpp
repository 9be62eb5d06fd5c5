// A tunnel through an HTTP proxy (RFC 9110 CONNECT).
#pragma once

#include "download/net/channel.hpp"
#include "download/net/uri.hpp"

namespace wsd::net {

// Asks the proxy, to which the channel's socket is connected, to open a tunnel to the server by
// `deadline`; throws failure otherwise.
void open_http_tunnel(channel& over, const proxy_endpoint& proxy, const endpoint& where,
                      clock::time_point deadline);

} // namespace wsd::net
