// The items of one run, as several -m and a list file (-i) name them, checked before anything is
// connected: each becomes the request of one download.
#pragma once

#include "download/console/console.hpp"
#include "download/download_request.hpp"

#include <cstddef>
#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace wsd {

// One item as it is listed; what it leaves empty comes from the command line.
struct listed_item {
    std::string identifier;
    // Where it is listed, for messages: "FILE:LINE", or "-m IDENTIFIER".
    std::string where;
    std::string uri = {};
    std::string origin = {};
    std::optional<std::string> out = {};
    // Each header= line as -H gives it, named by its own place in the list.
    std::vector<header_option> headers = {};
};

// The longest line a list may hold, in bytes: more is no list of items, and is never held whole.
inline constexpr std::size_t list_line_bound = 64 << 10;

// Where a list's identifiers and out= values may put files: inside the output folder (relative,
// no ".." component), or anywhere, as -m may (--trust-list).
enum class list_paths { inside_folder, anywhere };

// One item per line, its identifier as the line's text; blank lines and lines starting with '#'
// are skipped, and so is a UTF-8 byte-order mark at the start; indented "key=value" lines below
// an item set uri, origin, out or header (repeated; @FILE for the lines of a file) for it alone.
// Throws failure (command_line) naming `name` and the line of the first fault: among them a line
// longer than list_line_bound, a control character but tab in an identifier or out= value, and
// with list_paths::inside_folder one that is absolute or holds "..", as header=@FILE's file may
// not.
std::vector<listed_item> read_item_list(std::istream& list, const std::string& name,
                                        list_paths paths);

// --shard K/N: the items at positions K, K + N, K + 2N... of the list, counted from 0.
struct shard {
    int index = 0;
    int count = 1;
};

// "K/N" with 0 <= K < N; throws failure (command_line) otherwise.
shard shard_of(const std::string& text);

// The request of each item: `defaults` (the command line's -u, -g, -o, -H and every other option)
// with what the item sets itself, in list order, then the share of `take`. Throws failure
// (command_line) where an item has no URI or Origin, a header=@FILE's file cannot be read
// (read_header_files), a header line is refused, two items would write the same path (the
// target, its partial file or the partial file's state), several items would go to standard
// output or to one file (-o names no directory), or there is no item at all.
// The same item listed twice is downloaded once: a note on `console` says so.
std::vector<download_request> item_requests(const std::vector<listed_item>& items,
                                            const download_request& defaults, const shard& take,
                                            console& console);

} // namespace wsd
