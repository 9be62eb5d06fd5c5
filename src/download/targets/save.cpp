#include "download/targets/save.hpp"

#include "download/failure.hpp"
#include "download/signals.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace wsd {

namespace {

std::string directory_of(const std::string& filename) {
    const auto slash = filename.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : filename.substr(0, slash);
}

// Closes the descriptor on every path; a temporary name, once given, is removed unless the save
// released it, and before the signals held meanwhile are let through.
struct temporary_file {
    owned_fd fd;
    std::string name;
    std::optional<signals_held> held;
    temporary_file() = default;
    temporary_file(const temporary_file&) = delete;
    temporary_file& operator=(const temporary_file&) = delete;
    ~temporary_file() {
        fd.reset();
        if (!name.empty())
            ::unlink(name.c_str());
    }
};

// An unnamed file in `directory`, open for reading and writing; -1 with errno where it cannot be
// had.
int open_unnamed_in(const std::string& directory, mode_t mode) {
    return off_standard_streams(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
}

// Whether the failure of an O_TMPFILE open says only that the file system offers no unnamed
// files (EISDIR: a kernel that does not know O_TMPFILE).
bool lacks_unnamed_files(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// An unnamed file beside `filename`; -1 where the file system offers none, or no /proc to name
// it through. Any other failure would fail a named file too.
int create_unnamed_beside(const std::string& filename, mode_t mode) {
    // The unnamed file gets its name through /proc/self/fd, which a chroot may lack.
    if (::access("/proc/self/fd", X_OK) != 0)
        return -1;
    const int fd = open_unnamed_in(directory_of(filename), mode);
    if (fd < 0 && !lacks_unnamed_files(errno))
        throw cannot_save(filename, "create");
    return fd;
}

// An unnamed file in the target's directory, so that nothing is left behind should the run end
// during the write; where the file system lacks it, a named one made by mkstemp.
void create_beside(const std::string& filename, temporary_file& file, mode_t mode) {
    file.fd.reset(create_unnamed_beside(filename, mode));
    if (file.fd.get() >= 0)
        return;
    const std::string directory = directory_of(filename);
    // This file has its name from the start: signals wait until it is renamed or removed.
    file.held.emplace();
    std::string name = directory + "/.wsd-XXXXXX";
    file.fd.reset(::mkostemp(name.data(), O_CLOEXEC));
    if (file.fd.get() < 0)
        throw cannot_save(filename, "create");
    file.name = name;
    // mkstemp makes the file private; give it the mode that creating it plainly would.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(file.fd.get(), mode & ~mask) != 0)
        throw cannot_save(filename, "create");
}

// Gives the unnamed file a temporary name beside the target (rename cannot take an unnamed file).
void name_beside(const std::string& filename, temporary_file& file) {
    const std::string fd_path = "/proc/self/fd/" + std::to_string(file.fd.get());
    const std::string stem = directory_of(filename) + "/.wsd-" + std::to_string(::getpid()) + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = stem + std::to_string(attempt);
        if (::linkat(AT_FDCWD, fd_path.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            file.name = name;
            return;
        }
        if (errno != EEXIST)
            break;
    }
    throw cannot_save(filename, "create");
}

// Moves the temporary name to `filename`; with existing_file::keep, only if no one has taken it.
void rename_to(const std::string& filename, temporary_file& file, existing_file existing) {
    rename_file(file.name, filename, existing);
    file.name.clear();
}

// Gives the written file its final name, through a temporary one if it has none yet.
void name_written(const std::string& filename, temporary_file& file, existing_file existing) {
    if (file.name.empty()) {
        file.held.emplace();
        name_beside(filename, file);
    }
    if (!file.fd.close())
        throw cannot_save(filename, "write");
    rename_to(filename, file, existing);
}

// Whether this process may replace the files of others in a sticky directory (CAP_FOWNER).
bool overrides_sticky_directories() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    // Where it cannot be told, the rename is left to tell.
    if (::syscall(SYS_capget, &header, data) != 0)
        return true;
    return (data[CAP_TO_INDEX(CAP_FOWNER)].effective & CAP_TO_MASK(CAP_FOWNER)) != 0;
}

// What the rename onto `filename` would refuse only after the download: a name too long, a
// directory in its place, a file of another user in a sticky directory.
void refuse_what_the_rename_would(const std::string& filename) {
    struct stat status {};
    const std::string directory_name = directory_of(filename);
    if (::lstat(filename.c_str(), &status) != 0) {
        // Too long a directory is left to the directory's check, which names it as creating does.
        if (errno == ENAMETOOLONG && ::access(directory_name.c_str(), F_OK) == 0) {
            errno = ENAMETOOLONG;
            throw cannot_save(filename, "save");
        }
        return;
    }
    if (S_ISDIR(status.st_mode)) {
        errno = EISDIR;
        throw cannot_save(filename, "save");
    }
    struct stat directory {};
    const uid_t user = ::geteuid();
    if (::stat(directory_name.c_str(), &directory) == 0 && (directory.st_mode & S_ISVTX) != 0 &&
        status.st_uid != user && directory.st_uid != user && !overrides_sticky_directories())
        throw failure(failure_kind::save, "cannot save " + filename + ": " + std::strerror(EPERM) +
                                              " (it belongs to another user, in a sticky "
                                              "directory)");
}

// Whether the directory of `filename` can take a new file, as its kind, its mode and its mount
// tell; where not, throws what creating one would have thrown. No file is made to find out.
void check_directory_takes_files(const std::string& filename) {
    const std::string directory = directory_of(filename);
    struct stat status {};
    if (::stat(directory.c_str(), &status) != 0)
        throw cannot_save(filename, "create");
    if (!S_ISDIR(status.st_mode)) {
        errno = ENOTDIR;
        throw cannot_save(filename, "create");
    }
    if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        throw cannot_save(filename, "create");
}

} // namespace

void rename_file(const std::string& from, const std::string& filename, existing_file existing) {
    if (existing == existing_file::replace) {
        if (::rename(from.c_str(), filename.c_str()) != 0)
            throw cannot_save(filename, "save");
        return;
    }
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, filename.c_str(), RENAME_NOREPLACE) == 0)
        return;
    if (errno != EINVAL && errno != ENOSYS)
        throw cannot_save(filename, "save");
    // A file system without RENAME_NOREPLACE: a link, too, fails on a taken name.
    if (::link(from.c_str(), filename.c_str()) != 0)
        throw cannot_save(filename, "save");
    ::unlink(from.c_str());
}

