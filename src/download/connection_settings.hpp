// What connecting to the server needs, as the command line gave it: a plain value from which the
// run's connect plan is made.
#pragma once

#include "download/net/pace.hpp"
#include "download/protocol/cookie_file.hpp"

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace wsd {

// Extra header lines of the opening handshake, each a name and a value.
using extra_header = std::vector<std::pair<std::string, std::string>>;

// A -H line or an -A value as given, checked and added to the header lines before connecting.
struct header_option {
    std::string option; // "-H" or "-A"
    std::string text;
    // A line of a file (-H @FILE): refusals show none of its value.
    bool secret = false;
};

// Which addresses of a host name are tried.
enum class address_family { any, ipv4, ipv6 };

// How a wss:// server's certificate is checked, and the certificate presented to it. Empty paths
// leave the system's trust store in place and present none.
struct tls_settings {
    std::string ca_file;     // PEM bundle of trust anchors, replacing the system's
    std::string ca_path;     // hashed directory of trust anchors, replacing the system's
    bool insecure = false;   // no certificate or name check at all
    std::string certificate; // PEM chain presented to the server
    std::string private_key; // PEM key of that certificate; empty: in the certificate file
};

// --resolve HOST:PORT:ADDRESS[,ADDRESS...]: the addresses taken for HOST at PORT instead of
// looking the name up; the host "*" stands for every name.
struct pinned_host {
    std::string host;
    std::string port;
    std::vector<std::string> addresses;
};

// --connect-to HOST:PORT:CONNECT_HOST:CONNECT_PORT: a connection to HOST at PORT goes to
// CONNECT_HOST at CONNECT_PORT instead. An empty HOST or PORT stands for any, an empty
// CONNECT_HOST or CONNECT_PORT for the one of the URI.
struct connect_route {
    std::string host;
    std::string port;
    std::string to_host;
    std::string to_port;
};

class trace_log;

struct connection_settings {
    std::string uri;
    // Further sources of the same item, tried beside `uri` in this order (-u given again, uri=
    // repeated): each must announce the sizes `uri` does.
    std::vector<std::string> mirrors = {};
    std::string origin;
    extra_header headers;
    // Bounds the connect and each single wait for the server.
    std::chrono::milliseconds timeout{60000};
    // http://, socks5:// or socks5h:// URL of a proxy to tunnel through; empty: connect directly.
    std::string proxy = {};
    address_family family = address_family::any;
    tls_settings tls = {};
    // --resolve and --connect-to, in the order given; the URI keeps naming Host, SNI and the
    // certificate's name.
    std::vector<pinned_host> pinned = {};
    std::vector<connect_route> routes = {};
    // Of --cookie-file: those that match the URI go in the handshake's Cookie line.
    std::vector<cookie> cookies = {};
    // Header lines read from files (-H @FILE): -v and --trace hide their values.
    std::vector<std::string> secret_headers = {};
    // How fast the bytes may and must come.
    transfer_pace pace = {};
    // Where -v and --trace show what happens; none: nowhere.
    std::shared_ptr<wsd::trace_log> trace = {};
    // Ends every wait of the connection at once once requested (a signal, --fail-fast).
    std::stop_token stop = {};
    // --subprotocol: offered in this order, one of them to be agreed; none: none offered.
    std::vector<std::string> subprotocols = {};
    // -L, --max-redirs: a handshake answered with a move follows it, this many times at most.
    bool follow_moves = false;
    int max_moves = 5;
};

} // namespace wsd
