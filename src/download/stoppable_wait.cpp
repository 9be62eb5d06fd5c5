#include "download/stoppable_wait.hpp"

#include <condition_variable>
#include <mutex>

namespace wsd {

void wait_between_attempts(seconds_fraction duration, const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait_for(lock, stop, duration, [] { return false; });
}

} // namespace wsd
