// The bytes a sink holds in memory before it writes them: the last positions of what it
// has received, appended to, a frame's header cut out, the answer in flight dropped. Where they
// are written, and when, is the owner's: it takes them when there is no room for more.
#pragma once

#include "download/answer_sink.hpp"

#include <cstddef>
#include <span>
#include <string_view>

namespace wsd {

class held_bytes {
  public:
    // Nothing held and no memory: to be assigned.
    held_bytes() = default;
    // Room for `capacity` bytes, the first to come at position `start`; where address space is
    // limited (ulimit -v), less, down to a mebibyte. Throws failure where none can be had.
    held_bytes(std::size_t capacity, std::size_t start);
    held_bytes(held_bytes&& other) noexcept;
    held_bytes& operator=(held_bytes&& other) noexcept;
    ~held_bytes();

    // Every position received, and the bytes from `offset` on, which must be held.
    std::size_t size() const noexcept { return size_; }
    std::string_view bytes_from(std::size_t offset) const noexcept {
        return {data_ + (offset - base_), size_ - offset};
    }
    // The bytes in memory, the positions [held_from(), size()).
    std::string_view held() const noexcept { return {data_, size_ - base_}; }
    std::size_t held_from() const noexcept { return base_; }

    // Whether `at_least` more bytes fit without growing: where not, the owner may write the held
    // ones first and forget them.
    bool fits(std::size_t at_least) const noexcept {
        return capacity_ - (size_ - base_) >= at_least;
    }
    // Writable room of at least `at_least` bytes after the end, grown where needed; bytes written
    // there join with commit(). Throws failure.
    std::span<char> spare(std::size_t at_least) {
        if (!fits(at_least))
            grow(at_least);
        return {data_ + (size_ - base_), capacity_ - (size_ - base_)};
    }
    void commit(std::size_t count) noexcept { size_ += count; }
    // Removes `count` bytes starting at `offset`, moving what follows forward; the cut ends among
    // the bytes held. One that starts before them drops the written ones from there on: they are
    // written over.
    void erase(std::size_t offset, std::size_t count) noexcept;
    // Drops every position from `offset` on; below the bytes held, the written ones from there on
    // are written over as they come again.
    void truncate(std::size_t offset) noexcept;
    // The positions before `offset` are written: memory keeps only those after.
    void forget_before(std::size_t offset) noexcept;

  private:
    void grow(std::size_t at_least);

    // An anonymous mapping: memory is taken only once written, and mremap grows it without
    // copying the bytes.
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t base_ = 0;
    std::size_t size_ = 0;
};

// A sink that holds its bytes in memory as they come and writes them where it chooses, when the
// next ones do not fit and when it is asked to.
class held_sink : public answer_sink {
  public:
    // Room for `capacity` bytes, after the `start` bytes written already. Throws failure.
    held_sink(std::size_t capacity, std::size_t start) : held_(capacity, start) {}

    std::size_t size() const noexcept final { return held_.size(); }
    std::string_view bytes_from(std::size_t offset) const noexcept final {
        return held_.bytes_from(offset);
    }
    std::span<char> spare(std::size_t at_least) final {
        if (!held_.fits(at_least))
            write_out();
        return held_.spare(at_least);
    }
    void commit(std::size_t count) noexcept final { held_.commit(count); }
    void erase(std::size_t offset, std::size_t count) noexcept final { held_.erase(offset, count); }
    void truncate(std::size_t offset) noexcept override { held_.truncate(offset); }

  protected:
    // Writes the bytes in memory, then forgets them. Throws failure.
    virtual void write_out() = 0;

    held_bytes held_;
};

} // namespace wsd
