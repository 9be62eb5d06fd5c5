// The standard output sink: bytes go out once settled, and never twice when an answer is
// cut off and asked for again.
#include "download/failure.hpp"
#include "download/targets/standard_output.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Standard output goes to a temporary file while the fixture lives.
class captured_stdout : public testing::Test {
  protected:
    captured_stdout() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        dup2(fileno(file_), STDOUT_FILENO);
    }
    ~captured_stdout() override {
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        std::fclose(file_);
    }

    std::string written() {
        std::string bytes(static_cast<std::size_t>(lseek(fileno(file_), 0, SEEK_END)), '\0');
        const ssize_t read = pread(fileno(file_), bytes.data(), bytes.size(), 0);
        bytes.resize(read < 0 ? 0 : static_cast<std::size_t>(read));
        return bytes;
    }

    static void append(wsd::answer_sink& into, const std::string& bytes) {
        std::memcpy(into.spare(bytes.size()).data(), bytes.data(), bytes.size());
        into.commit(bytes.size());
    }

    // As the receive loop reads a frame's body; `settled` as each piece comes, as for a frame
    // whose header came first.
    static void append_in_pieces(wsd::answer_sink& into, const std::string& bytes,
                                 bool settled = false) {
        constexpr std::size_t piece = 64 << 10;
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            append(into, bytes.substr(at, piece));
            if (settled) {
                into.settle(into.size());
            }
        }
    }

  private:
    std::FILE* file_ = std::tmpfile();
    int saved_ = -1;
};

TEST_F(captured_stdout, writes_settled_bytes_and_holds_the_rest) {
    wsd::standard_output out;
    out.start({8, 4});
    append(out, "h_h_abcd");
    out.erase(0, 4);
    EXPECT_EQ(out.bytes_from(0), "abcd");
    EXPECT_EQ(written(), "");
    out.settle(out.size());
    EXPECT_EQ(written(), "abcd");
    append(out, "x_y_ef");
    EXPECT_EQ(out.bytes_from(4), "x_y_ef");
    out.erase(4, 4);
    out.keep({8, out.size()});
    EXPECT_EQ(written(), "abcdef");
    EXPECT_EQ(out.size(), 6u);
}

// An answer cut off after part of it went out: the sink goes back to the checkpoint, and
// the bytes that come again up to what was written are skipped.
TEST_F(captured_stdout, bytes_below_the_written_mark_are_not_written_again) {
    struct step {
        std::size_t checkpoint;
        std::vector<std::string> again;
    };
    const step cases[] = {
        {6, {"ghij", "kl"}},     // back to the last complete answer
        {2, {"cdefghi", "jkl"}}, // further back than the held bytes
        {9, {"j", "", "kl"}},    // within what was written
        {10, {"kl"}},            // exactly at the written mark
    };
    std::size_t earlier = 0;
    for (const step& c : cases) {
        SCOPED_TRACE(c.checkpoint);
        wsd::standard_output out;
        out.start({12, 1});
        append(out, "abcdef");
        out.keep({6, 6});
        append(out, "ghij");
        out.settle(out.size());
        out.truncate(c.checkpoint);
        EXPECT_EQ(out.size(), c.checkpoint);
        for (const std::string& bytes : c.again) {
            append(out, bytes);
            out.settle(out.size());
        }
        out.finish();
        EXPECT_EQ(written().substr(earlier), "abcdefghijkl");
        earlier = written().size();
    }
}

// Bytes that differ from their neighbours and hold no underscore, far more than the memory held:
// a frame of them goes on in the file.
const std::string aside = [] {
    std::string bytes(3 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>('a' + i % 23);
    }
    return bytes;
}();

