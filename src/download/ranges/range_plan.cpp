/*
 * Cuts offsets into adjoining ranges at segment boundaries, first for a whole item, later for the
 * rest of one range. The later cut rounds the middle up to a boundary. No state is kept, so calls
 * need no order.
 */
#include "download/ranges/range_plan.hpp"

#include <algorithm>
#include <limits>

namespace wsd {

std::vector<offset_range> split_ranges(const announced_sizes& sizes, int connections,
                                       std::int64_t min_split_size) {
    const std::int64_t total = sizes.total_size;
    const std::int64_t segment = sizes.segment_size;
    // A total of 0 or less becomes the end as it is, giving an empty or negative range.
    if (total <= 0 || segment <= 0 || connections <= 1)
        return {{0, total}};
    const std::int64_t segments = (total - 1) / segment + 1;
    const std::int64_t count = std::min(
        {std::int64_t{connections},
         std::max<std::int64_t>(1, total / std::max<std::int64_t>(min_split_size, 1)), segments});
    // The segments shared out as evenly as they go: the first ranges take one more.
    const std::int64_t each = segments / count;
    const std::int64_t extra = segments % count;
    std::vector<offset_range> ranges;
    std::int64_t from = 0;
    for (std::int64_t i = 1; i <= count; ++i) {
        // Ten segments in four ranges end at segments 3, 6 and 8, then at total, since the last
        // segment may be short.
        const std::int64_t until = i == count ? total : (each * i + std::min(i, extra)) * segment;
        ranges.push_back({from, until});
        from = until;
    }
    return ranges;
}

std::int64_t segment_boundary_from(std::int64_t offset, std::int64_t segment_size) {
    if (segment_size <= 0)
        return offset;
    const std::int64_t below = offset / segment_size * segment_size;
    if (below == offset)
        return offset;
    return below > std::numeric_limits<std::int64_t>::max() - segment_size ? below
                                                                           : below + segment_size;
}

std::optional<std::int64_t> split_point(std::int64_t from, std::int64_t until,
                                        std::int64_t segment_size, std::int64_t min_split_size) {
    if (segment_size <= 0 || until <= from)
        return std::nullopt;
    const std::int64_t half = (until - from) / 2;
    if (half < std::max<std::int64_t>(min_split_size, 1))
        return std::nullopt;
    // Rounding up shortens the second part, so it is measured again: [0, 100) with segments of 30
    // and a minimum of 45 would be cut at 60, leaving 40, and is refused.
    const std::int64_t middle = segment_boundary_from(from + half, segment_size);
    if (middle >= until || until - middle < min_split_size)
        return std::nullopt;
    return middle;
}

} // namespace wsd
