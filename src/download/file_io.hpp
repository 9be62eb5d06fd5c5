// Files as the download reads and writes them: one movable owner of a descriptor, and reads and
// writes that go on until all is done, failing with the file's name.
#pragma once

#include "download/failure.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace wsd {

// Closes the descriptor on every path; -1 is none. Moved, it goes along with its owner.
class owned_fd {
  public:
    owned_fd() = default;
    explicit owned_fd(int fd) noexcept : fd_(fd) {}
    owned_fd(owned_fd&& other) noexcept : fd_(other.release()) {}
    owned_fd& operator=(owned_fd&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ~owned_fd() { reset(); }

    int get() const noexcept { return fd_; }
    // Gives the descriptor up, to whoever closes it now.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the one owned, and owns `fd` instead.
    void reset(int fd = -1) noexcept;
    // Closes it now: false where the close tells of a failed write (errno says which).
    [[nodiscard]] bool close() noexcept;

  private:
    int fd_ = -1;
};

// The failure of one step of saving `filename` ("create", "write", "save"), with errno's reason.
failure cannot_save(const std::string& filename, const char* step);

// Writes all of `bytes` to `fd`; a failure names `filename` as the one that could not be written.
void write_all(const std::string& filename, int fd, std::string_view bytes);
// The same at `offset` in the file, its own position left as it was.
void write_all_at(const std::string& filename, int fd, std::string_view bytes, std::size_t offset);
// Reads from `offset` in `fd` into `into` until it is full or the file ends, and gives how many
// bytes came; a failure names `filename` as the one that could not be read.
std::size_t read_at(const std::string& filename, int fd, std::span<char> into, std::size_t offset);
// The same where the file holds all of them: one that ends first fails too.
void read_all_at(const std::string& filename, int fd, std::span<char> into, std::size_t offset);

} // namespace wsd
