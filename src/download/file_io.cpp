/*
 * Loops over POSIX reads and writes, which may move fewer bytes than asked, until the buffer is
 * done, retrying a call that a signal interrupted. Other errors are thrown as a failure built from
 * errno. The descriptor's owner throws nothing: its close tells by its result.
 */
#include "download/file_io.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

namespace wsd {

// Returns the failure for the caller to throw. It reads errno, so nothing that may change errno
// should run between the failed call and this one.
failure cannot_save(const std::string& filename, const char* step) {
    return failure(failure_kind::save,
                   "cannot " + std::string(step) + " " + filename + ": " + std::strerror(errno));
}

void write_all(const std::string& filename, int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            throw cannot_save(filename, "write");
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void write_all_at(const std::string& filename, int fd, std::string_view bytes, std::size_t offset) {
    while (!bytes.empty()) {
        const ssize_t written =
            ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR)
            continue;
        // A file that takes no byte more has no room left.
        if (written == 0)
            errno = ENOSPC;
        if (written <= 0)
            throw cannot_save(filename, "write");
        // With 10 bytes left at offset 100, a write of 4 leaves 6 for offset 104.
        bytes.remove_prefix(static_cast<std::size_t>(written));
        offset += static_cast<std::size_t>(written);
    }
}

std::size_t read_at(const std::string& filename, int fd, std::span<char> into, std::size_t offset) {
    std::size_t done = 0;
    while (done < into.size()) {
        const ssize_t got =
            ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw cannot_save(filename, "read");
        // The end of the file is no error here: the short count tells the caller.
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

void read_all_at(const std::string& filename, int fd, std::span<char> into, std::size_t offset) {
    if (read_at(filename, fd, into, offset) < into.size()) {
        errno = EIO; // the bytes to read are not there
        throw cannot_save(filename, "read");
    }
}

void owned_fd::reset(int fd) noexcept {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

bool owned_fd::close() noexcept {
    // release() leaves -1 behind first, so the destructor cannot close the same number again, even
    // when this close fails. With none owned, close(-1) fails and the result is false.
    return ::close(release()) == 0;
}

} // namespace wsd
