// Text cut into its parts: fields at a separator, lines one at a time.
#pragma once

#include <string_view>
#include <vector>

namespace wsd {

// `text` cut at every `separator`; empty parts count, so n separators give n + 1 parts.
std::vector<std::string_view> split_at(std::string_view text, char separator);

// The first line of `text`, taken off it with its line feed; a CR before the line feed dropped.
std::string_view take_line(std::string_view& text);

} // namespace wsd
