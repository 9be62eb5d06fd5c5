#include "download/download_buffer.hpp"

#include "download/failure.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/mman.h>

namespace wsd {

namespace {

// An honest announcement is reserved whole; beyond this the buffer grows as bytes arrive.
constexpr std::size_t reservation_bound = std::size_t{4} << 30;
// Room kept past the announced size for the head of the frames that follow the last segment.
constexpr std::size_t reservation_slack = 64 << 10;
constexpr std::size_t smallest_reservation = 1 << 20;

failure out_of_memory(std::size_t wanted) {
    return failure(failure_kind::other, "out of memory: cannot hold " + std::to_string(wanted) +
                                            " bytes of the download: " + std::strerror(errno));
}

} // namespace

// The buffer is an anonymous mapping: pages cost memory only once written, and growing it with
// mremap moves page table entries instead of copying the bytes.
download_buffer::download_buffer(std::int64_t announced_size) {
    const std::size_t announced =
        announced_size > 0 ? static_cast<std::size_t>(announced_size) : std::size_t{0};
    capacity_ =
        std::max(std::min(announced, reservation_bound) + reservation_slack, smallest_reservation);
    // Where address space is limited (ulimit -v), reserve less: the announcement may be a lie,
    // and the buffer grows as bytes actually arrive.
    void* mapping = MAP_FAILED;
    for (;;) {
        mapping = mmap(nullptr, capacity_, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mapping != MAP_FAILED || capacity_ <= smallest_reservation)
            break;
        capacity_ = std::max(capacity_ / 2, smallest_reservation);
    }
    if (mapping == MAP_FAILED)
        throw out_of_memory(capacity_);
    // No MADV_HUGEPAGE: where huge pages are made on demand, faults that compact memory first
    // made downloads slower and their times erratic, not faster.
    data_ = static_cast<char*>(mapping);
}

download_buffer::~download_buffer() {
    munmap(data_, capacity_);
}

std::span<char> download_buffer::spare(std::size_t at_least) {
    if (capacity_ - size_ < at_least) {
        std::size_t wanted = 0;
        if (__builtin_add_overflow(size_, at_least, &wanted))
            throw out_of_memory(SIZE_MAX);
        const std::size_t grown = std::max(wanted, capacity_ * 2);
        void* mapping = mremap(data_, capacity_, grown, MREMAP_MAYMOVE);
        if (mapping == MAP_FAILED)
            throw out_of_memory(grown);
        data_ = static_cast<char*>(mapping);
        capacity_ = grown;
    }
    return {data_ + size_, capacity_ - size_};
}

void download_buffer::erase(std::size_t offset, std::size_t count) noexcept {
    if (count == 0)
        return; // nothing to move: a frame that is all media is often large
    std::memmove(data_ + offset, data_ + offset + count, size_ - offset - count);
    size_ -= count;
}

} // namespace wsd
