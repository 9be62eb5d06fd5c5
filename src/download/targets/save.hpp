// Saving the downloaded bytes.
#pragma once

#include "download/failure.hpp"
#include "download/file_io.hpp"
#include "download/standard_streams.hpp"

#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

namespace wsd {

// Whether the save may replace what has the target's name by then.
enum class existing_file { replace, keep };

// Replaces `filename` with `bytes` atomically: written beside it, then renamed over it. On any
// failure an existing file stays as it was and nothing is left behind; throws failure. With
// existing_file::keep, a name taken by then fails the save instead. The file gets `mode` less the
// umask, as creating it plainly would give it.
void save_file(const std::string& filename, std::string_view bytes,
               existing_file existing = existing_file::replace, mode_t mode = 0666);

// Gives the file named `from` the name `filename`, replacing what has it as save_file does; with
// existing_file::keep, a name taken fails instead and `from` keeps its name. Throws failure.
void rename_file(const std::string& from, const std::string& filename,
                 existing_file existing = existing_file::replace);

// Whether anything (a file, a directory, a link) has the name.
bool name_taken(const std::string& filename);

// Makes sure, before any byte is fetched, that `filename` can be saved, without making a file:
// throws failure as the save would where its name is too long, a directory stands in its place,
// a file of another user does in a sticky directory, or its directory cannot take a file
// (missing, not a directory, not writable, read-only).
void check_target(const std::string& filename);

// As check_target, and returns an unnamed file beside the target (O_TMPFILE), open for reading and
// writing, for the download to be received into; none where the file system offers none, or no
// /proc to name it through. It never takes the place of a closed standard stream.
owned_fd open_target(const std::string& filename);

// A file for bytes held aside while the run lasts, and what failures of writing it name.
struct scratch_file {
    owned_fd fd;
    std::string name;
};

// An unnamed file in $TMPDIR or else /tmp, open for reading and writing, never a standard
// stream's descriptor: O_TMPFILE, or where the file system lacks it, a file made by mkstemp and
// removed at once. Throws failure.
scratch_file open_scratch_file();

// Names `fd`, an unnamed file from open_target with all its bytes in place, `filename`,
// replacing it as save_file does; closes fd on every path.
void save_unnamed_file(const std::string& filename, owned_fd fd,
                       existing_file existing = existing_file::replace);

} // namespace wsd