void check_target(const std::string& filename) {
    refuse_what_the_rename_would(filename);
    check_directory_takes_files(filename);
}

owned_fd open_target(const std::string& filename) {
    refuse_what_the_rename_would(filename);
    owned_fd fd(create_unnamed_beside(filename, 0666));
    // Without an unnamed file to show it, the directory is checked instead.
    if (fd.get() < 0)
        check_directory_takes_files(filename);
    return fd;
}

bool name_taken(const std::string& filename) {
    struct stat status {};
    return ::lstat(filename.c_str(), &status) == 0;
}

void save_unnamed_file(const std::string& filename, owned_fd fd, existing_file existing) {
    temporary_file file;
    file.fd = std::move(fd);
    name_written(filename, file, existing);
}

scratch_file open_scratch_file() {
    const char* const directory_set = std::getenv("TMPDIR");
    const std::string directory =
        directory_set != nullptr && *directory_set != '\0' ? directory_set : "/tmp";
    scratch_file file{owned_fd(open_unnamed_in(directory, 0600)),
                      "a temporary file in " + directory};
    if (file.fd.get() < 0 && lacks_unnamed_files(errno)) {
        // Named for a moment only: signals wait until the name is gone.
        const signals_held held;
        std::string name = directory + "/wsd-XXXXXX";
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0)
            ::unlink(name.c_str());
        file.fd.reset(off_standard_streams(fd));
    }
    if (file.fd.get() < 0)
        throw cannot_save(file.name, "create");
    return file;
}

void save_file(const std::string& filename, std::string_view bytes, existing_file existing,
               mode_t mode) {
    temporary_file file;
    create_beside(filename, file, mode);
    write_all(filename, file.fd.get(), bytes);
    name_written(filename, file, existing);
}

} // namespace wsd
