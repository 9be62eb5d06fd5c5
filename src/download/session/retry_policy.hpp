// When a failed download is tried again, and how long the run waits before each attempt.
#pragma once

#include "download/retry_settings.hpp"
#include "download/stoppable_wait.hpp"

#include <chrono>
#include <optional>
#include <random>

namespace wsd {

// The wait before retry number `retry` (1 for the first) of a run that has been going for
// `elapsed`, or nothing when none may follow. `jitter` lies in [0, 1): the random part of the
// backoff, 1 s doubling up to 60 s, each stretched or shrunk by up to a quarter.
std::optional<seconds_fraction> retry_wait(const retry_policy& policy, int retry,
                                           seconds_fraction elapsed, double jitter);

// The retries of one download: how many failed in a row, and the jitter drawn from an engine of
// its own, so that downloads side by side draw independently.
class retry_schedule {
  public:
    explicit retry_schedule(const retry_policy& policy);

    // After a failed attempt: the wait before the next one, or nothing when none may follow.
    // `progressed`: the attempt brought a complete answer, so the count starts again.
    std::optional<seconds_fraction> after_failure(bool worth_retrying, bool progressed);
    // The failed attempts in a row, the last one included.
    int failed_in_row() const { return failed_in_row_; }
    const retry_policy& policy() const { return policy_; }

    // A jitter drawn at random, for retry_wait.
    double random_jitter();

  private:
    retry_policy policy_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    int failed_in_row_ = 0;
    std::mt19937_64 engine_;
};

} // namespace wsd
