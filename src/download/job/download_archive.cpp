#include "download/job/download_archive.hpp"

#include "download/failure.hpp"
#include "download/net/uri.hpp"
#include "download/targets/save.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace wsd {

namespace {

// The archive is read this much at a time, whatever its size.
constexpr std::size_t piece_size = 1 << 16;

// What stands at a path that is no regular file, as a diagnostic names it.
std::string kind_of_file(mode_t mode) {
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISSOCK(mode))
        return "a socket";
    return "no regular file";
}

failure not_regular(const std::string& path, mode_t mode, failure_kind kind) {
    return failure(kind, "--download-archive " + path + ": " + kind_of_file(mode) +
                             " is no archive: give a regular file");
}

// The archive opened with `flags`, links followed, and `status` its own; -1 where there is none
// and `flags` make none. Only a regular file is opened: what else stands there is refused on
// sight, and what took its place since is opened without waiting (a FIFO would wait for a writer)
// and refused before a byte goes through it.
int open_archive(const std::string& path, int flags, struct stat& status) {
    if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
        throw not_regular(path, status.st_mode, failure_kind::save);
    const char* step = (flags & O_CREAT) != 0 ? "open" : "read";
    const int fd =
        off_standard_streams(::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    if (fd < 0 && errno == ENOENT && (flags & O_CREAT) == 0)
        return -1;
    if (fd < 0)
        throw cannot_save(path, step);
    const bool seen = ::fstat(fd, &status) == 0;
    if (seen && S_ISREG(status.st_mode))
        return fd;
    const int error = errno;
    ::close(fd);
    if (seen)
        throw not_regular(path, status.st_mode, failure_kind::save);
    errno = error;
    throw cannot_save(path, step);
}

// Where the file's last whole line ends: a line torn by a crash is looked at from the end back
// to its start, and no further.
std::size_t end_of_whole_lines(const std::string& path, int fd, std::size_t size) {
    std::string piece(piece_size, '\0');
    for (std::size_t end = size; end > 0;) {
        const std::size_t from = end > piece_size ? end - piece_size : 0;
        read_all_at(path, fd, std::span(piece.data(), end - from), from);
        if (const void* found = ::memrchr(piece.data(), '\n', end - from))
            return from + static_cast<std::size_t>(static_cast<const char*>(found) - piece.data()) +
                   1;
        end = from;
    }
    return 0;
}

} // namespace

std::string archive_key(const std::string& uri, const std::string& identifier) {
    return net::uri_without_userinfo(uri) + " " + identifier;
}

download_archive::download_archive(std::string path, const std::vector<std::string>& keys)
    : path_(std::move(path)), wanted_(keys.begin(), keys.end()) {
    for (const std::string& key : wanted_)
        longest_wanted_ = std::max(longest_wanted_, key.size());
    // Looked at, not opened: a device is never touched, a FIFO never waited on.
    struct stat status {};
    if (::stat(path_.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
        throw not_regular(path_, status.st_mode, failure_kind::command_line);
    catch_up();
}

void download_archive::want(const std::string& key) {
    const std::lock_guard lock(mutex_);
    if (!wanted_.insert(key).second)
        return;
    longest_wanted_ = std::max(longest_wanted_, key.size());
    read_to_ = 0;
    catch_up();
}

bool download_archive::holds(const std::string& key) {
    const std::lock_guard lock(mutex_);
    catch_up();
    return held_.contains(key);
}

void download_archive::catch_up() {
    struct stat status {};
    const owned_fd file{open_archive(path_, O_RDONLY, status)};
    if (file.get() < 0)
        return;
    // Another file by now, or one made shorter than was read: read from its start.
    if (status.st_dev != device_ || status.st_ino != inode_ || status.st_size < read_to_) {
        device_ = status.st_dev;
        inode_ = status.st_ino;
        read_to_ = 0;
    }
    std::string piece(piece_size, '\0');
    // The line read so far, unless it is too long to be a key of the run.
    std::string line;
    bool too_long = false;
    for (std::size_t offset = static_cast<std::size_t>(read_to_);;) {
        const std::size_t got = read_at(path_, file.get(), piece, offset);
        for (std::size_t at = 0; at < got;) {
            const void* found = std::memchr(piece.data() + at, '\n', got - at);
            const std::size_t end =
                found ? static_cast<std::size_t>(static_cast<const char*>(found) - piece.data())
                      : got;
            // A key may be followed by the CR of a CR LF.
            too_long = too_long || line.size() + (end - at) > longest_wanted_ + 1;
            if (too_long)
                line.clear();
            else
                line.append(piece, at, end - at);
            if (!found)
                break;
            if (line.ends_with('\r'))
                line.pop_back();
            if (!too_long && wanted_.contains(line))
                held_.insert(line);
            line.clear();
            too_long = false;
            at = end + 1;
            read_to_ = static_cast<off_t>(offset + at);
        }
        offset += got;
        if (got < piece.size())
            return;
    }
}

void download_archive::add(const std::string& key) {
    const std::lock_guard lock(mutex_);
    struct stat status {};
    const owned_fd file{open_archive(path_, O_RDWR | O_CREAT, status)};
    // Runs appending at the same time take turns.
    while (::flock(file.get(), LOCK_EX) != 0)
        if (errno != EINTR)
            throw cannot_save(path_, "lock");
    // Its size once no other run appends.
    if (::fstat(file.get(), &status) != 0)
        throw cannot_save(path_, "read");
    const auto size = static_cast<std::size_t>(status.st_size);
    // A line torn by a crash would join the key's line: it goes.
    const std::size_t whole = end_of_whole_lines(path_, file.get(), size);
    if (whole != size && ::ftruncate(file.get(), static_cast<off_t>(whole)) != 0)
        throw cannot_save(path_, "write");
    write_all_at(path_, file.get(), key + "\n", whole);
    if (::fsync(file.get()) != 0)
        throw cannot_save(path_, "write");
    held_.insert(key);
}

} // namespace wsd
