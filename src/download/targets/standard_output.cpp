#include "download/targets/standard_output.hpp"

#include "download/failure.hpp"
#include "download/targets/save.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace wsd {

namespace {

// Large enough that each read from the connection and each write to the pipe moves much at
// once; a frame whose header is still unknown past it goes on in the file.
constexpr std::size_t held_room = 1 << 20;

// A larger pipe lets the reader fall behind by more before each write waits for it; where the
// stream is no pipe this fails and changes nothing.
void widen_pipe(int stream) {
    ::fcntl(stream, F_SETPIPE_SZ, static_cast<int>(held_room));
}

} // namespace

standard_output::standard_output() : standard_output(STDOUT_FILENO, "standard output") {}

standard_output::standard_output(int stream, std::string name)
    : held_sink(held_room, 0), stream_(stream), name_(std::move(name)) {}

standard_output::~standard_output() = default;

void standard_output::start(const announced_sizes& sizes) {
    (void)sizes;
    widen_pipe(stream_);
}

void standard_output::truncate(std::size_t offset) noexcept {
    // Below the held bytes, the positions from `offset` on are known again only as they come back.
    base_ = std::min(base_, offset);
    held_sink::truncate(offset);
}

void standard_output::settle(std::size_t offset) {
    if (offset <= base_)
        return;
    if (held_.held_from() > base_) {
        write_from_file(offset);
    } else {
        if (offset > written_) {
            const std::size_t from = std::max(base_, written_);
            write_all(name(), stream_, held_.bytes_from(from).substr(0, offset - from));
            written_ = offset;
        }
        held_.forget_before(offset);
        base_ = offset;
    }
    // Nothing is held in the file any more: its disk space goes back.
    if (held_.held_from() == base_ && file_length_ != 0) {
        if (::ftruncate(file_->fd.get(), 0) != 0)
            throw cannot_save(file_->name, "write");
        file_from_ = 0;
        file_length_ = 0;
    }
}

void standard_output::write_out() {
    const std::string_view held = held_.held();
    if (held.empty())
        return;
    if (!file_)
        file_ = open_scratch_file();
    // With nothing held in the file, what it holds is written already: it starts over.
    if (held_.held_from() == base_)
        file_from_ = 0;
    const std::size_t at = file_from_ + (held_.held_from() - base_);
    write_all_at(file_->name, file_->fd.get(), held, at);
    file_length_ = std::max(file_length_, at + held.size());
    held_.forget_before(held_.size());
}

void standard_output::write_from_file(std::size_t offset) {
    // The memory is free to carry the bytes out once every held byte is in the file.
    write_out();
    const std::span<char> carrier = held_.spare(0);
    for (std::size_t at = std::max(base_, written_); at < offset;) {
        const std::size_t count = std::min(carrier.size(), offset - at);
        read_all_at(file_->name, file_->fd.get(), carrier.first(count), file_from_ + (at - base_));
        write_all(name(), stream_, {carrier.data(), count});
        at += count;
    }
    written_ = std::max(written_, offset);
    file_from_ += offset - base_;
    base_ = offset;
}

stream_target::stream_target() : stream_(STDOUT_FILENO), name_("standard output") {}

stream_target::stream_target(owned_fd stream, std::string name)
    : stream_(stream.get()), closed_(std::move(stream)), name_(std::move(name)) {}

std::vector<range_checkpoint> stream_target::start(const announced_sizes& sizes) {
    (void)sizes;
    return {};
}

int stream_target::file() {
    if (!pieces_) {
        pieces_ = open_scratch_file();
        widen_pipe(stream_);
    }
    return pieces_->fd.get();
}

answer_sink& stream_target::in_order(const range_checkpoint& from, const announced_sizes& sizes) {
    (void)from;
    standard_output& written = written_.emplace(stream_, name_);
    written.start(sizes);
    return written;
}

void stream_target::finish(std::size_t length) {
    (void)length;
    if (written_)
        written_->finish();
}

} // namespace wsd
