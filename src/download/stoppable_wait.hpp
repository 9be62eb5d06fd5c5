// Waits that a stop request ends at once: before another attempt, in a --limit-rate pause, and for
// the next line of a list that arrives while the run goes.
#pragma once

#include <chrono>
#include <stop_token>

namespace wsd {

using seconds_fraction = std::chrono::duration<double>;

// Waits for `duration`, or until `stop` is requested: a stop never waits for a retry.
void wait_between_attempts(seconds_fraction duration, const std::stop_token& stop);

// Waits until `fd` has bytes to read, its end or an error, or until `stop` is requested: false
// then. Throws failure where no eventfd can be made.
bool wait_readable(int fd, const std::stop_token& stop);

} // namespace wsd
