/*
 * Looks up and appends keys in a text file, keeping nothing in memory between calls but the path.
 * Each lookup and each append opens the file anew and reads it from the start, so lines that other
 * runs added in the meantime count. An append holds an exclusive lock from before its read until
 * the descriptor closes; a lookup takes none.
 */
#include "download/download_archive.hpp"

#include "download/failure.hpp"
#include "download/net/uri.hpp"
#include "download/save.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace wsd {

namespace {

// The whole file from its start.
std::string contents(const std::string& path, int fd) {
    std::string text;
    char piece[1 << 16];
    for (;;) {
        const std::size_t got = read_at(path, fd, piece, text.size());
        text.append(piece, got);
        // A short piece is taken as the end of the file. One of exactly 65536 bytes needs a second
        // read, which gets 0.
        if (got < sizeof piece)
            return text;
    }
}

} // namespace

std::string archive_key(const std::string& uri, const std::string& identifier) {
    return net::uri_without_userinfo(uri) + " " + identifier;
}

download_archive::download_archive(std::string path) : path_(std::move(path)) {}

bool download_archive::holds(const std::string& key) const {
    // Closing it ends the lock too.
    const owned_fd file{::open(path_.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0 && errno == ENOENT)
        return false;
    if (file.fd < 0)
        throw cannot_save(path_, "read");
    const std::string text = contents(path_, file.fd);
    const std::string line = key + "\n";
    // A match counts only where a line starts: "b c" is not found in "ab c\n". Skipping the whole
    // match loses nothing, since its line break is its last character.
    for (std::size_t at = 0; (at = text.find(line, at)) != std::string::npos; at += line.size())
        if (at == 0 || text[at - 1] == '\n')
            return true;
    return false;
}

void download_archive::add(const std::string& key) const {
    const owned_fd file{::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)};
    if (file.fd < 0)
        throw cannot_save(path_, "open");
    // Runs appending at the same time take turns.
    while (::flock(file.fd, LOCK_EX) != 0)
        if (errno != EINTR)
            throw cannot_save(path_, "lock");
    // Read only under the lock: the write below goes to an offset taken from this text, and a line
    // appended in between would be overwritten.
    const std::string text = contents(path_, file.fd);
    // A line torn by a crash would join the key's line: it goes.
    const std::size_t whole = text.empty() || text.back() == '\n'     ? text.size()
                              : text.rfind('\n') == std::string::npos ? 0
                                                                      : text.rfind('\n') + 1;
    // With "k1\nk2" in the file, `whole` is 3: "k2" is cut off and the new key starts at offset 3.
    if (whole != text.size() && ::ftruncate(file.fd, static_cast<off_t>(whole)) != 0)
        throw cannot_save(path_, "write");
    write_all_at(path_, file.fd, key + "\n", whole);
    if (::fsync(file.fd) != 0)
        throw cannot_save(path_, "write");
}

} // namespace wsd
