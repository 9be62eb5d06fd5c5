// Times as people write them on the command line, and as the program shows them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wsd {

// "30", "2.5", or a number with its unit: "500ms", "10s", "2m", "1h"; in seconds. Nothing for
// anything else: a sign, an exponent, an empty text, an unknown unit.
std::optional<double> seconds_in(std::string_view text);

// Seconds in the fewest digits that say them to the millisecond: "60", "0.5", "31536000".
std::string seconds_text(double seconds);

} // namespace wsd
