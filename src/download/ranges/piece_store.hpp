// The bytes of one item's ranges, keyed by their offset in the target's file: a piece for each
// range (past the room its span leaves, in a scratch file of its own), the cursor that sends them
// out in order as they become whole, and the assembly that makes them one file. What becomes
// whole is taken with the claims in hand, under the range download's lock; the file I/O that
// follows needs no lock, one batch after another in the order they were taken.
#pragma once

#include "download/answer_sink.hpp"
#include "download/ranges/range_claims.hpp"
#include "download/ranges/range_piece.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wsd {

class piece_store {
  public:
    // Called before a piece writes bytes, with its range and the end (counted from the range's
    // start) of those about to be written: gives the room its span leaves (the claims' wrote()).
    using room_check = std::function<std::size_t(std::size_t range, std::size_t end)>;

    // Pieces written into `file` (not taken) at their offsets; failures name `name`.
    piece_store(int file, std::string name, room_check room);

    // The piece of range `range` (the claims' number), starting at offset `from` in the file with
    // `held` bytes there already; ranges are added in their numbers' order.
    answer_sink& add(std::size_t range, std::int64_t from, std::size_t held);
    // The bytes the piece of `range` holds, received and kept alike.
    std::size_t size(std::size_t range) const { return pieces_[range]->size(); }

    // Bytes of the ranges in order of offset that have become whole since the last take.
    struct span_out {
        // The range's piece (pieces may be added meanwhile: it is not looked up again).
        const range_piece* piece;
        // Where the range lies in the file, the room its span leaves there, and its bytes to go
        // out: [from, from + length) counted from its start.
        std::int64_t at;
        std::size_t room;
        std::size_t from;
        std::size_t length;
    };
    struct batch {
        std::vector<span_out> spans;
        std::size_t bytes = 0;
    };
    // Takes what has become whole in order: a range's bytes up to its kept checkpoint, all of
    // them once it is complete and `checked(range)`; nothing past the first range not complete.
    // Plain values, no I/O: called under the claims' lock.
    batch take_in_order(const range_claims& claims,
                        const std::function<bool(std::size_t)>& checked);
    // The bytes taken so far.
    std::size_t taken() const { return taken_; }
    // Sends `taken` out: each piece of bytes to `observe` where given, then into `stream` (-1:
    // none), the disk the sent bytes took in the file given back. File I/O, with no lock held,
    // the batches in the order they were taken. Throws failure.
    void send(const batch& taken, int stream,
              const std::function<void(std::string_view)>& observe) const;

    // Every range is complete: writes out what the pieces hold and makes them the first bytes of
    // the file, in order, in place where each range but the last fills its span exactly, copied
    // together otherwise. Gives the length of the download. Throws failure.
    std::size_t assemble(const range_claims& claims);

  private:
    int file_;
    std::string name_;
    room_check room_;
    std::vector<std::unique_ptr<range_piece>> pieces_;
    // For each range, its bytes taken to go out; and all of them.
    std::vector<std::size_t> out_;
    std::size_t taken_ = 0;
};

} // namespace wsd
