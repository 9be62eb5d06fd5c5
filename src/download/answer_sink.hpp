// Where one connection's answers put the bytes they bring: appended to, a frame's header cut out,
// the answer in flight dropped. The exchange knows only this; the range download chooses what
// stands behind it (a range's piece of the file, the buffer of a download in order).
#pragma once

#include "download/checkpoint.hpp"

#include <cstddef>
#include <span>
#include <string_view>

namespace wsd {

class answer_sink {
  public:
    virtual ~answer_sink() = default;

    // The bytes held, and those from `offset` on: the frame being read sits at the end. Only the
    // bytes committed since the last spare() are sure to be shown: a sink may hold the earlier
    // ones aside.
    virtual std::size_t size() const noexcept = 0;
    virtual std::string_view bytes_from(std::size_t offset) const noexcept = 0;
    // Writable room of at least `at_least` bytes after the end; bytes written there join with
    // commit(). Throws failure.
    virtual std::span<char> spare(std::size_t at_least) = 0;
    virtual void commit(std::size_t count) noexcept = 0;
    // Removes `count` bytes starting at `offset` (a frame's header, which ends among the bytes
    // committed since the last spare()), moving what follows forward.
    virtual void erase(std::size_t offset, std::size_t count) noexcept = 0;
    // Drops everything from `offset` on.
    virtual void truncate(std::size_t offset) noexcept = 0;

    // The bytes before `offset` are media that stays (the frame's header is cut): a sink may pass
    // them on and forget them. Throws failure.
    virtual void settle(std::size_t offset) { (void)offset; }
    // An answer is complete: everything up to `reached.bytes` is final. Throws failure.
    virtual void keep(const checkpoint& reached) { (void)reached; }
};

} // namespace wsd
