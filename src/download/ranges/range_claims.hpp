// The ranges of one item and how far each has come: which are worked on, where a range left is
// cut again for a free connection, which frames a range keeps, what a later run may go on from.
// Plain values: no threads, no I/O; the range download guards it with its mutex.
#pragma once

#include "download/checkpoint.hpp"
#include "download/protocol/segment_protocol.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace wsd {

struct claimed_range {
    std::int64_t from = 0;
    std::int64_t until = 0;
    checkpoint reached;
    // The last checkpoint whose bytes all lie at the range's place in the file: what a later run
    // may go on from.
    checkpoint kept;
    // The frames before this offset are kept, or being received: the range is never cut before.
    std::int64_t claimed = 0;
    // The bytes written at the range's place in the file, or about to be.
    std::size_t written = 0;
    // A connection works on it.
    bool owned = false;

    bool complete() const { return reached.next_frame >= until; }
};

class range_claims {
  public:
    // Ranges of an item announced with `sizes`, none cut shorter than `min_split_size`.
    range_claims(const announced_sizes& sizes, std::int64_t min_split_size)
        : sizes_(sizes), min_split_size_(min_split_size) {}

    // A range as it starts, owned or not; gives its number, which stays.
    std::size_t add(const range_checkpoint& start, bool owned);
    const claimed_range& operator[](std::size_t range) const { return ranges_[range]; }
    std::size_t size() const { return ranges_.size(); }

    // The range for a free connection: one that none works on, the first of them in the item; or
    // else the second half of the largest one left, which becomes a range of its own (added last);
    // nothing where none is left to cut. No cut leaves a range shorter than `shortest_cut`, the
    // claims' least size where not given.
    std::optional<std::size_t> take(std::optional<std::int64_t> shortest_cut = std::nullopt);
    // Whether `range` keeps the frame that covers the offsets from `frame_offset` on: no frame past
    // its end, but for the range that ends the item. Claims what it keeps.
    bool claim(std::size_t range, std::int64_t frame_offset);
    // How many of its bytes the range's place in the file has room for: all for the one that ends
    // the item.
    std::size_t room(std::size_t range) const;
    // Its bytes up to `end` are about to be written; gives its room.
    std::size_t wrote(std::size_t range, std::size_t end);
    // An answer is complete.
    void answered(std::size_t range, const checkpoint& reached) {
        ranges_[range].reached = reached;
    }
    // The bytes up to `reached` are final and checked: what a later run may go on from, where
    // they all lie at the range's place in the file.
    void keep(std::size_t range, const checkpoint& reached);
    // No connection works on it any more.
    void give_back(std::size_t range) { ranges_[range].owned = false; }

    // The first range in the item that is not complete; nothing once all are.
    std::optional<std::size_t> lowest_open() const;
    // Whether a range not complete is left that no connection works on.
    bool left_behind() const;
    // About how many more connections take() can give a range to: those left behind, and the
    // cuts the ranges worked on leave room for.
    std::size_t room_for_more() const;
    // Every range's kept checkpoint, in order of offset.
    std::vector<range_checkpoint> checkpoints() const;
    // The ranges' numbers in order of offset.
    std::vector<std::size_t> in_order() const;

  private:
    announced_sizes sizes_;
    std::int64_t min_split_size_;
    std::vector<claimed_range> ranges_;
};

} // namespace wsd
