// How far a download has come, as the ranges, the targets and the checks all count it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wsd {

// How far the bytes of one connection's answers have come: the offset to ask for next and the
// bytes held before it. Taken after each complete answer, so that a failure inside an answer goes
// back to the last one.
struct checkpoint {
    std::int64_t next_frame = 0;
    std::size_t bytes = 0;

    bool operator==(const checkpoint&) const = default;
};

// How far one range of a download has come: its offsets [from, until), the offset it asks for
// next and the bytes it holds, which lie in the target's file from `from` on. A download over one
// connection is the one range [0, total_size).
struct range_checkpoint {
    std::int64_t from = 0;
    std::int64_t until = 0;
    std::int64_t next_frame = 0;
    std::int64_t bytes = 0;

    bool operator==(const range_checkpoint&) const = default;
};

} // namespace wsd
