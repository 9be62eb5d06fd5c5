#include "download/download_buffer.hpp"

#include "download/failure.hpp"
#include "download/save.hpp"

#include <algorithm>
#include <cerrno>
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

} // namespace

download_buffer::download_buffer(const std::string& filename, existing_file existing)
    : filename_(filename), existing_(existing), written_name_(filename),
      file_(open_target(filename_)) {}

namespace {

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

// The bytes go straight into the pages of an unnamed file beside the target, so that the save
// only names it instead of writing every byte a second time. Where the file system offers no such
// file, no mapping of it or no space taken ahead, an anonymous mapping holds them and the save
// writes them out; a disk without room for them fails the run. Either way pages cost memory only
// once written, and mremap grows the mapping without copying the bytes. What is taken before a
// failure is given back by the destructor.
checkpoint download_buffer::start(const announced_sizes& sizes) {
    const std::size_t announced = announced_bytes(sizes);
    const std::size_t wanted = reservation_for(sizes, 0);
    capacity_ = wanted;
    if (file_ >= 0) {
        void* mapping = map_reservation(capacity_, file_);
        if (mapping != MAP_FAILED) {
            data_ = static_cast<char*>(mapping);
            // The start of the download must fit on the disk now, not after the whole exchange.
            if (announced == 0 || reserve_disk(std::min(announced, reservation_slack)))
                return {};
            munmap(std::exchange(data_, nullptr), capacity_);
        }
        ::close(std::exchange(file_, -1));
        capacity_ = wanted;
    }
    void* mapping = map_reservation(capacity_, -1);
    if (mapping == MAP_FAILED)
        throw out_of_memory(capacity_);
    // No MADV_HUGEPAGE: where huge pages are made on demand, faults that compact memory first
    // made downloads slower and their times erratic, not faster.
    data_ = static_cast<char*>(mapping);
    return {};
}

void download_buffer::receive_into(int file, std::size_t held, const announced_sizes& sizes,
                                   const std::string& written_name) {
    // The unnamed file made at construction, which showed that the target can be saved, is not
    // needed: the bytes go into `file`.
    if (file_ >= 0)
        ::close(file_);
    file_ = file;
    written_name_ = written_name;
    capacity_ = reservation_for(sizes, held);
    void* mapping = map_reservation(capacity_, file_);
    if (mapping == MAP_FAILED)
        throw out_of_memory(capacity_);
    data_ = static_cast<char*>(mapping);
    size_ = held;
    // The file holds `held` bytes; disk space beyond them is taken as bytes arrive.
    reserved_ = held;
}

int download_buffer::release_file() {
    if (::ftruncate(file_, static_cast<off_t>(size_)) != 0)
        throw cannot_save(written_name_, "write");
    munmap(std::exchange(data_, nullptr), capacity_);
    return std::exchange(file_, -1);
}

download_buffer::~download_buffer() {
    if (data_ != nullptr)
        munmap(data_, capacity_);
    if (file_ >= 0)
        ::close(file_);
}

std::span<char> download_buffer::spare(std::size_t at_least) {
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
        throw cannot_save(written_name_, "write");
    return {data_ + size_, reserved_ - size_};
}

// The file's pages may be stored into only once the disk holds room for them: a full disk is
// then this error, not a SIGBUS on a store. It ends the run at once, naming the file, as the
// save would end it after the whole exchange: the bytes have nowhere to go.
bool download_buffer::reserve_disk(std::size_t wanted) {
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

void download_buffer::erase(std::size_t offset, std::size_t count) noexcept {
    if (count == 0)
        return; // nothing to move: a frame that is all media is often large
    std::memmove(data_ + offset, data_ + offset + count, size_ - offset - count);
    size_ -= count;
}

void download_buffer::finish() {
    if (file_ < 0) {
        save_file(filename_, bytes(), existing_);
        return;
    }
    // The file's pages already hold the bytes: give back the disk reserved past them, then name it.
    save_unnamed_file(filename_, release_file(), existing_);
}

} // namespace wsd
