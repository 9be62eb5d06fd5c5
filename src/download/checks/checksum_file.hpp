// --checksum-file: the digests that sha256sum and its kin write, one line per file, each taken
// for the item whose target the line names.
#pragma once

#include "download/download_checks.hpp"

#include <string>
#include <string_view>

namespace wsd {

// The lines of `text`, the file `name` of --checksum-file: "HEX  NAME" and "HEX *NAME" (the
// algorithm told by the length: 32 md5, 40 sha-1, 64 sha-256, 128 sha-512) and
// "ALG (NAME) = HEX" (ALG one of MD5, SHA1, SHA256, SHA512), either with a backslash first
// where NAME is escaped (\\, \n, \r); blank lines and lines starting with # are skipped. Throws
// failure (command_line) naming name:line of the first bad line, among them a name listed
// again with another digest.
listed_digests parse_checksum_file(std::string_view text, const std::string& name);

// The digest `listed` gives the target at `path`, as the command line or list wrote it: the
// line that names that path, else the one that names its file name; nullptr where none does.
const expected_digest* listed_digest(const listed_digests& listed, const std::string& path);

} // namespace wsd
