// The words a diagnostic uses for a library's error: its own where they say what happened.
#pragma once

#include <boost/system/error_code.hpp>

#include <string>

namespace wsd::net {

// "the server closed the connection" for the end of the stream (`peer` for who closed it), "the
// TLS stream ended without close_notify" for a truncated TLS stream; the library's text for the
// rest.
std::string error_text(const boost::system::error_code& error, const std::string& peer = "server");

// Whether the peer ended the stream: closed the connection, which error_text tells as such.
bool closed_by_peer(const boost::system::error_code& error);

// Whether a TLS handshake that failed so met a peer that speaks no TLS at all: it closed the
// connection at the greeting, or answered with something that is no TLS record.
bool speaks_no_tls(const boost::system::error_code& error);

} // namespace wsd::net
