/*
 * Tracks how far each range of an item has come and decides who works where. A frame is claimed
 * before its bytes are written, and `reached` and `kept` move on only as answers end; take() cuts
 * past all that is claimed or written, so a cut never takes bytes away from their owner. Ranges
 * stay in the order added, which keeps their numbers fixed, and in_order() sorts the numbers by
 * offset when that matters.
 */
#include "download/ranges/range_claims.hpp"

#include "download/ranges/range_plan.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <utility>

namespace wsd {

// What the checkpoint already holds counts as claimed and written, so a later cut falls behind it.
// Growing ranges_ can move its elements: references to a range do not outlast this call.
std::size_t range_claims::add(const range_checkpoint& start, bool owned) {
    claimed_range range;
    range.from = start.from;
    range.until = start.until;
    range.reached = range.kept = {start.next_frame, static_cast<std::size_t>(start.bytes)};
    range.claimed = start.next_frame;
    range.written = range.reached.bytes;
    range.owned = owned;
    ranges_.push_back(range);
    return ranges_.size() - 1;
}

// An unowned range counts once. An owned one with 10 offsets left and a least size of 3 counts 10
// / 3 - 1 = 2, since its owner keeps one part.
std::size_t range_claims::room_for_more() const {
    std::size_t room = 0;
    for (const claimed_range& range : ranges_) {
        if (range.complete())
            continue;
        const std::int64_t left = range.until - std::max(range.reached.next_frame, range.claimed);
        if (!range.owned)
            ++room;
        else if (const std::int64_t shortest = std::max<std::int64_t>(min_split_size_, 1);
                 left >= 2 * shortest)
            room += static_cast<std::size_t>(left / shortest - 1);
    }
    return room;
}

std::optional<std::size_t> range_claims::take(std::optional<std::int64_t> shortest_cut) {
    std::optional<std::size_t> unowned;
    for (std::size_t i = 0; i < ranges_.size(); ++i)
        if (!ranges_[i].owned && !ranges_[i].complete() &&
            (!unowned || ranges_[i].from < ranges_[*unowned].from))
            unowned = i;
    if (unowned) {
        ranges_[*unowned].owned = true;
        return unowned;
    }
    // Ranges are compared by what can still be cut off, not by their whole span: one of 1000 with
    // 900 claimed loses to one with 300 free.
    std::optional<std::size_t> largest;
    std::int64_t largest_from = 0;
    for (std::size_t i = 0; i < ranges_.size(); ++i) {
        const claimed_range& range = ranges_[i];
        if (!range.owned || range.complete())
            continue;
        // Never before what the range has kept or written.
        const std::int64_t from =
            std::max({range.reached.next_frame, range.claimed,
                      segment_boundary_from(range.from + static_cast<std::int64_t>(range.written),
                                            sizes_.segment_size)});
        if (from < range.until &&
            (!largest || range.until - from > ranges_[*largest].until - largest_from)) {
            largest = i;
            largest_from = from;
        }
    }
    if (!largest)
        return std::nullopt;
    const std::optional<std::int64_t> cut =
        split_point(largest_from, ranges_[*largest].until, sizes_.segment_size,
                    shortest_cut.value_or(min_split_size_));
    if (!cut)
        return std::nullopt;
    // The owner's end moves back to the cut and the new range gets the old end: a cut at 600 of a
    // range ending at 1000 leaves [600, 1000) to the caller, with no gap or overlap.
    const std::int64_t until = std::exchange(ranges_[*largest].until, *cut);
    return add({*cut, until, *cut, 0}, true);
}

bool range_claims::claim(std::size_t range, std::int64_t frame_offset) {
    claimed_range& claimed = ranges_[range];
    // Frames of the last answer past the end of the item are kept, as one connection keeps them.
    if (frame_offset >= claimed.until && claimed.until < sizes_.total_size)
        return false;
    // Answers asked for ahead have claimed further already, so an earlier frame arriving now must
    // not lower the mark.
    claimed.claimed = std::max(claimed.claimed, advance(frame_offset, 1, sizes_.segment_size));
    return true;
}

std::size_t range_claims::room(std::size_t range) const {
    const claimed_range& claimed = ranges_[range];
    if (claimed.until >= sizes_.total_size)
        return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(claimed.until - claimed.from);
}

// Giving the room and marking the bytes is one step for a caller holding the lock: a cut made
// before shows in the room, and one made after sees `written`. Bytes past the room take no place
// here, so room 100 and end 120 mark 100.
std::size_t range_claims::wrote(std::size_t range, std::size_t end) {
    const std::size_t room = this->room(range);
    ranges_[range].written = std::max(ranges_[range].written, std::min(end, room));
    return room;
}

// A checkpoint past the room leaves the earlier one standing, as some of its bytes lie elsewhere
// and a later run could not go on from it.
void range_claims::keep(std::size_t range, const checkpoint& reached) {
    if (reached.bytes <= room(range))
        ranges_[range].kept = reached;
}

std::optional<std::size_t> range_claims::lowest_open() const {
    std::optional<std::size_t> lowest;
    for (std::size_t i = 0; i < ranges_.size(); ++i)
        if (!ranges_[i].complete() && (!lowest || ranges_[i].from < ranges_[*lowest].from))
            lowest = i;
    return lowest;
}

// Asked when the last connection gives up: an unfinished range without an owner would then never
// be completed.
bool range_claims::left_behind() const {
    return std::any_of(ranges_.begin(), ranges_.end(), [](const claimed_range& range) {
        return !range.owned && !range.complete();
    });
}

// Cuts are added last but lie in between: ranges at 0 and 500, then a cut at 250, give 0, 2, 1.
std::vector<std::size_t> range_claims::in_order() const {
    std::vector<std::size_t> order(ranges_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t left, std::size_t right) {
        return ranges_[left].from < ranges_[right].from;
    });
    return order;
}

// Built from `kept`, not `reached`: a later run asks again for answers still unchecked or partly
// outside their place.
std::vector<range_checkpoint> range_claims::checkpoints() const {
    std::vector<range_checkpoint> kept;
    for (const std::size_t i : in_order()) {
        const claimed_range& range = ranges_[i];
        kept.push_back({range.from, range.until, range.kept.next_frame,
                        static_cast<std::int64_t>(range.kept.bytes)});
    }
    return kept;
}

} // namespace wsd
