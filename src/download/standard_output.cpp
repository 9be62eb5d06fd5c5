#include "download/standard_output.hpp"

#include "download/failure.hpp"
#include "download/save.hpp"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace wsd {

namespace {

// Large enough that each read from the connection and each write to the pipe moves much at
// once; the buffer grows past it only for a frame whose header is still unknown.
constexpr std::size_t held_bytes = 1 << 20;

} // namespace

standard_output::standard_output() : standard_output(STDOUT_FILENO, "standard output") {}

standard_output::standard_output(int stream, std::string name)
    : stream_(stream), name_(std::move(name)), buffer_(new char[held_bytes]),
      capacity_(held_bytes) {}

standard_output::~standard_output() {
    if (stream_ != STDOUT_FILENO)
        ::close(stream_);
}

checkpoint standard_output::start(const announced_sizes& sizes) {
    (void)sizes;
    // A larger pipe lets the reader fall behind by more before each write waits for it; where
    // the stream is no pipe this fails and changes nothing.
    ::fcntl(stream_, F_SETPIPE_SZ, static_cast<int>(held_bytes));
    return {};
}

std::span<char> standard_output::spare(std::size_t at_least) {
    const std::size_t held = end_ - base_;
    if (capacity_ - held < at_least) {
        const std::size_t grown = std::max(capacity_ * 2, held + at_least);
        std::unique_ptr<char[]> larger(new char[grown]);
        std::memcpy(larger.get(), buffer_.get(), held);
        buffer_ = std::move(larger);
        capacity_ = grown;
    }
    return {buffer_.get() + held, capacity_ - held};
}

void standard_output::erase(std::size_t offset, std::size_t count) noexcept {
    if (count == 0)
        return;
    char* const at = buffer_.get() + (offset - base_);
    std::memmove(at, at + count, end_ - offset - count);
    end_ -= count;
}

void standard_output::truncate(std::size_t offset) noexcept {
    // Below the held bytes, the positions from `offset` on are known again only as they come back.
    base_ = std::min(base_, offset);
    end_ = offset;
}

void standard_output::settle(std::size_t offset) {
    if (offset <= base_)
        return;
    if (offset > written_) {
        const std::size_t from = std::max(base_, written_);
        write_all(name(), stream_,
                  {buffer_.get() + (from - base_), static_cast<std::size_t>(offset - from)});
        written_ = offset;
    }
    std::memmove(buffer_.get(), buffer_.get() + (offset - base_), end_ - offset);
    base_ = offset;
}

} // namespace wsd
