#include "download/job/item_list.hpp"

#include "download/checks/checksum_file.hpp"
#include "download/console/console_text.hpp"
#include "download/failure.hpp"
#include "download/protocol/handshake_header.hpp"
#include "download/secret_file.hpp"
#include "download/targets/output_target.hpp"
#include "download/targets/partial_file.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <ios>
#include <map>
#include <streambuf>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace wsd {

namespace {

failure list_fault(const std::string& where, const std::string& what) {
    return failure(failure_kind::command_line, where + ": " + what);
}

// How much of a line a diagnostic shows.
constexpr std::size_t shown_bound = 80;

// A list's text in quotes as a diagnostic shows it: escaped, so that a NUL cannot cut the
// message short, and only its start where it is long, cut before a UTF-8 sequence.
std::string shown(std::string_view text) {
    std::size_t cut = text.size();
    if (cut > shown_bound) {
        cut = shown_bound;
        // A UTF-8 sequence takes at most three bytes after its first.
        while (cut > shown_bound - 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
    }
    std::string quoted = "\"";
    quoted += printable_line(text.substr(0, cut));
    quoted += cut < text.size() ? "...\"" : "\"";
    return quoted;
}

std::string too_long_line(std::string_view start) {
    return "the line is longer than " + std::to_string(list_line_bound) + " bytes: " + shown(start);
}

// The next line of `list` without its line feed; false at the end. A line longer than the bound
// is refused as soon as that is known, so that no more than the bound is ever held.
bool next_line(std::streambuf& list, std::string& line, const std::string& name, int number) {
    line.clear();
    try {
        for (int byte = list.sbumpc(); byte != std::char_traits<char>::eof();
             byte = list.sbumpc()) {
            if (byte == '\n')
                return true;
            if (line.size() == list_line_bound)
                throw list_fault(name + ":" + std::to_string(number), too_long_line(line));
            line.push_back(static_cast<char>(byte));
        }
    } catch (const std::ios_base::failure&) {
        // A file that cannot be read, such as a directory, says so as its stream reads.
        throw failure(failure_kind::command_line, "cannot read " + name);
    }
    return !line.empty();
}

// The first control character but tab in `text`, which no file name from a list may hold (a NUL
// would cut the name short).
std::optional<char> control_character(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
            return c;
    return std::nullopt;
}

// Whether `path` may name a file outside the folder that it is taken in.
bool leaves_folder(const std::string& path) {
    const std::filesystem::path named = path;
    return named.is_absolute() ||
           std::any_of(named.begin(), named.end(), [](const auto& part) { return part == ".."; });
}

// An identifier or out= value, checked as a name of files; `what` names it in the diagnostic.
void check_name(const std::string& value, const std::string& what, const std::string& where,
                list_paths paths) {
    if (const auto control = control_character(value))
        throw list_fault(where, what + " holds the control character " +
                                    printable_line(std::string(1, *control)) +
                                    ", which no name from a list may hold");
    if (paths == list_paths::inside_folder && leaves_folder(value))
        throw list_fault(where, what + " leaves the output folder (absolute, or through ..); "
                                       "--trust-list lets a list name any path");
}

// Sets the key of an indented line on the item above it.
void set_option(listed_item& item, const std::string& line, const std::string& where,
                list_paths paths) {
    const auto equals = line.find('=');
    if (equals == std::string::npos || equals == 0)
        throw list_fault(where, shown(line) + " is no key=value line");
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (value.empty())
        throw list_fault(where, key + "= has no value");
    if (key == "uri") {
        (item.uri.empty() ? item.uri : item.mirrors.emplace_back()) = value;
    } else if (key == "origin") {
        // As -g: a CR would go on the wire inside the Origin line, ending it for some servers.
        (void)header_value_from_option(where + ": origin=", value);
        item.origin = value;
    } else if (key == "out") {
        check_name(value, "out=" + shown(value), where, paths);
        item.out = value;
    } else if (key == "header") {
        // A file of header lines, read as the items are checked.
        if (value.starts_with('@'))
            check_name(value.substr(1), "header=" + shown(value), where, paths);
        item.headers.push_back({where + ": header=", value});
    } else if (key == "checksum") {
        std::string why;
        item.checksum = digest_option(value, why);
        if (!item.checksum)
            throw list_fault(where, "checksum=" + shown(value) + ": " + why);
        item.checksum->source = "checksum= of " + where;
    } else {
        throw list_fault(where,
                         "unknown key " + shown(key) + " (uri, origin, out, header or checksum)");
    }
}

std::optional<int> whole_number(std::string_view text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// What each of written_paths() is to its item.
constexpr const char* written_as[] = {"target", "partial file", "partial file's state"};

// The files an item may write, each as one name for every way of writing it: the target, the
// partial file and its state. The last two count without -c as well, so that a list is refused
// or taken alike with and without it.
std::vector<std::string> written_paths(const download_request& request) {
    const std::string target = target_path(request.output, request.first_message);
    std::vector<std::string> paths;
    for (const std::string& path : {target, partial_name(target), state_name(target)})
        paths.push_back(std::filesystem::absolute(path).lexically_normal().string());
    return paths;
}

} // namespace

item_list_parser::item_list_parser(std::string name, list_paths paths)
    : name_(std::move(name)), paths_(paths) {}

void item_list_parser::start(const std::string& identifier, const std::string& where) {
    if (current_)
        complete_.push_back(std::move(*current_));
    current_ = parsed_item{{identifier, where}};
}

std::string item_list_parser::take(std::string line, bool too_long) {
    const std::string where = name_ + ":" + std::to_string(++number_);
    // A list written on Windows ends its lines with CR LF, and may start with a byte-order mark.
    if (line.ends_with('\r') && !too_long)
        line.pop_back();
    if (number_ == 1 && line.starts_with("\xEF\xBB\xBF"))
        line.erase(0, 3);
    const auto text_start = line.find_first_not_of(" \t");
    const bool indented = !line.empty() && text_start != 0;
    if (too_long) {
        if (!indented || !current_)
            start("", where);
        if (current_->fault.empty())
            current_->fault = list_fault(where, too_long_line(line)).what();
        return current_->fault;
    }
    if (text_start == std::string::npos || line[text_start] == '#')
        return "";
    try {
        if (!indented) {
            start(line, where);
            check_name(line + ".mp4", "the identifier " + shown(line), where, paths_);
            return "";
        }
        if (!current_) {
            start("", where);
            throw list_fault(where, "an indented line comes before any item");
        }
        // A refused item says only its first fault.
        if (current_->fault.empty())
            set_option(current_->listed, line.substr(text_start), where, paths_);
    } catch (const failure& refused) {
        current_->fault = refused.what();
        return current_->fault;
    }
    return "";
}

void item_list_parser::end() {
    if (current_)
        complete_.push_back(std::move(*current_));
    current_.reset();
}

std::vector<parsed_item> item_list_parser::complete() {
    return std::exchange(complete_, {});
}

std::vector<listed_item> read_item_list(std::istream& list, const std::string& name,
                                        list_paths paths) {
    item_list_parser parser(name, paths);
    std::string line;
    for (int number = 1; next_line(*list.rdbuf(), line, name, number); ++number)
        if (const std::string fault = parser.take(line); !fault.empty())
            throw failure(failure_kind::command_line, fault);
    parser.end();
    std::vector<listed_item> items;
    for (parsed_item& item : parser.complete())
        items.push_back(std::move(item.listed));
    return items;
}

std::string list_lines(const listed_item& item) {
    std::vector<std::string> lines = {item.identifier};
    if (!item.uri.empty())
        lines.push_back("  uri=" + item.uri);
    for (const std::string& mirror : item.mirrors)
        lines.push_back("  uri=" + mirror);
    if (!item.origin.empty())
        lines.push_back("  origin=" + item.origin);
    if (item.out)
        lines.push_back("  out=" + *item.out);
    for (const header_option& header : item.headers)
        lines.push_back("  header=" + header.text);
    if (item.checksum)
        lines.push_back("  checksum=" + item.checksum->algorithm + "=" + item.checksum->hex);
    std::string text;
    // A reader drops one CR before the line feed: a value that ends in one gets another.
    for (const std::string& line : lines)
        text += line + (line.ends_with('\r') ? "\r\n" : "\n");
    return text;
}

std::string unlistable(const std::string& identifier) {
    if (const auto control = control_character(identifier))
        return "it holds the control character " + printable_line(std::string(1, *control));
    if (identifier.starts_with(' ') || identifier.starts_with('\t') || identifier.starts_with('#'))
        return "it starts with a blank or #, which a list reads as a key or a comment";
    return "";
}

void take_listed_digest(download_request& request, console& console) {
    const std::shared_ptr<const listed_digests>& file = request.checks.checksum_file;
    if (!file || request.checks.checksum)
        return;
    const std::string path = written_target_path(request.output, request.first_message);
    if (const expected_digest* listed = listed_digest(*file, path))
        request.checks.checksum = *listed;
    else
        console.note(path + " is not listed in " + file->given + ": not checked");
}

shard shard_of(const std::string& text) {
    const auto slash = text.find('/');
    const std::optional<int> index =
        slash == std::string::npos ? std::nullopt : whole_number(text.substr(0, slash));
    const std::optional<int> count =
        slash == std::string::npos ? std::nullopt : whole_number(text.substr(slash + 1));
    if (!index || !count || *count < 1 || *index < 0 || *index >= *count)
        throw bad_setting("--shard", text, "give K/N with N at least 1 and K from 0 to N-1");
    return {*index, *count};
}

void check_several(const download_request& defaults, std::size_t count) {
    const output_choice& given = defaults.output;
    std::error_code error;
    // One digest cannot be that of several items.
    if (defaults.checks.checksum)
        throw bad_setting("--checksum", defaults.checks.checksum->algorithm + "=...",
                          "it is the digest of one item, not of " + std::to_string(count));
    if (given.where == output_choice::kind::file &&
        !std::filesystem::is_directory(given.path, error))
        throw bad_setting("-o", given.path,
                          "with " + std::to_string(count) +
                              " items, -o names a directory (or ends in /)");
}

item_checks::item_checks(download_request defaults, console& console)
    : defaults_(std::move(defaults)), console_(console) {}

std::optional<download_request> item_checks::check(const listed_item& item, std::size_t count) {
    download_request request = defaults_;
    request.first_message = item.identifier;
    // The item's own sources replace those of -u.
    if (!item.uri.empty()) {
        request.connect.uri = item.uri;
        request.connect.mirrors = item.mirrors;
    }
    if (!item.origin.empty())
        request.connect.origin = item.origin;
    if (item.out)
        request.output = output_choice_of(*item.out);
    request.header_options.insert(request.header_options.end(), item.headers.begin(),
                                  item.headers.end());
    if (item.checksum)
        request.checks.checksum = item.checksum;
    read_header_files(request, console_, header_files_);
    if (request.connect.uri.empty())
        throw list_fault(item.where, item.identifier + " has no URI: give -u or uri=");
    if (request.connect.origin.empty())
        throw list_fault(item.where, item.identifier + " has no Origin: give -g or origin=");
    // Refused lines are told now, not when the item's turn comes.
    (void)with_header_options(request.connect.headers, request.header_options);
    if (request.output.is_standard_output() && count > 1)
        throw list_fault(item.where, "-o - (standard output) takes one item only, not " +
                                         std::to_string(count));
    const std::vector<std::string> paths = written_paths(request);
    const auto key = std::make_tuple(request.connect.uri, item.identifier, paths.front());
    if (const auto before = listed_.find(key); before != listed_.end()) {
        console_.note(item.identifier + " is listed twice (" + before->second + " and " +
                      item.where + "): downloaded once");
        return std::nullopt;
    }
    for (std::size_t file = 0; file < paths.size(); ++file) {
        const auto writer = writers_.find(paths[file]);
        if (writer == writers_.end())
            continue;
        const auto& [identifier, where, other_file] = writer->second;
        const std::string both =
            identifier + " (" + where + ") and " + item.identifier + " (" + item.where + ")";
        if (file == 0 && other_file == 0)
            throw failure(failure_kind::command_line,
                          both + " would both be saved as " + paths[file]);
        throw failure(failure_kind::command_line, both + " would both write " + paths[file] +
                                                      " (the " + written_as[other_file] +
                                                      " of the first, the " + written_as[file] +
                                                      " of the second)");
    }
    listed_.emplace(key, item.where);
    for (std::size_t file = 0; file < paths.size(); ++file)
        writers_.try_emplace(paths[file], item.identifier, item.where, file);
    take_listed_digest(request, console_);
    return request;
}

std::vector<checked_item> checked_items(const std::vector<listed_item>& items,
                                        const download_request& defaults, const shard& take,
                                        console& console) {
    if (items.empty())
        throw failure(failure_kind::command_line, "the list holds no item");
    if (items.size() > 1)
        check_several(defaults, items.size());
    item_checks checks(defaults, console);
    std::vector<checked_item> taken;
    for (std::size_t position = 0; position < items.size(); ++position) {
        std::optional<download_request> request = checks.check(items[position], items.size());
        if (request &&
            static_cast<int>(position % static_cast<std::size_t>(take.count)) == take.index)
            taken.push_back({std::move(*request), items[position]});
    }
    for (checked_item& item : taken)
        item.request.one_of_several = taken.size() > 1;
    return taken;
}

std::vector<download_request> item_requests(const std::vector<listed_item>& items,
                                            const download_request& defaults, const shard& take,
                                            console& console) {
    std::vector<download_request> requests;
    for (checked_item& item : checked_items(items, defaults, take, console))
        requests.push_back(std::move(item.request));
    return requests;
}

} // namespace wsd
