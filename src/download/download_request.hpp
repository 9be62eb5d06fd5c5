// What one download needs, as the command line gave it: a plain value handed whole to the run.
#pragma once

#include "download/output_choice.hpp"
#include "download/retry_policy.hpp"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace wsd {

// Extra header lines of the opening handshake, each a name and a value.
using extra_header = std::vector<std::pair<std::string, std::string>>;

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

// A -H line or an -A value as given, checked and added to the header lines before connecting.
struct header_option {
    std::string option; // "-H" or "-A"
    std::string text;
};

struct download_request {
    std::string uri;
    std::string origin;
    // The browser's header set; the header options are added to it before connecting.
    extra_header headers;
    std::vector<header_option> header_options = {};
    // The item's identifier: the opening message.
    std::string first_message;
    // Bounds the connect and each single wait for the server.
    std::chrono::seconds timeout{60};
    // Where the bytes go.
    output_choice output = {};
    // A file that has the target's name is never replaced.
    bool no_clobber = false;
    // http://, socks5:// or socks5h:// URL of a proxy to tunnel through; empty: connect directly.
    std::string proxy;
    address_family family = address_family::any;
    tls_settings tls;
    // Whether, and how, a failed attempt is followed by another within the run.
    retry_policy retry = {};
    // The bytes go into a named partial file beside the target, with a state that lets a later
    // run continue from where this one stopped.
    bool resume = false;
};

} // namespace wsd
