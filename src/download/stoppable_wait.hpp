// A wait that a stop request ends at once: before another attempt, and in a --limit-rate pause.
#pragma once

#include <chrono>
#include <stop_token>

namespace wsd {

using seconds_fraction = std::chrono::duration<double>;

// Waits for `duration`, or until `stop` is requested: a stop never waits for a retry.
void wait_between_attempts(seconds_fraction duration, const std::stop_token& stop);

} // namespace wsd
