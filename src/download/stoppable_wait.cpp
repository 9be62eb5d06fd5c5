/*
 * Lets a stop token cut short a timed wait, through a condition variable, and a wait on a
 * descriptor, through an eventfd polled beside it.
 */
#include "download/stoppable_wait.hpp"

#include "download/failure.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace wsd {

void wait_between_attempts(seconds_fraction duration, const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // The predicate stays false, so a spurious wakeup does not end the wait early.
    woken.wait_for(lock, stop, duration, [] { return false; });
}

bool wait_readable(int fd, const std::stop_token& stop) {
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0)
        throw failure(failure_kind::other,
                      std::string("cannot make an eventfd: ") + std::strerror(errno));
    {
        // Called at once where the stop is requested already.
        const auto poke = [wake]() noexcept {
            const std::uint64_t one = 1;
            (void)!::write(wake, &one, sizeof one);
        };
        // Its destructor waits for a poke running on another thread, so this scope must end before
        // wake is closed.
        const std::stop_callback<decltype(poke)> on_stop(stop, poke);
        pollfd watched[] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        // No timeout: a poll interrupted by a signal handler starts over.
        while (::poll(watched, 2, -1) < 0 && errno == EINTR) {
        }
    }
    ::close(wake);
    // A stop gives false even where fd became readable too.
    return !stop.stop_requested();
}

} // namespace wsd
