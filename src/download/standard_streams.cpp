/*
 * Duplicates a descriptor numbered 0 to 2 onto 3 or above, then closes the original.
 */
#include "download/standard_streams.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace wsd {

int off_standard_streams(int fd) {
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    // close may overwrite errno, which has to tell why fcntl failed.
    const int error = errno;
    ::close(fd);
    errno = error;
    return moved;
}

} // namespace wsd
