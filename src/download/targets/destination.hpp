// Where the media bytes go. The run appends to it, checkpoints it and finishes it, without knowing
// whether the bytes end up in a file or elsewhere; the caller chooses it.
#pragma once

#include "download/protocol/segment_protocol.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wsd {

// How far a download has come: the offset to ask for next and the bytes held before it. Taken
// after each complete answer, so that a failure inside an answer goes back to the last one.
struct checkpoint {
    std::int64_t next_frame = 0;
    std::size_t bytes = 0;

    bool operator==(const checkpoint&) const = default;
};

// How far one range of a download over several connections has come: its offsets [from, until),
// the offset it asks for next and the bytes it holds, which lie in the piece file from `from` on.
struct range_checkpoint {
    std::int64_t from = 0;
    std::int64_t until = 0;
    std::int64_t next_frame = 0;
    std::int64_t bytes = 0;

    bool operator==(const range_checkpoint&) const = default;
};

class destination {
  public:
    virtual ~destination() = default;

    // Called once the server has announced the sizes, before the first byte arrives; gives where
    // the download starts (a fresh one: at offset 0, with no bytes).
    virtual checkpoint start(const announced_sizes& sizes) = 0;

    // The bytes held, and those from `offset` on: the frame being read sits at the end. Only the
    // bytes committed since the last spare() are sure to be shown: a destination may hold the
    // earlier ones aside.
    virtual std::size_t size() const noexcept = 0;
    virtual std::string_view bytes_from(std::size_t offset) const noexcept = 0;
    // Writable room of at least `at_least` bytes after the end; bytes written there join with
    // commit().
    virtual std::span<char> spare(std::size_t at_least) = 0;
    virtual void commit(std::size_t count) noexcept = 0;
    // Removes `count` bytes starting at `offset` (a frame's header, which ends among the bytes
    // committed since the last spare()), moving what follows forward.
    virtual void erase(std::size_t offset, std::size_t count) noexcept = 0;
    // Drops everything from `offset` on.
    virtual void truncate(std::size_t offset) noexcept = 0;

    // The bytes before `offset` are media that stays (the frame's header is cut): a destination
    // may pass them on and forget them. Throws failure.
    virtual void settle(std::size_t offset) { (void)offset; }
    // An answer is complete: everything up to `reached.bytes` is final.
    virtual void keep(const checkpoint& reached) { (void)reached; }

    // For a download over several connections: a file open for reading and writing into which
    // the ranges write their bytes at their offsets, in place of start() and the appending calls;
    // -1 where this destination takes the bytes only in order (one connection then).
    virtual int piece_file() { return -1; }
    // Where the bytes go out in order of offset as they become whole, from the piece file, which
    // then only holds them until they are out; -1 where the piece file is the result.
    virtual int piece_stream() { return -1; }
    // Whether an earlier run left ranges to go on from: the download goes on over ranges then,
    // whatever the number of connections.
    virtual bool holds_ranges() const { return false; }
    // Called once the server has announced the sizes, in place of start(): the ranges to go on
    // from, none for a fresh download. Throws failure.
    virtual std::vector<range_checkpoint> start_pieces(const announced_sizes& sizes) {
        (void)sizes;
        return {};
    }
    // After a complete answer of any range: how far every range has come, their bytes written.
    virtual void keep_pieces(const std::vector<range_checkpoint>& reached) { (void)reached; }
    // Every range is complete and the first `length` bytes of piece_file() are the download, in
    // order: make the result whole. Throws failure.
    virtual void finish_pieces(std::size_t length) { (void)length; }
    // Over several connections: the bytes all ranges hold now, counted as they arrive in whatever
    // order. Called on the connections' threads. Throws failure where that is more than may be.
    virtual void held_in_ranges(std::uint64_t bytes) const { (void)bytes; }
    // Whether final_bytes() is to be told the bytes, over several connections.
    virtual bool takes_final_bytes() const { return false; }
    // Over several connections: the download's next bytes in order of offset, once final.
    virtual void final_bytes(std::string_view bytes) { (void)bytes; }

    // Which header fields an earlier run learnt that the server labels its frames' offsets in:
    // nothing where none did. Known once start() or start_pieces() has been called.
    virtual std::optional<label_fields> known_labels() const { return std::nullopt; }
    // What this run has learnt of them, for a later run to check its first answers by.
    virtual void learnt_labels(label_fields fields) { (void)fields; }

    // Every byte is here: make the result whole (the save). Throws failure.
    virtual void finish() = 0;
    // Whether an earlier run saved the whole download already, stopped before it could tidy up:
    // nothing is left to fetch or save.
    virtual bool saved_already() const { return false; }
    // What the report's last line names.
    virtual std::string name() const = 0;
    // The report's last line: what became of the bytes.
    virtual std::string result() const { return "saved as " + name(); }
};

} // namespace wsd
