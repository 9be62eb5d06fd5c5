#include "download/targets/held_bytes.hpp"

#include "download/failure.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <utility>

namespace wsd {

namespace {

// Below this the room asked for is mapped whole or not at all.
constexpr std::size_t smallest_mapping = 1 << 20;

failure out_of_memory(std::size_t wanted) {
    return failure(failure_kind::other, "out of memory: cannot hold " + std::to_string(wanted) +
                                            " bytes of the download: " + std::strerror(errno));
}

} // namespace

// The room asked for may rest on a server's word: where it cannot be had, less is, and the memory
// grows as bytes actually arrive.
held_bytes::held_bytes(std::size_t capacity, std::size_t start) : base_(start), size_(start) {
    constexpr int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    for (;;) {
        void* mapping = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, flags, -1, 0);
        if (mapping != MAP_FAILED) {
            // No MADV_HUGEPAGE: where huge pages are made on demand, faults that compact memory
            // first made downloads slower and their times erratic, not faster.
            data_ = static_cast<char*>(mapping);
            capacity_ = capacity;
            return;
        }
        if (capacity <= smallest_mapping)
            throw out_of_memory(capacity);
        capacity = std::max(capacity / 2, smallest_mapping);
    }
}

held_bytes::held_bytes(held_bytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)),
      base_(other.base_), size_(other.size_) {}

held_bytes& held_bytes::operator=(held_bytes&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
    base_ = other.base_;
    size_ = other.size_;
    return *this;
}

held_bytes::~held_bytes() {
    if (data_ != nullptr)
        munmap(data_, capacity_);
}

void held_bytes::grow(std::size_t at_least) {
    std::size_t wanted = 0;
    if (__builtin_add_overflow(size_ - base_, at_least, &wanted))
        throw out_of_memory(SIZE_MAX);
    const std::size_t grown = std::max(wanted, capacity_ * 2);
    void* mapping = mremap(data_, capacity_, grown, MREMAP_MAYMOVE);
    if (mapping == MAP_FAILED)
        throw out_of_memory(grown);
    data_ = static_cast<char*>(mapping);
    capacity_ = grown;
}

void held_bytes::erase(std::size_t offset, std::size_t count) noexcept {
    if (count == 0)
        return; // nothing to move: a frame that is all media is often large
    const std::size_t from = std::max(offset, base_);
    std::memmove(data_ + (from - base_), data_ + (offset + count - base_), size_ - offset - count);
    base_ = std::min(base_, offset);
    size_ -= count;
}

void held_bytes::truncate(std::size_t offset) noexcept {
    base_ = std::min(base_, offset);
    size_ = offset;
}

void held_bytes::forget_before(std::size_t offset) noexcept {
    std::memmove(data_, data_ + (offset - base_), size_ - offset);
    base_ = offset;
}

} // namespace wsd
