// The bytes held in memory before they are written: appended to, a frame's header cut, the answer
// in flight dropped, while some of them are written already and memory holds only the last ones.
#include "download/targets/held_bytes.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

// An owner as a sink is one: it writes the held bytes at their place in a file (here a
// string) when the next ones do not fit, and the download is the file up to the bytes held, then
// those.
struct owner {
    explicit owner(std::size_t capacity) : held(capacity, 0) {}

    void append(const std::string& bytes) {
        if (!held.fits(bytes.size()))
            write_out();
        std::memcpy(held.spare(bytes.size()).data(), bytes.data(), bytes.size());
        held.commit(bytes.size());
    }
    void write_out() {
        const std::string_view bytes = held.held();
        file.resize(std::max(file.size(), held.held_from() + bytes.size()));
        file.replace(held.held_from(), bytes.size(), bytes);
        held.forget_before(held.size());
    }
    std::string download() const {
        return file.substr(0, held.held_from()) + std::string(held.held());
    }

    wsd::held_bytes held;
    std::string file;
};

using step = std::function<void(owner&)>;

step append(const std::string& bytes) {
    return [bytes](owner& o) { o.append(bytes); };
}
step write_out() {
    return [](owner& o) { o.write_out(); };
}
step erase(std::size_t offset, std::size_t count) {
    return [=](owner& o) { o.held.erase(offset, count); };
}
step truncate(std::size_t offset) {
    return [=](owner& o) { o.held.truncate(offset); };
}
// As a stream does once the bytes before `offset` are out: the later ones stay.
step forget_before(std::size_t offset, const std::string& written) {
    return [=](owner& o) {
        o.file = written;
        o.held.forget_before(offset);
    };
}

struct held_case {
    std::string name;
    std::size_t capacity;
    std::vector<step> steps;
    std::string download;
    // Where the bytes in memory start: those before are in the file.
    std::size_t held_from;
};

void PrintTo(const held_case& c, std::ostream* out) {
    *out << c.name;
}

class held_bytes_steps : public testing::TestWithParam<held_case> {};

TEST_P(held_bytes_steps, give_the_download_with_the_written_bytes) {
    const held_case& c = GetParam();
    owner into(c.capacity);
    for (const step& each : c.steps)
        each(into);
    EXPECT_EQ(into.download(), c.download);
    EXPECT_EQ(into.held.size(), c.download.size());
    EXPECT_EQ(into.held.held_from(), c.held_from);
    EXPECT_EQ(into.held.bytes_from(c.held_from), c.download.substr(c.held_from));
}

INSTANTIATE_TEST_SUITE_P(
    held_bytes, held_bytes_steps,
    testing::Values(
        held_case{"appends_within_the_room_stay_in_memory",
                  8,
                  {append("abc"), append("defgh")},
                  "abcdefgh",
                  0},
        held_case{"spare_past_the_room_writes_the_held_bytes_first",
                  8,
                  {append("abcdef"), append("ghi")},
                  "abcdefghi",
                  6},
        // A header whose start was written with the frame before: the written bytes from the
        // cut on are written over.
        held_case{"erase_across_the_written_boundary",
                  8,
                  {append("ab_c"), write_out(), append("d_ef"), erase(2, 4), append("gh")},
                  "abefgh",
                  2},
        held_case{"erase_within_memory",
                  8,
                  {append("ab"), write_out(), append("c_d_ef"), erase(3, 3), erase(3, 0)},
                  "abcef",
                  2},
        // An answer dropped back to a checkpoint inside the written bytes: they come again.
        held_case{"truncate_below_the_written_boundary",
                  8,
                  {append("abcdef"), write_out(), append("gh"), truncate(3), append("XYZ")},
                  "abcXYZ",
                  3},
        held_case{"truncate_within_memory",
                  8,
                  {append("abc"), write_out(), append("defgh"), truncate(5)},
                  "abcde",
                  3},
        held_case{"forget_before_keeps_the_later_bytes",
                  8,
                  {append("abcdef"), forget_before(4, "abcd"), append("gh")},
                  "abcdefgh",
                  4},
        // More at once than the room holds: memory grows, after the held bytes are written.
        held_case{"a_spare_larger_than_the_room_grows_it",
                  4,
                  {append("ab"), append("cdefghijkl")},
                  "abcdefghijkl",
                  2}),
    [](const testing::TestParamInfo<held_case>& info) { return info.param.name; });

// Moved into a sink's place, as a receive buffer is made: the bytes and the room go along.
TEST(held_bytes, move_takes_the_bytes_along) {
    wsd::held_bytes from(8, 5);
    std::memcpy(from.spare(3).data(), "abc", 3);
    from.commit(3);
    wsd::held_bytes into;
    into = std::move(from);
    EXPECT_EQ(into.bytes_from(5), "abc");
    EXPECT_EQ(into.size(), 8u);
    EXPECT_TRUE(into.fits(5));
    EXPECT_FALSE(into.fits(6));
}

} // namespace
