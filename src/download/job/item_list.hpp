// The items of one run, as several -m and a list file (-i) name them, checked before anything is
// connected: each becomes the request of one download.
#pragma once

#include "download/console/console.hpp"
#include "download/download_request.hpp"

#include <cstddef>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace wsd {

// One item as it is listed; what it leaves empty comes from the command line.
struct listed_item {
    std::string identifier;
    // Where it is listed, for messages: "FILE:LINE", or "-m IDENTIFIER".
    std::string where;
    std::string uri = {};
    // The uri= lines after the first: the item's further sources.
    std::vector<std::string> mirrors = {};
    std::string origin = {};
    std::optional<std::string> out = {};
    // Each header= line as -H gives it, named by its own place in the list.
    std::vector<header_option> headers = {};
    // checksum=, which wins over --checksum-file.
    std::optional<expected_digest> checksum = {};
};

// The longest line a list may hold, in bytes: more is no list of items, and is never held whole.
inline constexpr std::size_t list_line_bound = 64 << 10;

// Where a list's identifiers and out= values may put files: inside the output folder (relative,
// no ".." component), or anywhere, as -m may (--trust-list).
enum class list_paths { inside_folder, anywhere };

// One item per line, its identifier as the line's text; blank lines and lines starting with '#'
// are skipped, and so is a UTF-8 byte-order mark at the start; indented "key=value" lines below
// an item set uri (repeated: further sources), origin, out, header (repeated; @FILE for the
// lines of a file) or checksum (as --checksum) for it alone.
// Throws failure (command_line) naming `name` and the line of the first fault: among them a line
// longer than list_line_bound, a control character but tab in an identifier or out= value, and
// with list_paths::inside_folder one that is absolute or holds "..", as header=@FILE's file may
// not.
std::vector<listed_item> read_item_list(std::istream& list, const std::string& name,
                                        list_paths paths);

// An item of a list read a line at a time, and the diagnostic of its first bad line: empty where
// it has none.
struct parsed_item {
    listed_item listed;
    std::string fault = {};
};

// The lines of a list, each checked as it comes, as read_item_list takes them: for a list that
// arrives while the run goes, where a bad line refuses its own item only.
class item_list_parser {
  public:
    item_list_parser(std::string name, list_paths paths);

    // The next line, without its line feed; `too_long` where it went on past list_line_bound and
    // `line` is its start. Gives the line's diagnostic, empty where it is fine: a bad line
    // refuses the item it belongs to (a new one where it is no indented line below an item).
    std::string take(std::string line, bool too_long = false);
    // The list has ended: its last item is complete.
    void end();
    // Whether an item's lines may go on: the next line may still belong to it.
    bool holds_item() const { return current_.has_value(); }
    // The items whose lines are complete, in list order, each given once: an item is complete
    // once the next one's line comes, or the list ends.
    std::vector<parsed_item> complete();

  private:
    void start(const std::string& identifier, const std::string& where);

    std::string name_;
    list_paths paths_;
    int number_ = 0;
    std::optional<parsed_item> current_;
    std::vector<parsed_item> complete_;
};

// The lines that list `item` again with its own keys, for a run that reads them back; the first
// line an identifier, the keys indented below it.
std::string list_lines(const listed_item& item);

// Why `identifier` (of -m) cannot be listed so that a list reads it back: a control character
// but tab, or a blank or # at its start; empty where it can.
std::string unlistable(const std::string& identifier);

// The digest of --checksum-file for the target of `request`, where the item has none of its own
// (checksum= or --checksum); a note on `console` tells of a target the file does not list.
void take_listed_digest(download_request& request, console& console);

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
// Refuses what a single item may do but not one of `count` (more than one): one --checksum, -o
// naming a file that is no directory. Throws failure (command_line).
void check_several(const download_request& defaults, std::size_t count);

// The checks of item_requests for each item against the command line and the items listed before
// it, one at a time in list order.
class item_checks {
  public:
    item_checks(download_request defaults, console& console);

    // The request of `item`, one of `count` items known by then; nullopt for the same item listed
    // before (a note on the console says so). Throws failure (command_line) as item_requests does;
    // an item refused takes no path from those after it.
    std::optional<download_request> check(const listed_item& item, std::size_t count);

  private:
    download_request defaults_;
    console& console_;
    // What each path is written by (identifier and where listed) and as which of its files.
    std::map<std::string, std::tuple<std::string, std::string, std::size_t>> writers_;
    std::map<std::tuple<std::string, std::string, std::string>, std::string> listed_;
    // The header files of header=@FILE read so far, by path: each read and warned of once.
    std::map<std::string, std::string> header_files_;
};

// An item to run: its request, the item as listed, and the diagnostic that refused it where a
// list read as it comes had a bad line for it (empty otherwise).
struct checked_item {
    download_request request;
    listed_item listed;
    std::string refused = {};
};

// As item_requests, each request beside its item as listed.
std::vector<checked_item> checked_items(const std::vector<listed_item>& items,
                                        const download_request& defaults, const shard& take,
                                        console& console);

std::vector<download_request> item_requests(const std::vector<listed_item>& items,
                                            const download_request& defaults, const shard& take,
                                            console& console);

} // namespace wsd
