#include "download/ranges/range_piece.hpp"

#include "download/failure.hpp"

#include <algorithm>
#include <cerrno>
#include <unistd.h>
#include <utility>

namespace wsd {

namespace {

// As the receive buffer of one connection: small enough to stay in the cache between the read
// that fills it and the write that empties it.
constexpr std::size_t held_room = 256 << 10;

} // namespace

range_piece::range_piece(int file, std::int64_t at, std::string name, room_check room,
                         std::size_t held)
    : held_sink(held_room, held), file_(file), at_(static_cast<std::size_t>(at)),
      name_(std::move(name)), room_(std::move(room)) {}

range_piece::~range_piece() = default;

// Bytes not known to be media yet (the head of a frame) are written too: a cut that reaches back
// into them only drops them from there on.
void range_piece::write_out() {
    const std::string_view data = held_.held();
    if (data.empty())
        return;
    const std::size_t base = held_.held_from();
    const std::size_t size = held_.size();
    const std::size_t room = room_(size);
    if (base < room)
        write_all_at(name_, file_, data.substr(0, std::min(size, room) - base), at_ + base);
    if (size > room) {
        if (!beyond_)
            beyond_ = open_scratch_file();
        const std::size_t from = std::max(base, room);
        write_all_at(beyond_->name, beyond_->fd.get(), data.substr(from - base), from - room);
    }
    held_.forget_before(size);
}

void range_piece::copy_to(int to, std::size_t offset, std::size_t room) const {
    const std::size_t size = held_.size();
    const std::size_t placed = std::min(size, room);
    copy_bytes(file_, at_, to, offset, placed, name_, name_);
    if (size > placed)
        copy_bytes(beyond_->fd.get(), 0, to, offset + placed, size - placed, beyond_->name, name_);
}

namespace {

void read_pieces(int from, std::size_t offset, std::size_t length, const std::string& name,
                 const std::function<void(std::string_view)>& take) {
    char buffer[64 << 10];
    while (length > 0) {
        const std::span<char> piece = std::span(buffer).first(std::min(length, sizeof buffer));
        read_all_at(name, from, piece, offset);
        take({piece.data(), piece.size()});
        offset += piece.size();
        length -= piece.size();
    }
}

} // namespace

void range_piece::read_out(std::size_t from, std::size_t length, std::size_t room,
                           const std::function<void(std::string_view)>& take) const {
    // The range may be growing on its own thread meanwhile: its positions below the room lie in
    // the file, the others beyond it.
    if (from < room) {
        const std::size_t here = std::min(length, room - from);
        read_pieces(file_, at_ + from, here, name_, take);
        from += here;
        length -= here;
    }
    if (length > 0)
        read_pieces(beyond_->fd.get(), from - room, length, beyond_->name, take);
}

void copy_bytes(int from, std::size_t from_offset, int to, std::optional<std::size_t> to_offset,
                std::size_t length, const std::string& name, const std::string& to_name) {
    bool in_kernel = to_offset.has_value();
    while (length > 0) {
        std::size_t moved = 0;
        if (in_kernel) {
            auto in = static_cast<off_t>(from_offset);
            auto out = static_cast<off_t>(*to_offset);
            const ssize_t copied = ::copy_file_range(from, &in, to, &out, length, 0);
            // Across file systems, or where the kernel cannot, the bytes go through memory.
            if (copied < 0 &&
                (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                in_kernel = false;
                continue;
            }
            if (copied < 0 && errno == EINTR)
                continue;
            if (copied == 0)
                errno = EIO; // the bytes to copy are not there
            if (copied <= 0)
                throw cannot_save(to_name, "write");
            moved = static_cast<std::size_t>(copied);
        } else {
            char buffer[64 << 10];
            const std::span<char> piece = std::span(buffer).first(std::min(length, sizeof buffer));
            read_all_at(name, from, piece, from_offset);
            const std::string_view moved_bytes(piece.data(), piece.size());
            if (to_offset)
                write_all_at(to_name, to, moved_bytes, *to_offset);
            else
                write_all(to_name, to, moved_bytes);
            moved = piece.size();
        }
        length -= moved;
        from_offset += moved;
        if (to_offset)
            *to_offset += moved;
    }
}

} // namespace wsd
