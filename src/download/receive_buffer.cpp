#include "download/receive_buffer.hpp"

#include "download/failure.hpp"
#include "download/save.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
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
// Where space is taken by writing zeros, less far: the zeros cost a write each, and on a file
// system in memory (ramfs) memory.
constexpr std::size_t written_step = 1 << 20;

failure out_of_memory(std::size_t wanted) {
    return failure(failure_kind::other, "out of memory: cannot hold " + std::to_string(wanted) +
                                            " bytes of the download: " + std::strerror(errno));
}

// Where address space is limited (ulimit -v), reserves less: the announcement may be a lie, and
// the buffer grows as bytes actually arrive.
void* map_reservation(std::size_t& capacity, int file) {
    const int flags = (file >= 0 ? MAP_SHARED : MAP_PRIVATE | MAP_ANONYMOUS) | MAP_NORESERVE;
    for (;;) {
        void* mapping = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, flags, file, 0);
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

} // namespace

receive_buffer::receive_buffer(const std::string& written_name) : written_name_(written_name) {}

receive_buffer::receive_buffer(receive_buffer&& other) noexcept
    : written_name_(std::move(other.written_name_)), data_(std::exchange(other.data_, nullptr)),
      size_(other.size_), capacity_(other.capacity_), file_(std::exchange(other.file_, -1)),
      reserved_(other.reserved_) {}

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
    buffer.size_ = held;
    buffer.reserved_ = held;
    return buffer;
}

// Where the file offers no mapping or no space taken ahead, an anonymous mapping holds the bytes;
// a disk without room for them fails the run. Either way pages cost memory only once written, and
// mremap grows the mapping without copying the bytes. What is taken before a failure is given back
// by the destructor.
receive_buffer receive_buffer::into_file_or_memory(int file, const announced_sizes& sizes,
                                                   const std::string& written_name) {
    receive_buffer buffer(written_name);
    buffer.file_ = file;
    const std::size_t announced = announced_bytes(sizes);
    if (buffer.file_ >= 0) {
        if (buffer.map(sizes, 0)) {
            // The start of the download must fit on the disk now, not after the whole exchange.
            if (announced == 0 || buffer.reserve_disk(std::min(announced, reservation_slack)))
                return buffer;
            munmap(std::exchange(buffer.data_, nullptr), buffer.capacity_);
        }
        ::close(std::exchange(buffer.file_, -1));
    }
    if (!buffer.map(sizes, 0))
        throw out_of_memory(buffer.capacity_);
    return buffer;
}

bool receive_buffer::map(const announced_sizes& sizes, std::size_t held) {
    capacity_ = reservation_for(sizes, held);
    void* mapping = map_reservation(capacity_, file_);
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
    // Give back the disk reserved past the bytes.
    if (::ftruncate(file_, static_cast<off_t>(size_)) != 0)
        throw cannot_save(written_name_, "write");
    munmap(std::exchange(data_, nullptr), capacity_);
    return std::exchange(file_, -1);
}

std::span<char> receive_buffer::spare(std::size_t at_least) {
    std::size_t wanted = 0;
    if (__builtin_add_overflow(size_, at_least, &wanted))
        throw out_of_memory(SIZE_MAX);
    if (capacity_ < wanted) {
        const std::size_t grown = std::max(wanted, capacity_ * 2);
        void* mapping = mremap(data_, capacity_, grown, MREMAP_MAYMOVE);
        if (mapping == MAP_FAILED)
            throw out_of_memory(grown);
        data_ = static_cast<char*>(mapping);
        capacity_ = grown;
    }
    if (file_ < 0)
        return {data_ + size_, capacity_ - size_};
    if (reserved_ < wanted && !reserve_disk(wanted))
        write_ahead(wanted);
    return {data_ + size_, reserved_ - size_};
}

// The file's pages may be stored into only once the disk holds room for them: a full disk is
// then this error, not a SIGBUS on a store. It ends the run at once, naming the file, as the
// save would end it after the whole exchange: the bytes have nowhere to go.
bool receive_buffer::reserve_disk(std::size_t wanted) {
    // Near a full disk or a file size limit, a shorter step may still fit, down to what is wanted.
    for (std::size_t ahead = std::min(std::max(wanted, reserved_ + disk_step), capacity_);;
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

// Without fallocate (ramfs, some FUSE and network file systems) the file grows by zeros written
// ahead of the bytes: a full disk is then still the error of a write, not a SIGBUS on a store.
void receive_buffer::write_ahead(std::size_t wanted) {
    static const char zeros[64 << 10] = {};
    const std::size_t ahead = std::min(std::max(wanted, reserved_ + written_step), capacity_);
    while (reserved_ < ahead) {
        const ssize_t written = ::pwrite(file_, zeros, std::min(sizeof zeros, ahead - reserved_),
                                         static_cast<off_t>(reserved_));
        if (written < 0 && errno == EINTR)
            continue;
        if (written == 0)
            errno = ENOSPC;
        // Near a full disk or a file size limit, what is wanted may still fit.
        if (written <= 0 && reserved_ >= wanted)
            return;
        if (written <= 0)
            throw cannot_save(written_name_, "write");
        reserved_ += static_cast<std::size_t>(written);
    }
}

void receive_buffer::erase(std::size_t offset, std::size_t count) noexcept {
    if (count == 0)
        return; // nothing to move: a frame that is all media is often large
    std::memmove(data_ + offset, data_ + offset + count, size_ - offset - count);
    size_ -= count;
}

} // namespace wsd
