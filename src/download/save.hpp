// Saving the downloaded bytes.
#pragma once

#include "download/failure.hpp"

#include <string>
#include <string_view>

namespace wsd {

// The failure of one step of saving `filename` ("create", "write", "save"), with errno's reason.
failure cannot_save(const std::string& filename, const char* step);

// Replaces `filename` with `bytes` atomically: written beside it, then renamed over it. On any
// failure an existing file stays as it was and nothing is left behind; throws failure.
void save_file(const std::string& filename, std::string_view bytes);

// An unnamed file beside `filename` (O_TMPFILE), open for reading and writing, for the download to
// be received into; -1 where the file system offers none, or no /proc to name it through. Throws
// failure where the directory cannot take a file at all (missing, not a directory, not writable,
// read-only).
int create_unnamed_beside(const std::string& filename);

// Names `fd`, an unnamed file from create_unnamed_beside with all its bytes in place, `filename`,
// replacing it as save_file does; closes fd on every path.
void save_unnamed_file(const std::string& filename, int fd);

} // namespace wsd
