// How one item's offsets are cut into ranges for several connections: plain values, no I/O.
#pragma once

#include "download/protocol/segment_protocol.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace wsd {

// The offsets [from, until) of the item.
struct offset_range {
    std::int64_t from;
    std::int64_t until;

    bool operator==(const offset_range&) const = default;
};

// [0, total_size) in at most `connections` ranges, in order, each starting on a segment boundary
// (a multiple of segment_size) and at least `min_split_size` long, so that a small item takes
// fewer. One range where the sizes give no segment boundaries to cut at.
std::vector<offset_range> split_ranges(const announced_sizes& sizes, int connections,
                                       std::int64_t min_split_size);

// Where the rest [from, until) of a range is cut again for a free connection: the segment boundary
// at or just past its middle, when both parts are at least `min_split_size` long; nothing
// otherwise. `from` is a segment boundary.
std::optional<std::int64_t> split_point(std::int64_t from, std::int64_t until,
                                        std::int64_t segment_size, std::int64_t min_split_size);

// The first segment boundary at or past `offset` (offset at least 0), saturating.
std::int64_t segment_boundary_from(std::int64_t offset, std::int64_t segment_size);

} // namespace wsd
