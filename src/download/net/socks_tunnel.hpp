// A tunnel through a SOCKS5 proxy (RFC 1928), with a user name and password (RFC 1929) when the
// proxy URL has them.
#pragma once

#include "download/connection_settings.hpp"
#include "download/net/channel.hpp"
#include "download/net/uri.hpp"

namespace wsd::net {

// Asks the proxy, to which the channel's socket is connected, to open a tunnel to the server by
// `deadline`: by name for socks5h://, by an address of `family` resolved here for socks5://.
// Throws failure otherwise.
void open_socks_tunnel(channel& over, const proxy_endpoint& proxy, const endpoint& where,
                       address_family family, clock::time_point deadline);

} // namespace wsd::net
