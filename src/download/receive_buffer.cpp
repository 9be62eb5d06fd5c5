#include "download/receive_buffer.hpp"

#include "download/failure.hpp"
#include "download/save.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <string>
#include <sys/mman.h>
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
constexpr std::size_t held_bytes = 256 << 10;

failure out_of_memory(std::size_t wanted) {
    return failure(failure_kind::other, "out of memory: cannot hold " + std::to_string(wanted) +
                                            " bytes of the download: " + std::strerror(errno));
}

// Where address space is limited (ulimit -v), reserves less: the announcement may be a lie, and
// the buffer grows as bytes actually arrive.
void* map_reservation(std::size_t& capacity) {
    constexpr int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    for (;;) {
        void* mapping = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, flags, -1, 0);
        if (mapping != MAP_FAILED || capacity <= smallest_reservation)
            return mapping;
        capacity = std::max(capacity / 2, smallest_reservation);
    }
}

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
// twentieth of the receive time). Its space is taken by the writes alone.
bool keeps_files_in_memory(int file) {
    struct statfs where {};
    return ::fstatfs(file, &where) == 0 && where.f_type == TMPFS_MAGIC;
}

} // namespace

receive_buffer::receive_buffer(const std::string& written_name) : written_name_(written_name) {}

receive_buffer::receive_buffer(receive_buffer&& other) noexcept
    : written_name_(std::move(other.written_name_)), data_(std::exchange(other.data_, nullptr)),
      base_(other.base_), size_(other.size_), capacity_(other.capacity_),
      file_(std::exchange(other.file_, -1)), reserved_(other.reserved_),
      reservable_(other.reservable_), takes_space_ahead_(other.takes_space_ahead_) {}

receive_buffer::~receive_buffer() {
    if (data_ != nullptr)
        munmap(data_, capacity_);
    if (file_ >= 0)
        ::close(file_);
}

// The file holds `held` bytes; disk space beyond them is taken as bytes arrive.
receive_buffer receive_buffer::into_file(int file, std::size_t held, const announced_sizes& sizes,
                                         const std::string& written_name) {
    receive_buffer buffer(written_name);
    buffer.file_ = file;
    if (!buffer.map(sizes, held))
        throw out_of_memory(buffer.capacity_);
    buffer.base_ = held;
    buffer.size_ = held;
    buffer.reserved_ = held;
    buffer.takes_space_ahead_ = !keeps_files_in_memory(file);
    return buffer;
}

// Where there is no file, an anonymous mapping holds the bytes, costing memory only once written;
// mremap grows it without copying the bytes. A disk without room for them fails the run. What is
// taken before a failure is given back by the destructor.
receive_buffer receive_buffer::into_file_or_memory(int file, const announced_sizes& sizes,
                                                   const std::string& written_name) {
    receive_buffer buffer(written_name);
    buffer.file_ = file;
    if (!buffer.map(sizes, 0))
        throw out_of_memory(buffer.capacity_);
    // The start of the download must fit on the disk now, not after the whole exchange.
    const std::size_t announced = announced_bytes(sizes);
    if (buffer.file_ >= 0 && announced > 0)
        buffer.takes_space_ahead_ = buffer.reserve_disk(std::min(announced, reservation_slack)) &&
                                    !keeps_files_in_memory(file);
    return buffer;
}

bool receive_buffer::map(const announced_sizes& sizes, std::size_t held) {
    reservable_ = reservation_for(sizes, held);
    capacity_ = file_ >= 0 ? held_bytes : reservable_;
    void* mapping = map_reservation(capacity_);
    if (mapping == MAP_FAILED)
        return false;
    // No MADV_HUGEPAGE: where huge pages are made on demand, faults that compact memory first
    // made downloads slower and their times erratic, not faster.
    data_ = static_cast<char*>(mapping);
    return true;
}

int receive_buffer::release_file() {
    if (file_ < 0)
        return -1;
    write_out();
    // Give back the disk reserved past the bytes.
    if (::ftruncate(file_, static_cast<off_t>(size_)) != 0)
        throw cannot_save(written_name_, "write");
    return std::exchange(file_, -1);
}

std::span<char> receive_buffer::spare(std::size_t at_least) {
    std::size_t wanted = 0;
    if (__builtin_add_overflow(size_ - base_, at_least, &wanted))
        throw out_of_memory(SIZE_MAX);
    if (file_ >= 0 && capacity_ < wanted) {
        write_out();
        wanted = at_least;
    }
    if (capacity_ < wanted) {
        const std::size_t grown = std::max(wanted, capacity_ * 2);
        void* mapping = mremap(data_, capacity_, grown, MREMAP_MAYMOVE);
        if (mapping == MAP_FAILED)
            throw out_of_memory(grown);
        data_ = static_cast<char*>(mapping);
        capacity_ = grown;
    }
    const std::size_t held = size_ - base_;
    return {data_ + held, capacity_ - held};
}

// Bytes not known to be media yet (the head of a frame) are written too: a cut that reaches back
// into the file only drops the file's bytes from there on.
void receive_buffer::write_out() {
    if (file_ < 0 || size_ == base_)
        return;
    // Without space taken ahead, a full disk is the error of the write itself.
    if (takes_space_ahead_ && reserved_ < size_)
        takes_space_ahead_ = reserve_disk(size_);
    write_all_at(written_name_, file_, {data_, size_ - base_}, base_);
    base_ = size_;
}

// Disk space is taken ahead of the bytes, so that a full disk ends the run at once, naming the
// file, as the save would end it after the whole exchange: the bytes have nowhere to go. The
// file's blocks are then also laid out in long runs.
bool receive_buffer::reserve_disk(std::size_t wanted) {
    // Near a full disk or a file size limit, a shorter step may still fit, down to what is wanted.
    for (std::size_t ahead = std::max(wanted, std::min(reserved_ + disk_step, reservable_));;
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

void receive_buffer::erase(std::size_t offset, std::size_t count) noexcept {
    if (count == 0)
        return; // nothing to move: a frame that is all media is often large
    // A cut that starts in the file drops the file's bytes from there on.
    const std::size_t from = std::max(offset, base_);
    std::memmove(data_ + (from - base_), data_ + (offset + count - base_), size_ - offset - count);
    base_ = std::min(base_, offset);
    size_ -= count;
}

void receive_buffer::truncate(std::size_t offset) noexcept {
    // Bytes in the file past the end are written over as bytes come again, or trimmed.
    base_ = std::min(base_, offset);
    size_ = offset;
}

} // namespace wsd
