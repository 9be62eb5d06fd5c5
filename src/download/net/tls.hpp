// TLS for wss://: the trust anchors and client certificate of the command line, and the handshake
// that checks the server's certificate against the server's name.
#pragma once

#include "download/connection_settings.hpp"
#include "download/net/channel.hpp"
#include "download/net/tls_sessions.hpp"
#include "download/net/uri.hpp"

namespace wsd::net {

// Loads the trust anchors and the client certificate with its key into `context`; throws
// failure (command_line) when a file cannot be used or the key does not fit the certificate.
// What the system trusts is loaded only with `system_trust`.
void configure_tls(ssl::context& context, const tls_settings& settings, bool system_trust);

// The TLS handshake with the server over the channel's connected socket, by `deadline`: the
// certificate is checked against the server's name (unless `insecure`), never the proxy's; a
// session kept from an earlier connection to the server is resumed, and the ones this
// connection is given are kept. Throws failure otherwise.
void tls_handshake(channel& over, const endpoint& where, bool insecure, tls_sessions& sessions,
                   clock::time_point deadline);

} // namespace wsd::net
