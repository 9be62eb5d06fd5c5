// Amounts and times of the command line: whatever the text, an amount taken is a whole number of
// bytes from 1 to 2^62, exact when written as a whole number, and the same when written back as
// one; a time taken is a number of seconds, never negative, that reads back the same to the
// millisecond from the text the program shows for it.
#include "download/byte_count.hpp"
#include "download/time_value.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::int64_t most_bytes = std::int64_t{1} << 62;

// The amount that a text of digits, then k, M or G or nothing, names exactly; nothing for any
// other text or one past 64 bits.
std::optional<std::int64_t> whole_amount(std::string_view text) {
    const auto suffix =
        text.empty() ? std::string_view::npos : std::string_view("kKmMgG").find(text.back());
    const std::int64_t unit =
        suffix == std::string_view::npos ? 1 : std::int64_t{1} << (10 * (suffix / 2 + 1));
    if (unit != 1)
        text.remove_suffix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() ||
        number > std::numeric_limits<std::int64_t>::max() / unit)
        return std::nullopt;
    return number * unit;
}

void check_amount(const std::string& text) {
    const std::optional<std::int64_t> bytes = wsd::byte_count(text);
    const std::optional<std::int64_t> whole = whole_amount(text);
    if (whole) {
        const bool in_range = *whole >= 1 && *whole <= most_bytes;
        if (bytes != (in_range ? whole : std::nullopt))
            std::abort();
    }
    if (!bytes)
        return;
    if (*bytes < 1 || *bytes > most_bytes || wsd::byte_count(std::to_string(*bytes)) != bytes)
        std::abort();
}

void check_time(std::string_view text) {
    const std::optional<double> seconds = wsd::seconds_in(text);
    if (!seconds)
        return;
    if (std::isnan(*seconds) || *seconds < 0)
        std::abort();
    // A time too long for a double is more than any bound the options set, which refuses it.
    if (std::isinf(*seconds))
        return;
    const std::string shown = wsd::seconds_text(*seconds);
    const std::optional<double> again = wsd::seconds_in(shown);
    if (!again || std::fabs(*again - *seconds) > 0.0005 + *seconds * 1e-15 ||
        wsd::seconds_in(shown + "s") != again || wsd::seconds_text(*again) != shown)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check_amount(text);
    check_time(text);
    return 0;
}
