// Any bytes as an -i list are refused as a command line, or give items whose identifiers and
// out= values hold no control character but tab and no more than a line's bound, and whose files
// stay inside the folder unless the list is trusted; what is taken untrusted is taken trusted too.
// The items listed again as --save-session lists them read back the same.
#include "download/console/console.hpp"
#include "download/download_request.hpp"
#include "download/failure.hpp"
#include "download/job/item_list.hpp"
#include "download/targets/output_target.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool holds_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t'; });
}

bool stays_inside(const std::string& path) {
    const std::filesystem::path named = path;
    return named.is_relative() &&
           std::none_of(named.begin(), named.end(), [](const auto& part) { return part == ".."; });
}

bool same_items(const wsd::listed_item& a, const wsd::listed_item& b) {
    const auto texts = [](const wsd::listed_item& item) {
        std::vector<std::string> headers;
        for (const wsd::header_option& header : item.headers)
            headers.push_back(header.text);
        return headers;
    };
    const auto digest = [](const wsd::listed_item& item) {
        return item.checksum ? item.checksum->algorithm + "=" + item.checksum->hex : "";
    };
    return a.identifier == b.identifier && a.uri == b.uri && a.origin == b.origin &&
           a.out == b.out && texts(a) == texts(b) && digest(a) == digest(b);
}

// The items written out by list_lines, after a first comment line, and read back.
void expect_listed_again(const std::vector<wsd::listed_item>& items, wsd::list_paths paths) {
    std::string lines = "# again\n";
    for (const wsd::listed_item& item : items)
        lines += wsd::list_lines(item);
    std::istringstream list(lines);
    try {
        const std::vector<wsd::listed_item> again = wsd::read_item_list(list, "again", paths);
        if (!std::equal(items.begin(), items.end(), again.begin(), again.end(), same_items))
            std::abort();
    } catch (const wsd::failure&) {
        // What was taken once is taken again.
        std::abort();
    }
}

// The requests of the list, or nothing where it is refused; any other failure is a finding.
std::optional<std::vector<wsd::download_request>> taken(const std::string& bytes,
                                                        wsd::list_paths paths) {
    // Notes, of items listed twice, are not shown.
    static wsd::console quiet(stderr, false);
    wsd::download_request defaults;
    defaults.connect.uri = "ws://127.0.0.1:1/";
    defaults.connect.origin = "https://www.example.org";
    try {
        std::istringstream list(bytes);
        const std::vector<wsd::listed_item> items = wsd::read_item_list(list, "list", paths);
        for (const wsd::listed_item& item : items) {
            if (holds_control(item.identifier) || holds_control(item.out.value_or("")) ||
                item.identifier.size() > wsd::list_line_bound)
                std::abort();
        }
        expect_listed_again(items, paths);
        return wsd::item_requests(items, defaults, {}, quiet);
    } catch (const wsd::failure& failure) {
        if (failure.kind() != wsd::failure_kind::command_line)
            std::abort();
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const auto inside = taken(bytes, wsd::list_paths::inside_folder);
    const auto anywhere = taken(bytes, wsd::list_paths::anywhere);
    if (inside && (!anywhere || anywhere->size() != inside->size()))
        std::abort();
    for (const wsd::download_request& request :
         inside.value_or(std::vector<wsd::download_request>{}))
        if (!stays_inside(wsd::target_path(request.output, request.first_message)))
            std::abort();
    return 0;
}
