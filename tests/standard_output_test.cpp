// The standard output destination: bytes go out once settled, and never twice when an answer is
// cut off and asked for again.
#include "download/standard_output.hpp"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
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
        pread(fileno(file_), bytes.data(), bytes.size(), 0);
        return bytes;
    }

    static void append(wsd::destination& into, const std::string& bytes) {
        std::memcpy(into.spare(bytes.size()).data(), bytes.data(), bytes.size());
        into.commit(bytes.size());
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

// An answer cut off after part of it went out: the destination goes back to the checkpoint, and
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

} // namespace
