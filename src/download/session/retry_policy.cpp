/*
 * Decides whether another attempt follows a failure and after what wait: after_failure updates the
 * count of failures in a row and hands it to retry_wait, with the time since the schedule was made
 * and a fresh jitter.
 */
#include "download/session/retry_policy.hpp"

#include <algorithm>

namespace wsd {

namespace {

constexpr seconds_fraction first_backoff{1};
constexpr seconds_fraction longest_backoff{60};

} // namespace

std::optional<seconds_fraction> retry_wait(const retry_policy& policy, int retry,
                                           seconds_fraction elapsed, double jitter) {
    if (retry < 1 || retry > policy.retries)
        return std::nullopt;
    seconds_fraction wait = first_backoff;
    // A delay set in the policy replaces the backoff and takes no jitter. Without one, retry 4
    // starts from 8 s and ends between 6 and 10 s.
    if (policy.delay) {
        wait = *policy.delay;
    } else {
        // Doubling past 2^6 s would only be cut back to the longest.
        wait = std::min(first_backoff * (1 << std::min(retry - 1, 6)), longest_backoff);
        // Many clients cut off together should not all come back in step.
        wait *= 0.75 + 0.5 * jitter;
    }
    // The coming wait counts too: with max_time 60 and 50 s elapsed, a 12 s wait gives nothing.
    // Zero sets no limit.
    if (policy.max_time > seconds_fraction::zero() && elapsed + wait > policy.max_time)
        return std::nullopt;
    return wait;
}

retry_schedule::retry_schedule(const retry_policy& policy)
    : policy_(policy), engine_(std::random_device{}()) {}

std::optional<seconds_fraction> retry_schedule::after_failure(bool worth_retrying,
                                                              bool progressed) {
    // After progress this failure is itself the first of a new row, hence 1 and not 0.
    failed_in_row_ = progressed ? 1 : failed_in_row_ + 1;
    if (!worth_retrying)
        return std::nullopt;
    return retry_wait(policy_, failed_in_row_, std::chrono::steady_clock::now() - started_,
                      random_jitter());
}

double retry_schedule::random_jitter() {
    return std::uniform_real_distribution<double>{0.0, 1.0}(engine_);
}

} // namespace wsd
