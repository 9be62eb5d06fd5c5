#include "download/net/pace.hpp"

#include "download/stoppable_wait.hpp"

#include <algorithm>
#include <utility>

namespace wsd {

namespace {

// A tenth of a second's worth of bytes: a read is no larger, and no more is let through at once
// after an idle spell, so that the rate holds over short spans too.
constexpr double burst_seconds = 0.1;
constexpr std::size_t smallest_read = 256;

} // namespace

rate_limit::rate_limit(std::int64_t bytes_per_second, std::stop_token stop)
    : stop_(std::move(stop)), rate_(double(bytes_per_second)) {}

std::size_t rate_limit::before_read(std::size_t wanted, clock::duration& pause) {
    pause = {};
    if (rate_ <= 0)
        return wanted;
    std::unique_lock lock(mutex_);
    const auto refill = [&] {
        const clock::time_point now = clock::now();
        const std::chrono::duration<double> elapsed = now - refilled_;
        allowance_ = std::min(rate_ * burst_seconds, allowance_ + elapsed.count() * rate_);
        refilled_ = now;
    };
    refill();
    if (allowance_ < 0) {
        const auto wait = std::chrono::duration<double>(-allowance_ / rate_);
        const clock::time_point before = clock::now();
        lock.unlock();
        // Ended by a stop as the wait before an attempt is.
        wait_between_attempts(wait, stop_);
        lock.lock();
        pause = clock::now() - before;
        refill();
    }
    const auto piece = std::max(smallest_read, static_cast<std::size_t>(rate_ * burst_seconds));
    return std::min(wanted, piece);
}

void rate_limit::took(std::size_t count) {
    if (rate_ <= 0)
        return;
    const std::lock_guard lock(mutex_);
    allowance_ -= double(count);
}

speed_watch::speed_watch(const transfer_pace& pace) : pace_(pace) {}

speed_watch::clock::time_point speed_watch::deadline() {
    if (!on())
        return clock::time_point::max();
    if (!started_) {
        started_ = true;
        window_start_ = clock::now();
    }
    // A span that has had its bytes already passes; the next one then must bring some.
    const bool enough = window_bytes_ >= pace_.speed_limit * pace_.speed_time.count() / 1000;
    return window_start_ + (enough ? 2 : 1) * pace_.speed_time;
}

bool speed_watch::received(std::size_t count) {
    if (!on())
        return true;
    window_bytes_ += std::int64_t(count);
    const clock::time_point now = clock::now();
    const std::chrono::duration<double> elapsed = now - window_start_;
    if (elapsed < pace_.speed_time)
        return true;
    if (double(window_bytes_) < double(pace_.speed_limit) * elapsed.count())
        return false;
    window_start_ = now;
    window_bytes_ = 0;
    return true;
}

} // namespace wsd
