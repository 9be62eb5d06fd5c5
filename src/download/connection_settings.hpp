// What connecting to the server needs, as the command line gave it: a plain value from which the
// run's connect plan is made.
#pragma once

#include "download/net/pace.hpp"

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

class trace_log;

struct connection_settings {
    std::string uri;
    std::string origin;
    extra_header headers;
    // Bounds the connect and each single wait for the server.
    std::chrono::milliseconds timeout{60000};
    // http://, socks5:// or socks5h:// URL of a proxy to tunnel through; empty: connect directly.
    std::string proxy = {};
    address_family family = address_family::any;
    tls_settings tls = {};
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
