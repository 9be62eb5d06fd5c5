// The claims of the ranges of one item: which range a free connection takes, where the largest
// left is cut, which frames a range keeps, the lowest range open and the checkpoints a later run
// goes on from. Each case plays steps on claims of 4000 bytes in segments of 1000.
#include "download/ranges/range_claims.hpp"

#include "support/case_names.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

using wsd::checkpoint;
using wsd::range_checkpoint;
using wsd::range_claims;

namespace {

using wsd_test::PrintTo;

constexpr wsd::announced_sizes sizes = {4000, 1000};

struct claims_case {
    std::string name;
    // The ranges as they start (from, until, next_frame, bytes), none owned.
    std::vector<range_checkpoint> start;
    std::int64_t min_split_size;
    std::function<void(range_claims&)> steps;
    // What take() gives then, and afterwards the lowest range open and the checkpoints.
    std::optional<std::size_t> taken;
    std::optional<std::size_t> lowest_open;
    std::vector<range_checkpoint> checkpoints;
    // Asked of that take(), where given.
    std::optional<std::int64_t> shortest_cut = std::nullopt;
};

class claim_steps : public testing::TestWithParam<claims_case> {};

TEST_P(claim_steps, give_ranges_and_checkpoints) {
    const claims_case& c = GetParam();
    range_claims claims(sizes, c.min_split_size);
    for (const range_checkpoint& range : c.start)
        claims.add(range, false);
    c.steps(claims);
    EXPECT_EQ(claims.take(c.shortest_cut), c.taken);
    EXPECT_EQ(claims.lowest_open(), c.lowest_open);
    EXPECT_EQ(claims.checkpoints(), c.checkpoints);
}

const std::vector<range_checkpoint> two_fresh = {{0, 2000, 0, 0}, {2000, 4000, 2000, 0}};
const auto no_steps = [](range_claims&) {};

INSTANTIATE_TEST_SUITE_P(
    , claim_steps,
    testing::Values(claims_case{"a_free_range_first_in_the_item", two_fresh, 1000, no_steps, 0, 0,
                                two_fresh},
                    claims_case{"then_the_next_one", two_fresh, 1000,
                                [](range_claims& claims) { claims.take(); }, 1, 0, two_fresh},
                    claims_case{"a_complete_range_is_never_taken",
                                {{0, 2000, 2000, 2000}, {2000, 4000, 2000, 0}},
                                1000,
                                no_steps,
                                1,
                                1,
                                {{0, 2000, 2000, 2000}, {2000, 4000, 2000, 0}}},
                    // Both owned: the second half of what is left of the largest is cut off.
                    claims_case{"the_largest_left_is_cut_at_its_middle",
                                {{0, 4000, 0, 0}},
                                1000,
                                [](range_claims& claims) { claims.take(); },
                                1,
                                0,
                                {{0, 2000, 0, 0}, {2000, 4000, 2000, 0}}},
                    // Frames claimed, or bytes written, are never cut off: the cut moves past them.
                    claims_case{"never_before_what_is_claimed",
                                {{0, 4000, 0, 0}},
                                1000,
                                [](range_claims& claims) {
                                    claims.take();
                                    EXPECT_TRUE(claims.claim(0, 0));
                                    EXPECT_TRUE(claims.claim(0, 1000));
                                },
                                1,
                                0,
                                {{0, 3000, 0, 0}, {3000, 4000, 3000, 0}}},
                    claims_case{"never_before_what_is_written",
                                {{0, 4000, 0, 0}},
                                1000,
                                [](range_claims& claims) {
                                    claims.take();
                                    EXPECT_EQ(claims.wrote(0, 1500),
                                              std::size_t(-1)); // ends the item
                                },
                                1,
                                0,
                                {{0, 3000, 0, 0}, {3000, 4000, 3000, 0}}},
                    claims_case{"no_cut_shorter_than_the_least_size",
                                {{0, 4000, 0, 0}},
                                2500,
                                [](range_claims& claims) { claims.take(); },
                                std::nullopt,
                                0,
                                {{0, 4000, 0, 0}}},
                    claims_case{"a_shorter_cut_where_asked",
                                {{0, 4000, 0, 0}},
                                2500,
                                [](range_claims& claims) { claims.take(); },
                                1,
                                0,
                                {{0, 2000, 0, 0}, {2000, 4000, 2000, 0}},
                                1000},
                    // A range given back is the first to be taken again, from its checkpoint.
                    claims_case{"a_range_given_back_is_taken_again",
                                two_fresh,
                                1000,
                                [](range_claims& claims) {
                                    claims.take();
                                    claims.take();
                                    claims.answered(0, {1000, 1000});
                                    claims.keep(0, {1000, 1000});
                                    claims.give_back(0);
                                    EXPECT_TRUE(claims.left_behind());
                                },
                                0,
                                0,
                                {{0, 2000, 1000, 1000}, {2000, 4000, 2000, 0}}},
                    // Long segments: bytes past a range's room are not at its place in the file, so
                    // the checkpoint stays where they were.
                    claims_case{"a_checkpoint_past_the_room_is_not_kept",
                                two_fresh,
                                1000,
                                [](range_claims& claims) {
                                    claims.take();
                                    claims.answered(0, {2000, 2100});
                                    claims.keep(0, {2000, 2100});
                                    claims.answered(1, {3000, 1000});
                                    claims.keep(1, {3000, 1000});
                                },
                                1,
                                1,
                                {{0, 2000, 0, 0}, {2000, 4000, 3000, 1000}}},
                    claims_case{"nothing_open_once_all_are_complete",
                                {{0, 2000, 2000, 2000}, {2000, 4000, 4000, 2000}},
                                1000,
                                no_steps,
                                std::nullopt,
                                std::nullopt,
                                {{0, 2000, 2000, 2000}, {2000, 4000, 4000, 2000}}}),
    wsd_test::case_name{});

// The frames of an answer past a range's end belong to the next range, but for the range that
// ends the item: the frames of its last answer past total_size are kept, as one connection does.
TEST(range_claims, keep_no_frame_past_the_range_but_at_the_end_of_the_item) {
    range_claims claims(sizes, 1000);
    claims.add({0, 2000, 0, 0}, true);
    claims.add({2000, 4000, 2000, 0}, true);
    EXPECT_TRUE(claims.claim(0, 1000));
    EXPECT_FALSE(claims.claim(0, 2000));
    EXPECT_TRUE(claims.claim(1, 3000));
    EXPECT_TRUE(claims.claim(1, 4000));
    EXPECT_EQ(claims.room(0), 2000U);
    EXPECT_EQ(claims.wrote(0, 2500), 2000U);
}

// Short segments: a range complete with fewer bytes than its span, and a range of one connection
// that is the whole item.
TEST(range_claims, a_whole_item_range_and_a_short_one) {
    range_claims whole(sizes, 1000);
    whole.add({0, 4000, 0, 0}, false);
    EXPECT_EQ(whole.take(), 0U);
    // One connection has nobody to share with: its own range is the only one, and owned.
    EXPECT_EQ(whole.take(), 1U);
    whole.answered(0, {4000, 3997});
    whole.keep(0, {4000, 3997});
    EXPECT_EQ(whole.lowest_open(), 1U);
    EXPECT_EQ(whole.in_order(), (std::vector<std::size_t>{0, 1}));
}

} // namespace
