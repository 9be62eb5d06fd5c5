/*
 * Reads whole files named by command-line options into memory, bounded in size and in the wait for
 * a pipe's writer. Both public readers go through read_file, whose refusals begin with the option
 * as given; read_secret_file then looks at the mode left in `status` to decide on its warning.
 * read_header_files builds on that reader to put a file's lines where its @FILE item stood, taking
 * the bytes from the caller's map for a path met before.
 */
#include "download/secret_file.hpp"

#include "download/failure.hpp"
#include "download/protocol/handshake_header.hpp"
#include "download/standard_streams.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace wsd {

namespace {

// 16,777,216 bytes; a file of exactly this size is still taken, as both checks below refuse only
// what is larger.
constexpr std::size_t largest = std::size_t{16} << 20;
// How long a pipe's writer may take to give its bytes and end (a FIFO without one ends at once).
constexpr int pipe_wait_ms = 10'000;

// What stands where a regular file was to be, as the refusal names it.
const char* not_regular_kind(mode_t mode) {
    constexpr std::pair<mode_t, const char*> kinds[] = {{S_IFIFO, "a FIFO"},
                                                        {S_IFDIR, "a directory"},
                                                        {S_IFCHR, "a character device"},
                                                        {S_IFBLK, "a block device"},
                                                        {S_IFSOCK, "a socket"}};
    for (const auto& [type, kind] : kinds)
        if ((mode & S_IFMT) == type)
            return kind;
    return "no regular file";
}

// As read_option_file, the file's mode in `status`.
std::string read_file(const std::string& path, const std::string& given, const std::string& what,
                      struct stat& status) {
    const auto refused = [&](const std::string& reason) {
        return failure(failure_kind::command_line, given + ": " + reason);
    };
    // O_NONBLOCK: a FIFO without a writer would hold the open.
    const int fd =
        off_standard_streams(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd < 0)
        throw refused(std::strerror(errno));
    std::string text;
    // Set instead of throwing at once, so that the descriptor is closed before the refusal is
    // thrown; once it is not empty, the loop below ends.
    std::string fault;
    // Asked of the open descriptor, not of the path, so that what is judged is what is read.
    if (::fstat(fd, &status) != 0)
        fault = std::strerror(errno);
    else if (!S_ISREG(status.st_mode) && !S_ISFIFO(status.st_mode))
        fault = std::string(not_regular_kind(status.st_mode)) + ", not a regular file: not read";
    else if (static_cast<std::uintmax_t>(status.st_size) > largest)
        fault = "larger than 16 MiB, which no " + what + " is";
    char piece[1 << 14];
    while (fault.empty()) {
        const ssize_t got = ::read(fd, piece, sizeof piece);
        if (got < 0 && errno == EINTR)
            continue;
        // A pipe (-H @<(command)) whose writer has not ended yet: waited for, within a bound.
        if (got < 0 && errno == EAGAIN) {
            pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
            const int ready = ::poll(&readable, 1, pipe_wait_ms);
            if (ready == 0)
                fault = "a pipe whose writer gave no end within 10 s: not read";
            else if (ready < 0 && errno != EINTR)
                fault = std::strerror(errno);
            // Also reached after a signal or the writer's hang-up: the next read tells bytes from
            // the end. With a fault set, the loop's condition ends it.
            continue;
        }
        // The size is checked again here, before appending, because a pipe's size is not known
        // beforehand and a file may grow after fstat.
        if (got < 0)
            fault = std::strerror(errno);
        else if (got == 0)
            break;
        else if (text.size() + static_cast<std::size_t>(got) > largest)
            fault = "larger than 16 MiB, which no " + what + " is";
        else
            text.append(piece, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (!fault.empty())
        throw refused(fault);
    return text;
}

} // namespace

std::string read_option_file(const std::string& path, const std::string& given,
                             const std::string& what) {
    struct stat status {};
    return read_file(path, given, what, status);
}

std::string read_secret_file(const std::string& path, const std::string& given, console& console) {
    struct stat status {};
    std::string text = read_file(path, given, "file of header lines or cookies", status);
    // Mode 0644 has the bit for others and is warned of as "0644"; 0640 passes without a word.
    if ((status.st_mode & S_IROTH) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        console.note("warning: " + given + ": every user may read this file of secrets (mode " +
                     mode + "); chmod o-r " + path + " keeps them from others");
    }
    return text;
}

void read_header_files(download_request& request, console& console,
                       std::map<std::string, std::string>& read_before) {
    // Built anew so that a file's lines take the place of their item and the order of the command
    // line is kept.
    std::vector<header_option> options;
    for (header_option& option : request.header_options) {
        // A line read from a file is never a file's name itself.
        if (option.secret || option.option == "-A" || !option.text.starts_with('@')) {
            options.push_back(std::move(option));
            continue;
        }
        const std::string path = option.text.substr(1);
        // Option "-H" with text "@h.txt" gives "-H @h.txt"; an option ending in "=", such as
        // "header=", gives "header=@h.txt".
        const std::string given =
            option.option + (option.option.ends_with('=') ? "" : " ") + option.text;
        // The key is the path as written, so two spellings of one file are read separately.
        auto [text, first] = read_before.try_emplace(path);
        if (first)
            text->second = read_secret_file(path, given, console);
        for (header_option& line : header_file_lines(given, text->second)) {
            // Taken before the line is moved from below; "Cookie: a=1" adds "Cookie".
            request.connect.secret_headers.push_back(line.text.substr(0, line.text.find(':')));
            options.push_back(std::move(line));
        }
    }
    request.header_options = std::move(options);
}

} // namespace wsd
