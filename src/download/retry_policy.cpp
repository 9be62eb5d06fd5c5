#include "download/retry_policy.hpp"

#include <algorithm>
#include <random>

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
    if (policy.delay) {
        wait = *policy.delay;
    } else {
        // Doubling past 2^6 s would only be cut back to the longest.
        wait = std::min(first_backoff * (1 << std::min(retry - 1, 6)), longest_backoff);
        // Many clients cut off together should not all come back in step.
        wait *= 0.75 + 0.5 * jitter;
    }
    // The coming wait counts too: with a max_time of 10 s, 8 s elapsed and a wait of 4 s, no retry
    // follows.
    if (policy.max_time > seconds_fraction::zero() && elapsed + wait > policy.max_time)
        return std::nullopt;
    return wait;
}

double random_jitter() {
    static std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_real_distribution<double>{0.0, 1.0}(generator);
}

} // namespace wsd
