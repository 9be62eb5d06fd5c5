// The store of one item's ranges: the cursor that sends their bytes out in order as they become
// whole, bytes past a range's room held beside the file, and the assembly that makes the pieces
// one file, in place or copied. Each case plays answers on two ranges of 4000 bytes in segments
// of 1000, [0, 2000) and [2000, 4000).
#include "download/ranges/piece_store.hpp"

#include "download/targets/save.hpp"
#include "support/case_names.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using wsd_test::PrintTo;

constexpr wsd::announced_sizes sizes = {4000, 1000};

// An answer to a range: its bytes, and the offset after it.
struct answer {
    std::size_t range;
    std::string bytes;
    std::int64_t next_frame;
};

struct store_case {
    std::string name;
    std::vector<answer> answers;
    // What has gone out in order after the answers, and the file once assembled where every
    // range is complete by then.
    std::string sent;
    std::optional<std::string> assembled;
};

std::string bytes_of(int fd, std::size_t length) {
    std::string bytes(length, '\0');
    bytes.resize(wsd::read_at("file", fd, bytes, 0));
    return bytes;
}

// Claims and store of the two ranges, the answers played on them, what is sent as it becomes
// whole into `stream` (-1: none) and told to `observed`.
struct played {
    wsd::scratch_file file = wsd::open_scratch_file();
    wsd::range_claims claims{sizes, 1000};
    wsd::piece_store store{file.fd.get(), file.name, [this](std::size_t range, std::size_t end) {
                               return claims.wrote(range, end);
                           }};
    std::vector<wsd::answer_sink*> pieces;
    std::string observed;

    played(const std::vector<answer>& answers, int stream) {
        for (const wsd::range_checkpoint& range :
             {wsd::range_checkpoint{0, 2000, 0, 0}, wsd::range_checkpoint{2000, 4000, 2000, 0}}) {
            const std::size_t number = claims.add(range, true);
            pieces.push_back(&store.add(number, range.from, 0));
        }
        for (const answer& a : answers) {
            wsd::answer_sink& piece = *pieces[a.range];
            std::memcpy(piece.spare(a.bytes.size()).data(), a.bytes.data(), a.bytes.size());
            piece.commit(a.bytes.size());
            const wsd::checkpoint reached = {a.next_frame, piece.size()};
            piece.keep(reached);
            claims.answered(a.range, reached);
            claims.keep(a.range, reached);
            store.send(store.take_in_order(claims, [](std::size_t) { return true; }), stream,
                       [this](std::string_view bytes) { observed += bytes; });
        }
    }
};

class piece_store_steps : public testing::TestWithParam<store_case> {};

TEST_P(piece_store_steps, send_in_order_and_assemble) {
    const store_case& c = GetParam();
    played run(c.answers, -1);
    EXPECT_EQ(run.observed, c.sent);
    EXPECT_EQ(run.store.taken(), c.sent.size());
    if (!c.assembled)
        return;
    const std::size_t length = run.store.assemble(run.claims);
    EXPECT_EQ(length, c.assembled->size());
    EXPECT_EQ(bytes_of(run.file.fd.get(), length), *c.assembled);
}

// Into a stream the bytes go out as they are told, and no further.
TEST_P(piece_store_steps, write_a_stream_in_order) {
    const store_case& c = GetParam();
    const wsd::scratch_file stream = wsd::open_scratch_file();
    played run(c.answers, stream.fd.get());
    EXPECT_EQ(bytes_of(stream.fd.get(), c.sent.size() + 1), c.sent);
    EXPECT_EQ(run.observed, c.sent);
}

const std::string a1000(1000, 'a');
const std::string b1000(1000, 'b');

INSTANTIATE_TEST_SUITE_P(
    , piece_store_steps,
    testing::Values(
        store_case{"the_first_range_goes_out_as_it_comes", {{0, a1000, 1000}}, a1000, std::nullopt},
        store_case{"a_later_range_waits_for_the_ones_before",
                   {{1, b1000 + b1000, 4000}},
                   "",
                   std::nullopt},
        store_case{"then_follows_the_first_once_complete",
                   {{1, b1000 + b1000, 4000}, {0, a1000, 1000}, {0, a1000, 2000}},
                   a1000 + a1000 + b1000 + b1000,
                   a1000 + a1000 + b1000 + b1000},
        store_case{"ranges_that_fill_their_spans_stay_in_place",
                   {{0, a1000 + a1000, 2000}, {1, b1000 + b1000, 4000}},
                   a1000 + a1000 + b1000 + b1000,
                   a1000 + a1000 + b1000 + b1000},
        // Short segments: the first range holds less than its span, so the next is copied after.
        store_case{"a_short_range_has_the_next_copied_after_it",
                   {{0, a1000 + "aaaaa", 2000}, {1, b1000 + b1000, 4000}},
                   a1000 + "aaaaa" + b1000 + b1000,
                   a1000 + "aaaaa" + b1000 + b1000},
        // Long segments: past its room the range's bytes are held beside the file.
        store_case{"a_long_range_overflows_its_room_and_goes_out_whole",
                   {{0, a1000, 1000}, {0, a1000 + a1000 + "x", 2000}, {1, b1000 + "y", 4000}},
                   a1000 + a1000 + a1000 + "x" + b1000 + "y",
                   a1000 + a1000 + a1000 + "x" + b1000 + "y"},
        store_case{"overflow_waits_until_its_range_is_complete",
                   {{0, a1000, 1000}, {0, a1000 + a1000, 1000}},
                   a1000,
                   std::nullopt},
        // The last range has room for all it brings: in place however long.
        store_case{"a_long_last_range_stays_in_place",
                   {{0, a1000 + a1000, 2000}, {1, b1000 + b1000 + "zz", 4000}},
                   a1000 + a1000 + b1000 + b1000 + "zz",
                   a1000 + a1000 + b1000 + b1000 + "zz"}),
    wsd_test::case_name{});

} // namespace
