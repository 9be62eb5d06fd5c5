/*
 * Checks how retry_wait turns a policy, the number of the retry, the seconds already spent and a
 * jitter into a wait or into none. Time and jitter are passed in as plain numbers, so a row has
 * one exact result and no test sleeps. The random source of the jitter is checked on its own,
 * through wsd::retry_schedule, for range and spread.
 */
#include "download/session/retry_policy.hpp"
#include "support/case_names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace {

using wsd::retry_policy;
using wsd::seconds_fraction;
using wsd_test::case_name;
using wsd_test::PrintTo;

struct wait_case {
    std::string name;
    retry_policy policy;
    int retry;
    double elapsed;
    // From 0 up to but not including 1; it scales a backoff by 0.75 + 0.5 * jitter, so 0.5 leaves
    // it whole.
    double jitter;
    std::optional<double> wait; // nothing: no retry follows
};

// Shares its name with wsd::retry_schedule, so the jitter test must write that one with its
// namespace.
class retry_schedule : public testing::TestWithParam<wait_case> {};

TEST_P(retry_schedule, waits_as_the_policy_says_or_gives_up) {
    const wait_case& c = GetParam();
    const auto wait = wsd::retry_wait(c.policy, c.retry, seconds_fraction(c.elapsed), c.jitter);
    // Stops here if just one of the two is empty, since the comparison below reads both.
    ASSERT_EQ(wait.has_value(), c.wait.has_value());
    if (wait) {
        EXPECT_DOUBLE_EQ(wait->count(), *c.wait);
    }
}

// With no delay set the wait is a backoff: retry 5 waits 1 * 2^4 = 16 s.
const retry_policy five = {.retries = 5};
const retry_policy many = {.retries = 100};
const retry_policy fixed = {.retries = 3, .delay = seconds_fraction(0.25)};

// The cap comes before the jitter: retry 50 is cut to 60 s, then scaled by 0.75 to 45. The time
// bound counts the wait too and includes its own end: under a bound of 10, 8 + 2 is allowed and
// 8.5 + 2 is not.
INSTANTIATE_TEST_SUITE_P(
    cases, retry_schedule,
    testing::Values(
        // No retries: today's run, whatever failed.
        wait_case{"none_by_default", {}, 1, 0, 0.5, std::nullopt},
        // The backoff doubles from 1 s; a jitter of one half keeps it as it is.
        wait_case{"backoff_first", five, 1, 0, 0.5, 1.0},
        wait_case{"backoff_second", five, 2, 0, 0.5, 2.0},
        wait_case{"backoff_fifth", five, 5, 0, 0.5, 16.0},
        wait_case{"backoff_past_the_count", five, 6, 0, 0.5, std::nullopt},
        wait_case{"backoff_not_before_the_first", five, 0, 0, 0.5, std::nullopt},
        // Up to a minute, and no further however many retries.
        wait_case{"backoff_sixth", many, 6, 0, 0.5, 32.0},
        wait_case{"backoff_seventh_capped", many, 7, 0, 0.5, 60.0},
        wait_case{"backoff_hundredth_capped", many, 100, 0, 0.5, 60.0},
        // The jitter stretches or shrinks it by up to a quarter.
        wait_case{"jitter_low", five, 3, 0, 0.0, 3.0},
        wait_case{"jitter_high", five, 3, 0, 0.999, 4.0 * (0.75 + 0.5 * 0.999)},
        wait_case{"jitter_on_the_cap", many, 50, 0, 0.0, 45.0},
        // A delay given is waited exactly, jitter or not.
        wait_case{"delay_exact", fixed, 1, 0, 0.9, 0.25},
        wait_case{"delay_exact_later", fixed, 3, 0, 0.1, 0.25},
        wait_case{"delay_past_the_count", fixed, 4, 0, 0.1, std::nullopt},
        wait_case{"delay_zero", {.retries = 1, .delay = seconds_fraction(0)}, 1, 0, 0.5, 0.0},
        // The bound on time: a retry that would start after it is not made.
        wait_case{"max_time_room_left",
                  {.retries = 5, .max_time = seconds_fraction(10)},
                  2,
                  7.5,
                  0.5,
                  2.0},
        wait_case{"max_time_just_reached",
                  {.retries = 5, .max_time = seconds_fraction(10)},
                  2,
                  8,
                  0.5,
                  2.0},
        wait_case{"max_time_passed_by_the_wait",
                  {.retries = 5, .max_time = seconds_fraction(10)},
                  2,
                  8.5,
                  0.5,
                  std::nullopt},
        wait_case{"max_time_with_delay",
                  {.retries = 5, .delay = seconds_fraction(1), .max_time = seconds_fraction(3)},
                  4,
                  2.5,
                  0.5,
                  std::nullopt},
        wait_case{"max_time_zero_is_no_bound", five, 1, 1e6, 0.5, 1.0}),
    case_name());

// A thousand even draws would all miss the lowest tenth with a chance of 0.9^1000, so the spread
// checks do not fail by luck.
TEST(retry_jitter, lies_in_the_unit_interval_and_varies) {
    wsd::retry_schedule schedule({});
    double lowest = 1;
    double highest = 0;
    for (int i = 0; i < 1000; ++i) {
        const double jitter = schedule.random_jitter();
        ASSERT_GE(jitter, 0.0);
        ASSERT_LT(jitter, 1.0);
        lowest = std::min(lowest, jitter);
        highest = std::max(highest, jitter);
    }
    EXPECT_LT(lowest, 0.1);
    EXPECT_GT(highest, 0.9);
}

} // namespace
