// How -x cuts an item's offsets into ranges: on segment boundaries, no shorter than the least
// size, fewer for a small item; and where a range left is cut again.
#include "download/ranges/range_plan.hpp"

#include "support/case_names.hpp"

#include <gtest/gtest.h>

using wsd::offset_range;

namespace {

using wsd_test::PrintTo;

struct ranges_case {
    std::string name;
    wsd::announced_sizes sizes;
    int connections;
    std::int64_t min_split_size;
    std::vector<offset_range> ranges;
};

class split_ranges : public testing::TestWithParam<ranges_case> {};

TEST_P(split_ranges, start_on_segment_boundaries_and_cover_the_item) {
    const ranges_case& c = GetParam();
    EXPECT_EQ(wsd::split_ranges(c.sizes, c.connections, c.min_split_size), c.ranges);
}

INSTANTIATE_TEST_SUITE_P(
    ranges, split_ranges,
    testing::Values(
        ranges_case{"one_connection", {4000, 1000}, 1, 1, {{0, 4000}}},
        ranges_case{"even", {4000, 1000}, 2, 1, {{0, 2000}, {2000, 4000}}},
        ranges_case{
            "the_first_take_one_segment_more", {4500, 1000}, 2, 1, {{0, 3000}, {3000, 4500}}},
        ranges_case{
            "fewer_than_asked_for_a_small_item", {4000, 1000}, 16, 2000, {{0, 2000}, {2000, 4000}}},
        ranges_case{"no_more_than_the_segments",
                    {3000, 1000},
                    16,
                    1,
                    {{0, 1000}, {1000, 2000}, {2000, 3000}}},
        ranges_case{"smaller_than_the_least_size", {1000, 100}, 4, 16 << 20, {{0, 1000}}},
        ranges_case{"nothing_to_fetch", {0, 1000}, 4, 1, {{0, 0}}},
        ranges_case{"no_segment_size", {4000, 0}, 4, 1, {{0, 4000}}}),
    wsd_test::case_name{});

TEST(split_point, is_the_segment_boundary_past_the_middle_when_both_halves_are_long_enough) {
    EXPECT_EQ(wsd::split_point(0, 4000, 1000, 1000), 2000);
    EXPECT_EQ(wsd::split_point(1000, 4500, 1000, 1000), 3000);
    // The second half would be shorter than the least size.
    EXPECT_EQ(wsd::split_point(0, 3000, 1000, 1200), std::nullopt);
    EXPECT_EQ(wsd::split_point(0, 1000, 1000, 1), std::nullopt);
    EXPECT_EQ(wsd::split_point(0, 4000, 0, 1), std::nullopt);
}

} // namespace
