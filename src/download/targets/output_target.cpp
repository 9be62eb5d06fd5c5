#include "download/targets/output_target.hpp"

#include "download/failure.hpp"
#include "download/targets/download_buffer.hpp"
#include "download/targets/partial_file.hpp"
#include "download/targets/save.hpp"
#include "download/targets/standard_output.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace wsd {

namespace {

bool is_directory(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// What stands at `path`, links followed: a device, a FIFO or a socket is written into as a stream,
// never replaced.
bool is_stream(const struct stat& status) {
    return !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode);
}

// Whether `path` names the very stream that standard output is, as /dev/stdout and /dev/fd/1 do.
bool is_standard_output(const std::string& path) {
    struct stat named {};
    struct stat output {};
    return ::stat(path.c_str(), &named) == 0 && is_stream(named) &&
           ::fstat(STDOUT_FILENO, &output) == 0 && named.st_dev == output.st_dev &&
           named.st_ino == output.st_ino;
}

// The file that `path` names through symbolic links, when that is a regular file: it is replaced
// in its own directory, and the links stay. Otherwise `path` itself.
std::string through_links(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return path;
    std::filesystem::path named = path;
    std::error_code error;
    // stat() found the end of the chain, so it ends within the kernel's own bound on links.
    while (std::filesystem::is_symlink(named, error)) {
        const std::filesystem::path target = std::filesystem::read_symlink(named, error);
        if (error)
            return path;
        named = target.is_absolute() ? target : named.parent_path() / target;
    }
    return named.string();
}

// A stream target open for writing: a FIFO waits here for its reader, a socket is connected to.
owned_fd open_stream(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) {
            errno = ENAMETOOLONG;
            throw cannot_save(path, "open");
        }
        path.copy(address.sun_path, path.size());
        owned_fd socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        if (socket.get() < 0 || ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address),
                                          sizeof address) != 0) {
            const int reason = errno;
            socket.reset();
            errno = reason;
            throw cannot_save(path, "open");
        }
        return socket;
    }
    owned_fd stream{::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC)};
    if (stream.get() < 0)
        throw cannot_save(path, "open");
    return stream;
}

} // namespace

bool is_stream(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && is_stream(status);
}

output_choice output_choice_of(const std::string& option) {
    if (option.empty())
        return {};
    if (option == "-")
        return {.where = output_choice::kind::standard_output, .path = ""};
    if (option.ends_with('/'))
        return {.where = output_choice::kind::directory, .path = option};
    // The report then goes to standard error, as with "-".
    if (is_standard_output(option))
        return {.where = output_choice::kind::standard_output, .path = ""};
    return {.where = output_choice::kind::file, .path = option};
}

std::string target_path(const output_choice& output, const std::string& first_message) {
    const std::string path = written_target_path(output, first_message);
    return output.is_standard_output() ? path : through_links(path);
}

std::string written_target_path(const output_choice& output, const std::string& first_message) {
    std::string file = first_message + ".mp4";
    switch (output.where) {
    case output_choice::kind::named_after_item:
        return file;
    case output_choice::kind::standard_output:
        return "-";
    case output_choice::kind::directory:
        return output.path + file;
    case output_choice::kind::file:
        break;
    }
    return is_directory(output.path) ? output.path + "/" + file : output.path;
}

void make_directories_for(const std::string& path) {
    const std::filesystem::path directory = std::filesystem::path(path).parent_path();
    std::error_code error;
    if (!directory.empty())
        std::filesystem::create_directories(directory, error);
    if (error)
        throw failure(failure_kind::save, "cannot create the directory " + directory.string() +
                                              " of " + path + ": " + error.message());
}

std::unique_ptr<target> make_target(const download_request& request, const std::string& path,
                                    item_report& report) {
    if (request.output.is_standard_output() && request.resume)
        throw failure(failure_kind::command_line,
                      "-c cannot continue a download written to standard output");
    if (request.output.is_standard_output())
        return std::make_unique<stream_target>();
    if (is_stream(path)) {
        if (request.resume)
            throw failure(failure_kind::command_line,
                          "-c cannot continue a download written into " + path +
                              ", which is no regular file");
        return std::make_unique<stream_target>(open_stream(path), path);
    }
    const existing_file existing =
        request.no_clobber ? existing_file::keep : existing_file::replace;
    // A -c run receives into a partial file that a later run can continue.
    if (request.resume)
        return std::make_unique<partial_file>(path, request.connect.uri, request.connect.mirrors,
                                              request.first_message, report, existing,
                                              request.connect.stop);
    return std::make_unique<download_buffer>(path, existing);
}

} // namespace wsd
