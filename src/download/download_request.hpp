// What one download needs, as the command line gave it: a plain value handed whole to the run.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace wsd {

// Extra header lines of the opening handshake, each a name and a value.
using extra_header = std::vector<std::pair<std::string, std::string>>;

struct download_request {
    std::string uri;
    std::string origin;
    extra_header headers;
    // The item's identifier: the opening message.
    std::string first_message;
    // Bounds the connect and each single wait for the server.
    std::chrono::seconds timeout{60};
    // Where the bytes go, as -o gave it: empty for IDENTIFIER.mp4, "-" for standard output.
    std::string output = {};
    // A file that has the target's name is never replaced.
    bool no_clobber = false;
};

} // namespace wsd
