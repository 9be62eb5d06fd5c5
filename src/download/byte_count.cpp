/*
 * Turns an amount such as 64k or 1.5M into a count of bytes in two steps. The last letter sets the
 * unit, then the rest is parsed as an integer when it has no point and as a double when it has
 * one. Either path returns nothing if characters are left over.
 */
#include "download/byte_count.hpp"

#include <cctype>
#include <charconv>
#include <cmath>

namespace wsd {

std::optional<std::int64_t> byte_count(const std::string& text) {
    std::string_view number = text;
    std::int64_t unit = 1;
    if (!number.empty()) {
        switch (std::tolower(static_cast<unsigned char>(number.back()))) {
        case 'k':
            unit = std::int64_t{1} << 10;
            break;
        case 'm':
            unit = std::int64_t{1} << 20;
            break;
        case 'g':
            unit = std::int64_t{1} << 30;
            break;
        default:
            break;
        }
        // With 5x the unit stays 1 and the x stays in place, so the parse stops before the end and
        // the text is refused.
        if (unit != 1)
            number.remove_suffix(1);
    }
    // Digits first: from_chars alone would take "inf", "nan" and hexadecimal.
    if (number.empty() || !std::isdigit(static_cast<unsigned char>(number.front())))
        return std::nullopt;
    constexpr std::int64_t most = std::int64_t{1} << 62;
    const char* const end = number.data() + number.size();
    // A whole number is taken exactly, past the 53 bits that a double holds too.
    if (number.find('.') == std::string_view::npos) {
        std::int64_t whole = 0;
        const auto [stop, error] = std::from_chars(number.data(), end, whole);
        // Dividing the limit keeps the product from overflowing: with g, whole may be at most 2^62
        // / 2^30 = 2^32.
        if (error != std::errc() || stop != end || whole < 1 || whole > most / unit)
            return std::nullopt;
        return whole * unit;
    }
    double value = 0;
    const auto [stop, error] = std::from_chars(number.data(), end, value, std::chars_format::fixed);
    if (error != std::errc() || stop != end)
        return std::nullopt;
    const double bytes = std::floor(value * static_cast<double>(unit));
    // Tested before the cast, which is undefined for a double out of range. 0.5 floors to 0 and is
    // refused, while 0.5k gives 512.
    if (bytes < 1 || bytes > static_cast<double>(most))
        return std::nullopt;
    return static_cast<std::int64_t>(bytes);
}

} // namespace wsd
