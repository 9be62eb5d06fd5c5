// Text from the server shown on the console.
#pragma once

#include <string>
#include <string_view>

namespace wsd {

// `text` (valid UTF-8) with every control character but line feed and tab written as a visible
// escape (\x1b, \u009b), so that a server cannot drive the terminal through what is echoed.
std::string printable(std::string_view text);

// The same on one line: line feeds and tabs are escaped too (\x0a, \x09).
std::string printable_line(std::string_view text);

} // namespace wsd
