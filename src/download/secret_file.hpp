// Files that hold secrets kept off the command line: the header lines of -H @FILE and
// header=@FILE, the cookies of --cookie-file. None of them may hold the run up, and a file that
// every user may read is said to be one.
#pragma once

#include "download/console/console.hpp"
#include "download/download_request.hpp"

#include <map>
#include <string>

namespace wsd {

// The bytes of the regular file at `path`, given as `given` ("-H @FILE", "--cookie-file FILE").
// A pipe or FIFO (-H @<(command)) is read to its end, its writer waited for 10 s at most; what is
// neither a regular file nor a pipe (a directory, a device) is opened without waiting and refused
// unread, as is a file that cannot be read or holds more than 16 MiB: throws failure
// (command_line) naming `given`. A file that every user may read is read, with a warning.
std::string read_secret_file(const std::string& path, const std::string& given, console& console);
// The same for a file of no secrets (--checksum-file), no warning given; `what` names what no
// file of more than 16 MiB is ("checksum file").
std::string read_option_file(const std::string& path, const std::string& given,
                             const std::string& what);

// Each -H @FILE and header=@FILE of the request replaced by the header lines of its file, whose
// names join those that -v and --trace redact. `read_before` keeps each file's bytes by path, so
// that a file named by many items is read and warned of once.
void read_header_files(download_request& request, console& console,
                       std::map<std::string, std::string>& read_before);

} // namespace wsd
