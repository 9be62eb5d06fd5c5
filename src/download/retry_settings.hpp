// Whether, and how, a failed attempt is followed by another, as the command line gave it: a plain
// value beside the request's other settings.
#pragma once

#include "download/stoppable_wait.hpp"

#include <optional>

namespace wsd {

struct retry_policy {
    // How many failed attempts in a row may be followed by another; 0: none.
    int retries = 0;
    // The wait before each attempt; without it, a backoff with jitter.
    std::optional<seconds_fraction> delay = std::nullopt;
    // Bounds the time from the first attempt to the start of the last; zero: no bound.
    seconds_fraction max_time{0};
};

} // namespace wsd
