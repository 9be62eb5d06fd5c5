/*
 * Turns a list's text and the command line's settings into the download requests of one run.
 * Reading the list builds items in order, an indented line changing the latest one; building the
 * requests then lays each item over its own copy of the defaults, checks it against those before
 * it, and at the end keeps one shard's share. Each item carries the place it was listed, so that
 * checks made long after reading can still name it. A fault is thrown at once, so a caller gets a
 * whole result or none.
 */
#include "download/item_list.hpp"

#include "download/failure.hpp"
#include "download/handshake_header.hpp"
#include "download/output_target.hpp"

#include <charconv>
#include <filesystem>
#include <map>
#include <tuple>

namespace wsd {

namespace {

failure list_fault(const std::string& where, const std::string& what) {
    return failure(failure_kind::command_line, where + ": " + what);
}

// Sets the key of an indented line on the item above it.
void set_option(listed_item& item, const std::string& line, const std::string& where) {
    const auto equals = line.find('=');
    if (equals == std::string::npos || equals == 0)
        throw list_fault(where, "\"" + line + "\" is no key=value line");
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    // item_requests takes an empty uri or origin as not set, so an empty value let through here
    // would silently fall back to the default.
    if (value.empty())
        throw list_fault(where, key + "= has no value");
    // A repeated uri, origin or out replaces the one before it, while header lines add up.
    if (key == "uri")
        item.uri = value;
    else if (key == "origin")
        item.origin = value;
    else if (key == "out")
        item.out = value;
    else if (key == "header")
        item.headers.push_back({where + ": header=", value});
    else
        throw list_fault(where, "unknown key \"" + key + "\" (uri, origin, out or header)");
}

// The whole text has to be the number: from_chars stops at the first character it cannot use, so
// "4x" ends early and gives nothing, as does a value too large for int. A minus sign is accepted,
// which leaves the range to the caller.
std::optional<int> whole_number(std::string_view text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// Where the item's bytes go, as one name for every way of writing it.
std::string compared_path(const download_request& request) {
    const std::string path = target_path(request.output, request.first_message);
    // Normalising works on the text alone, so the file need not exist: "a/../x" and "x" compare
    // equal, but two names joined by a symbolic link do not.
    return std::filesystem::absolute(path).lexically_normal().string();
}

} // namespace

std::vector<listed_item> read_item_list(std::istream& list, const std::string& name) {
    std::vector<listed_item> items;
    std::string line;
    for (int number = 1; std::getline(list, line); ++number) {
        // A list written on Windows ends its lines with CR LF.
        if (line.ends_with('\r'))
            line.pop_back();
        // Skipped lines are counted too, so the number matches what an editor shows.
        const std::string where = name + ":" + std::to_string(number);
        const auto text_start = line.find_first_not_of(" \t");
        if (text_start == std::string::npos || line[text_start] == '#')
            continue;
        if (text_start == 0) {
            items.push_back({line, where});
            continue;
        }
        if (items.empty())
            throw list_fault(where, "an indented line comes before any item");
        set_option(items.back(), line.substr(text_start), where);
    }
    // getline ends the loop at the end of the input and on a read error alike; without this check
    // a list cut short would pass as complete.
    if (list.bad())
        throw failure(failure_kind::command_line, "cannot read " + name);
    return items;
}

shard shard_of(const std::string& text) {
    // "1/4" gives index 1 and count 4. In "1/2/3" the count's text is "2/3", which whole_number
    // refuses.
    const auto slash = text.find('/');
    const std::optional<int> index =
        slash == std::string::npos ? std::nullopt : whole_number(text.substr(0, slash));
    const std::optional<int> count =
        slash == std::string::npos ? std::nullopt : whole_number(text.substr(slash + 1));
    // A count of at least 1 is also what item_requests relies on when it divides by it.
    if (!index || !count || *count < 1 || *index < 0 || *index >= *count)
        throw bad_setting("--shard", text, "give K/N with N at least 1 and K from 0 to N-1");
    return {*index, *count};
}

std::vector<download_request> item_requests(const std::vector<listed_item>& items,
                                            const download_request& defaults, const shard& take,
                                            console& console) {
    if (items.empty())
        throw failure(failure_kind::command_line, "the list holds no item");
    if (items.size() > 1) {
        const output_choice& given = defaults.output;
        // With an error code is_directory does not throw; a path that does not exist counts as no
        // directory and is refused.
        std::error_code error;
        // One digest cannot be that of several items.
        if (defaults.checks.checksum)
            throw bad_setting("--checksum", defaults.checks.checksum->algorithm + "=...",
                              "it is the digest of one item, not of " +
                                  std::to_string(items.size()));
        if (given.where == output_choice::kind::file &&
            !std::filesystem::is_directory(given.path, error))
            throw bad_setting("-o", given.path,
                              "with " + std::to_string(items.size()) +
                                  " items, -o names a directory (or ends in /)");
    }
    struct kept {
        download_request request;
        std::string where;
        std::size_t position;
    };
    std::vector<kept> requests;
    // What each path is written by, and each item listed before.
    std::map<std::string, const kept*> writers;
    std::map<std::tuple<std::string, std::string, std::string>, std::string> listed;
    // writers keeps pointers into this vector, so it must not reallocate. At most one request is
    // added per item, which this capacity covers.
    requests.reserve(items.size());
    for (std::size_t position = 0; position < items.size(); ++position) {
        const listed_item& item = items[position];
        download_request request = defaults;
        request.first_message = item.identifier;
        if (!item.uri.empty())
            request.connect.uri = item.uri;
        if (!item.origin.empty())
            request.connect.origin = item.origin;
        if (item.out)
            request.output = output_choice_of(*item.out);
        // The item's header lines follow those of the command line rather than replace them.
        request.header_options.insert(request.header_options.end(), item.headers.begin(),
                                      item.headers.end());
        if (request.connect.uri.empty())
            throw list_fault(item.where, item.identifier + " has no URI: give -u or uri=");
        if (request.connect.origin.empty())
            throw list_fault(item.where, item.identifier + " has no Origin: give -g or origin=");
        // Refused lines are told now, not when the item's turn comes.
        (void)with_header_options(request.connect.headers, request.header_options);
        // This counts listed items before repeats are dropped, so even one item listed twice is
        // refused here.
        if (request.output.is_standard_output() && items.size() > 1)
            throw list_fault(item.where, "-o - (standard output) takes one item only, not " +
                                             std::to_string(items.size()));
        const std::string path = compared_path(request);
        // Origin and headers are not part of the key: an entry that differs in these alone counts
        // as a repeat, and the first one's settings stay.
        const auto key = std::make_tuple(request.connect.uri, item.identifier, path);
        if (const auto before = listed.find(key); before != listed.end()) {
            console.note(item.identifier + " is listed twice (" + before->second + " and " +
                         item.where + "): downloaded once");
            continue;
        }
        listed.emplace(key, item.where);
        requests.push_back({std::move(request), item.where, position});
        // emplace leaves an existing entry in place, so on a clash writer is the earlier item.
        // Exact repeats were skipped above, so the two differ in URI or identifier.
        if (const auto [writer, first] = writers.emplace(path, &requests.back()); !first)
            throw failure(failure_kind::command_line, writer->second->request.first_message + " (" +
                                                          writer->second->where + ") and " +
                                                          item.identifier + " (" + item.where +
                                                          ") would both be saved as " + path);
    }
    std::vector<download_request> taken;
    for (kept& each : requests) {
        // The position is that in the full list, so a dropped repeat leaves a gap instead of
        // moving later items to another shard: of positions 0 to 4, 1/2 takes 1 and 3. Sharing out
        // comes after the checks, so a clash is reported whichever shard is asked for.
        if (static_cast<int>(each.position % static_cast<std::size_t>(take.count)) != take.index)
            continue;
        taken.push_back(std::move(each.request));
    }
    // The share counts here, not the list: three items split by 0/3 leave one request, which is
    // not one of several. A share may also be empty.
    for (download_request& request : taken)
        request.one_of_several = taken.size() > 1;
    return taken;
}

} // namespace wsd