// Frames whose header is unknown past the memory held, as the receive loop gives them: the bytes
// come in pieces, a header is cut once its end comes, and only then are they settled.
TEST_F(captured_stdout, frames_held_in_the_file_go_out_exactly_once_settled) {
    struct frame {
        std::string body;
        // Where the header ends, if it does; the cut is made after the body has come.
        std::optional<std::size_t> media_start;
    };
    struct frames_case {
        std::string name;
        std::vector<frame> frames;
        std::string media;
    };
    const frames_case cases[] = {
        {"without_a_header", {{aside, std::nullopt}, {"h_h_after", 4}}, aside + "after"},
        {"header_ending_in_the_last_piece", {{"a_" + aside + "_after", aside.size() + 3}}, "after"},
        {"header_ending_in_the_last_piece_behind_a_held_frame",
         {{aside, std::nullopt}, {"a_" + aside + "_after", aside.size() + 3}},
         aside + "after"},
        {"one_after_another", {{aside, std::nullopt}, {aside, std::nullopt}}, aside + aside},
    };
    for (const frames_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t earlier = written().size();
        wsd::standard_output out;
        out.start({1 << 30, 1 << 28});
        for (const frame& f : c.frames) {
            const std::size_t start = out.size();
            append_in_pieces(out, f.body);
            if (f.media_start) {
                out.erase(start, *f.media_start);
                out.settle(out.size());
            }
        }
        EXPECT_EQ(out.size(), c.media.size());
        out.keep({1 << 30, out.size()});
        EXPECT_TRUE(written().substr(earlier) == c.media);
        // A frame with its header first after all that is held in memory only.
        append(out, "h_h_");
        out.erase(out.size() - 4, 4);
        append(out, "tail");
        EXPECT_EQ(out.bytes_from(c.media.size()), "tail");
        out.finish();
        EXPECT_TRUE(written().substr(earlier) == c.media + "tail");
    }
}

// An answer cut off while a frame is held in the file, or after part of it went out: what comes
// again is written from where standard output stopped.
TEST_F(captured_stdout, bytes_held_in_the_file_are_written_once_after_a_cut) {
    struct cut_case {
        std::string name;
        // Settled within the frame before the cut, from the frame's start.
        std::optional<std::size_t> settled;
        // Where the answer goes back to, from the frame's start.
        std::size_t checkpoint;
    };
    const cut_case cases[] = {
        {"before_anything_went_out", std::nullopt, 0},
        {"within_the_bytes_held", std::nullopt, 5},
        {"below_the_bytes_written", 2 << 20, 1 << 20},
        {"above_the_bytes_written", 1 << 20, 2 << 20},
    };
    for (const cut_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t earlier = written().size();
        wsd::standard_output out;
        out.start({1 << 30, 1 << 28});
        append(out, "ab");
        out.keep({1, 2});
        append_in_pieces(out, aside);
        if (c.settled) {
            out.settle(2 + *c.settled);
        }
        out.truncate(2 + c.checkpoint);
        append_in_pieces(out, aside.substr(c.checkpoint));
        out.finish();
        EXPECT_TRUE(written().substr(earlier) == "ab" + aside);
    }
}

// Where no file can be made, a frame that needs one fails the run, naming where it was sought;
// frames whose header comes first never need it.
TEST_F(captured_stdout, a_file_that_cannot_be_made_fails_only_frames_that_need_it) {
    const char* const set = std::getenv("TMPDIR");
    const std::optional<std::string> saved = set ? std::optional<std::string>(set) : std::nullopt;
    setenv("TMPDIR", "/nonexistent-wsd-test", 1);
    wsd::standard_output out;
    out.start({1 << 30, 1 << 28});
    append(out, "h_h_");
    out.erase(0, 4);
    append_in_pieces(out, aside, true);
    EXPECT_TRUE(written() == aside);
    try {
        append_in_pieces(out, aside);
        ADD_FAILURE() << "a frame past the memory held went on without a file";
    } catch (const wsd::failure& failed) {
        EXPECT_EQ(failed.kind(), wsd::failure_kind::save);
        EXPECT_STREQ(failed.what(), "cannot create a temporary file in /nonexistent-wsd-test: No "
                                    "such file or directory");
    }
    if (saved) {
        setenv("TMPDIR", saved->c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
}

} // namespace
