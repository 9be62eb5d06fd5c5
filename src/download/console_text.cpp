/*
 * Makes server text harmless to echo on a terminal and formats the progress meter's line. Both
 * public text functions run the same byte-by-byte escaping and differ only in whether line feeds
 * and tabs survive. The meter line derives a mean rate from bytes and elapsed seconds, then the
 * time left from that rate. Nothing here keeps state between calls.
 */
#include "download/console_text.hpp"

#include <cmath>
#include <cstdio>

namespace wsd {

namespace {

// Other bytes pass through unchanged, so multi-byte UTF-8 characters stay whole.
std::string escape_controls(std::string_view text, bool keep_line_breaks) {
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        char escape[8];
        const bool kept = keep_line_breaks && (byte == '\n' || byte == '\t');
        if ((byte < 0x20 && !kept) || byte == 0x7F) {
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            shown += escape;
        } else if (byte == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080 to U+009F, the C1 controls, are 0xC2 0x80 to 0xC2 0x9F in UTF-8.
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(text[++i]));
            shown += escape;
        } else {
            shown += text[i];
        }
    }
    return shown;
}

std::string rate_text(double bytes_per_second) {
    const char* const units[] = {"B/s", "KiB/s", "MiB/s", "GiB/s", "TiB/s"};
    std::size_t unit = 0;
    // Stops at the last unit, so larger rates just show a bigger TiB/s figure.
    while (bytes_per_second >= 1024 && unit + 1 < std::size(units)) {
        bytes_per_second /= 1024;
        ++unit;
    }
    char text[32];
    // 1536 shows as "1.5 KiB/s", 10240 as "10 KiB/s"; plain bytes never get a decimal.
    std::snprintf(text, sizeof text, bytes_per_second < 10 && unit > 0 ? "%.1f %s" : "%.0f %s",
                  bytes_per_second, units[unit]);
    return text;
}

std::string time_text(double seconds) {
    // Beyond about a hundred days the figure says nothing.
    if (!(seconds < 1e7))
        return "-:--";
    // Rounded up, so 0.2 seconds left reads 0:01, not 0:00. The check above also turns away NaN
    // and infinity, which this cast could not represent.
    const auto whole = static_cast<long long>(std::ceil(seconds));
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                      whole % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    return text;
}

} // namespace

// For 1536 bytes of 6144 after one second: "1536/6144  25.0%  1.5 KiB/s  0:03 left".
std::string meter_line(std::size_t bytes, std::int64_t total, double seconds) {
    std::string line = std::to_string(bytes) + "/" + std::to_string(total);
    char percent[32];
    if (total > 0)
        std::snprintf(percent, sizeof percent, "  %.1f%%",
                      100.0 * static_cast<double>(bytes) / static_cast<double>(total));
    else
        std::snprintf(percent, sizeof percent, "  --%%");
    line += percent;
    const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
    if (rate <= 0)
        return line + "  --- B/s  -:-- left";
    // An unknown total, or one already reached, gives 0:00. The rate is above zero here, so the
    // division is defined.
    const double left = total > 0 && static_cast<double>(total) > static_cast<double>(bytes)
                            ? (static_cast<double>(total) - static_cast<double>(bytes)) / rate
                            : 0;
    return line + "  " + rate_text(rate) + "  " + time_text(left) + " left";
}

std::string printable(std::string_view text) {
    return escape_controls(text, true);
}

std::string printable_line(std::string_view text) {
    return escape_controls(text, false);
}

} // namespace wsd
