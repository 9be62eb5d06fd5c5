// What one download needs, as the command line gave it: a plain value handed whole to the run.
#pragma once

#include "download/connection_settings.hpp"
#include "download/download_checks.hpp"
#include "download/output_choice.hpp"
#include "download/retry_settings.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace wsd {

class exec_hook;

// The most connections of one item.
inline constexpr int most_connections = 16;

// One item over several connections: at most `connections` at once, each on a range of offsets at
// least `min_split_size` long; `automatic` (-x auto): starting with one, more while they pay.
struct split_settings {
    int connections = 1;
    bool automatic = false;
    std::int64_t min_split_size = std::int64_t{16} << 20;
};

struct download_request {
    // Where the server is and how it is reached; its header lines are the browser's until the
    // header options are added to them.
    connection_settings connect;
    std::vector<header_option> header_options = {};
    // The item's identifier: the opening message.
    std::string first_message;
    // Where the bytes go.
    output_choice output = {};
    // A file that has the target's name is never replaced.
    bool no_clobber = false;
    // Whether, and how, a failed attempt is followed by another within the run.
    retry_policy retry = {};
    // The bytes go into a named partial file beside the target, with a state that lets a later
    // run continue from where this one stopped.
    bool resume = false;
    // What the bytes are checked against as they arrive: a digest, a largest size.
    download_checks checks = {};
    // The directories of the target are made first (--create-dirs), as the umask leaves them.
    bool create_dirs = false;
    split_settings split = {};

    // One item of several in the run: its JSON object names it by identifier and URI.
    bool one_of_several = false;
    // --exec: run once the item is saved; the batch's, none without the option.
    exec_hook* exec = nullptr;
    // --spider: the announcement alone is asked for; no target is opened, no byte asked for.
    bool spider = false;
    // --progress=json: the report tells the item's progress in JSON lines on standard error.
    bool progress_lines = false;
};

} // namespace wsd
