// -K, --config: options kept in a file, one a line, read only where the command line names it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wsd {

// One option of a config file as written: its name ("--timeout", "-x" or "timeout"), its value
// where it has one (empty after a bare "="), and the line it is on.
struct config_option {
    std::string name;
    std::optional<std::string> value;
    std::size_t line;
};

// The options of a config file's text, one a line: "--long value", "--long=value",
// "long = value", "long value", "-x value", "-x4" or a name alone. Blank lines and lines whose
// first character past any blanks is # are skipped; a CR before the line feed is dropped. A value
// runs to the end of the line, its last blanks dropped, unless it is double-quoted: then \" \\ \n
// \t and \r stand for a quote, a backslash, a line feed, a tab and a CR, a backslash before any
// other character for that character. Throws failure (the command line) naming `where` and the
// line: an open quote, text after the closing one.
std::vector<config_option> config_options(std::string_view text, const std::string& where);

struct config_text {
    std::string text;
    // Others than the owner and the group may read it.
    bool readable_by_all = false;
};

// The whole text of the config file at `path`, "-" for standard input. A FIFO, a device, a
// directory or a socket is refused (never waited on) unless it is the standard input itself, as
// /dev/stdin is. Throws failure (the command line): a file that cannot be read, is no regular file
// or is longer than 1 MiB.
config_text read_config_file(const std::string& path);

} // namespace wsd
