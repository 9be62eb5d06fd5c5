#include "download/targets/receive_buffer.hpp"

#include "download/failure.hpp"
#include "download/targets/save.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <string>
#include <sys/vfs.h>
#include <unistd.h>
#include <utility>

namespace wsd {

namespace {

// An honest announcement is reserved whole; beyond this the buffer grows as bytes arrive.
constexpr std::size_t reservation_bound = std::size_t{4} << 30;
// Room kept past the announced size for the head of the frames that follow the last segment.
constexpr std::size_t reservation_slack = 64 << 10;
constexpr std::size_t smallest_reservation = 1 << 20;
// Disk space for the file is taken this far ahead of the bytes, never on the announcement's word.
constexpr std::size_t disk_step = 64 << 20;
// What is held in memory before it is written into the file: small enough to stay in the cache
// between the read that fills it and the write that empties it, large enough that each write
// moves much at once.
constexpr std::size_t held_room = 256 << 10;

std::size_t announced_bytes(const announced_sizes& sizes) {
    return sizes.total_size > 0 ? static_cast<std::size_t>(sizes.total_size) : std::size_t{0};
}

// The room to reserve for an announcement, beyond `held` bytes already there.
std::size_t reservation_for(const announced_sizes& sizes, std::size_t held) {
    return std::max(std::max(std::min(announced_bytes(sizes), reservation_bound), held) +
                        reservation_slack,
                    smallest_reservation);
}

// A file system that keeps its files in memory (tmpfs) has no blocks to lay out: pages taken ahead
// are memory held before their bytes arrive, and each write must then look its pages up (a
// twentieth of the receive time). Past the start, its space is taken by the writes alone.
bool keeps_files_in_memory(int file) {
    struct statfs where {};
    return ::fstatfs(file, &where) == 0 && where.f_type == TMPFS_MAGIC;
}

} // namespace

receive_buffer::receive_buffer(const std::string& written_name) : written_name_(written_name) {}

receive_buffer::receive_buffer(receive_buffer&& other) noexcept
    : written_name_(std::move(other.written_name_)), held_(std::move(other.held_)),
      file_(other.file_), reserved_(other.reserved_), reservable_(other.reservable_),
      takes_space_ahead_(other.takes_space_ahead_) {}

receive_buffer::~receive_buffer() = default;

// The file holds `held` bytes; disk space beyond them is taken as bytes arrive.
receive_buffer receive_buffer::into_file(int file, std::size_t held, const announced_sizes& sizes,
                                         const std::string& written_name) {
    receive_buffer buffer(written_name);
    buffer.file_ = file;
    buffer.map(sizes, held);
    buffer.reserved_ = held;
    buffer.takes_space_ahead_ = !keeps_files_in_memory(file);
    return buffer;
}

// Where there is no file, an anonymous mapping holds the bytes, costing memory only once written;
// mremap grows it without copying the bytes. A disk without room for them fails the run. What is
// taken before a failure is the owner's to give back with the file.
receive_buffer receive_buffer::into_file_or_memory(int file, const announced_sizes& sizes,
                                                   const std::string& written_name) {
    receive_buffer buffer(written_name);
    buffer.file_ = file;
    buffer.map(sizes, 0);
    // The start of the download must fit on the disk now, not after the whole exchange.
    const std::size_t announced = announced_bytes(sizes);
    if (buffer.file_ >= 0 && announced > 0) {
        const bool ahead = !keeps_files_in_memory(file);
        buffer.takes_space_ahead_ =
            buffer.reserve_disk(std::min(announced, reservation_slack), ahead ? disk_step : 0) &&
            ahead;
    }
    return buffer;
}

void receive_buffer::map(const announced_sizes& sizes, std::size_t held) {
    reservable_ = reservation_for(sizes, held);
    held_ = held_bytes(file_ >= 0 ? held_room : reservable_, held);
}

void receive_buffer::finish() {
    if (file_ < 0)
        return;
    write_out();
    // Give back the disk reserved past the bytes.
    if (::ftruncate(file_, static_cast<off_t>(held_.size())) != 0)
        throw cannot_save(written_name_, "write");
}

// Bytes not known to be media yet (the head of a frame) are written too: a cut that reaches back
// into the file only drops the file's bytes from there on.
void receive_buffer::write_out() {
    if (file_ < 0 || held_.held().empty())
        return;
    const std::size_t size = held_.size();
    // Without space taken ahead, a full disk is the error of the write itself.
    if (takes_space_ahead_ && reserved_ < size)
        takes_space_ahead_ = reserve_disk(size, disk_step);
    write_all_at(written_name_, file_, held_.held(), held_.held_from());
    held_.forget_before(size);
}

// Disk space is taken ahead of the bytes, so that a full disk ends the run at once, naming the
// file, as the save would end it after the whole exchange: the bytes have nowhere to go. The
// file's blocks are then also laid out in long runs.
bool receive_buffer::reserve_disk(std::size_t wanted, std::size_t step) {
    // Near a full disk or a file size limit, a shorter step may still fit, down to what is wanted.
    for (std::size_t ahead = std::max(wanted, std::min(reserved_ + step, reservable_));;
         ahead = std::max(wanted, reserved_ + (ahead - reserved_) / 2)) {
        if (::fallocate(file_, 0, static_cast<off_t>(reserved_),
                        static_cast<off_t>(ahead - reserved_)) == 0) {
            reserved_ = ahead;
            return true;
        }
        if (errno == EOPNOTSUPP)
            return false;
        if (ahead == wanted || (errno != ENOSPC && errno != EFBIG))
            throw cannot_save(written_name_, "write");
    }
}

} // namespace wsd
