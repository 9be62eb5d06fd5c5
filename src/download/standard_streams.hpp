// Files that the program opens kept clear of the standard streams' numbers.
#pragma once

namespace wsd {

// `fd`, moved above the standard streams where it took the place of a closed one, so that what is
// written to that stream fails instead of landing in the file; -1 (errno set) where it cannot be
// moved, or was -1 already. `fd` is closed either way once moved.
int off_standard_streams(int fd);

} // namespace wsd
