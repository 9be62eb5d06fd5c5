// What one download needs, as the command line gave it: a plain value handed whole to the run.
#pragma once

#include "download/connection_settings.hpp"
#include "download/retry_policy.hpp"

#include <string>

namespace wsd {

struct download_request {
    // Where the server is and how it is reached.
    connection_settings connect;
    // The item's identifier: the opening message.
    std::string first_message;
    // Where the bytes go, as -o gave it: empty for IDENTIFIER.mp4, "-" for standard output.
    std::string output = {};
    // A file that has the target's name is never replaced.
    bool no_clobber = false;
    // Whether, and how, a failed attempt is followed by another within the run.
    retry_policy retry = {};
    // The bytes go into a named partial file beside the target, with a state that lets a later
    // run continue from where this one stopped.
    bool resume = false;
};

} // namespace wsd
