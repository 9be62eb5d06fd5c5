#include "download/time_value.hpp"

#include <charconv>
#include <limits>
#include <utility>

namespace wsd {

std::optional<double> seconds_in(std::string_view text) {
    // "ms" has to come before "s": otherwise "500ms" would lose only its "s" and the "500m" left
    // would be refused.
    const std::pair<std::string_view, double> units[] = {
        {"ms", 0.001}, {"s", 1}, {"m", 60}, {"h", 3600}};
    double scale = 1;
    for (const auto& [unit, seconds] : units) {
        if (text.ends_with(unit)) {
            text.remove_suffix(unit.size());
            scale = seconds;
            break;
        }
    }
    // Digits with at most one point among or after them: from_chars alone would take "1e3",
    // "inf" and "-1".
    const auto digits = text.find_first_not_of("0123456789.");
    const auto point = text.find('.');
    if (text.empty() || text.front() == '.' || digits != std::string_view::npos ||
        (point != std::string_view::npos && text.find('.', point + 1) != std::string_view::npos))
        return std::nullopt;
    double number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // A number out of range for a double gives nothing too.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return number * scale;
}

std::string seconds_text(double seconds) {
    // Room for the digits of the largest double, its sign, the point and three decimals.
    char text[std::numeric_limits<double>::max_exponent10 + 8];
    const auto end =
        std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed, 3).ptr;
    std::string shown(text, end);
    while (shown.ends_with('0'))
        shown.pop_back();
    if (shown.ends_with('.'))
        shown.pop_back();
    return shown;
}

} // namespace wsd
