/*
 * Reads a size such as 1.5M into whole bytes, giving nothing for text it cannot take in full.
 */
#include "download/byte_count.hpp"

#include <cctype>
#include <charconv>
#include <cmath>

namespace wsd {

std::optional<std::int64_t> byte_count(const std::string& text) {
    std::string_view number = text;
    double unit = 1;
    if (!number.empty()) {
        switch (std::tolower(static_cast<unsigned char>(number.back()))) {
        case 'k':
            unit = 1024.0;
            break;
        case 'm':
            unit = 1024.0 * 1024;
            break;
        case 'g':
            unit = 1024.0 * 1024 * 1024;
            break;
        default:
            break;
        }
        if (unit != 1)
            number.remove_suffix(1);
    }
    // Digits first: from_chars alone would take "inf", "nan" and hexadecimal.
    if (number.empty() || !std::isdigit(static_cast<unsigned char>(number.front())))
        return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value,
                                              std::chars_format::fixed);
    // Anything left over refuses the text, so 12kb fails: b is no unit, and the parse stops at k.
    if (error != std::errc() || end != number.data() + number.size())
        return std::nullopt;
    // Fractions of a byte are dropped before the range test: 1.5k gives 1536, while 0.0001k gives
    // 0 and is refused. The upper bound keeps the cast within 64 bits.
    const double bytes = std::floor(value * unit);
    if (bytes < 1 || bytes > std::ldexp(1.0, 62))
        return std::nullopt;
    return static_cast<std::int64_t>(bytes);
}

} // namespace wsd
