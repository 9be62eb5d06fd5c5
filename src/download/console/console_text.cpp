/*
 * Turns outside text into text a terminal only displays, and byte counts and seconds into progress
 * lines. Escaping walks the input one UTF-8 sequence at a time and rewrites what could drive or
 * reorder the display; its two public forms differ only in whether line feeds and tabs survive.
 * The meter functions share the size, rate and time helpers, so that a figure reads alike in each
 * of them. No state is kept and nothing is written here: callers get strings.
 */
#include "download/console/console_text.hpp"

#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

namespace wsd {

namespace {

// The length of the UTF-8 sequence that starts `text` and the code point it encodes; nothing
// where the bytes are no valid UTF-8 (overlong forms and surrogates included).
std::optional<std::pair<std::size_t, char32_t>> utf8_sequence(std::string_view text) {
    // Through unsigned char, since a plain char may be negative from 0x80 up. The text must not be
    // empty, as byte 0 is read at once.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t point = 0;
    char32_t lowest = 0;
    if (lead < 0x80)
        return std::pair{std::size_t{1}, char32_t{lead}};
    // 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 only points past
    // U+10FFFF; a stray continuation byte matches no range either.
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2, point = lead & 0x1F, lowest = 0x80;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3, point = lead & 0x0F, lowest = 0x800;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4, point = lead & 0x07, lowest = 0x10000;
    else
        return std::nullopt;
    if (text.size() < length)
        return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return std::nullopt;
        // Each continuation byte adds six bits: E2 82 AC starts with 0x2, becomes 0x82, then
        // 0x20AC.
        point = (point << 6) | (byte(i) & 0x3F);
    }
    // `lowest` catches overlong forms the lead byte lets through: E0 80 AF decodes to 0x2F, below
    // 0x800.
    if (point < lowest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
        return std::nullopt;
    return std::pair{length, point};
}

// Code points that reorder or hide the text around them: the bidirectional embeddings,
// overrides and isolates.
bool is_bidi_control(char32_t point) {
    return (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
}

// Outside text made harmless for a terminal: bytes that are no UTF-8 as \xNN, C0 controls and DEL
// as \xNN (line feed and tab kept where `keep_line_breaks`), C1 and bidirectional controls as
// \uNNNN.
std::string escape_controls(std::string_view text, bool keep_line_breaks) {
    std::string shown;
    shown.reserve(text.size());
    char escape[16];
    while (!text.empty()) {
        const auto sequence = utf8_sequence(text);
        const auto byte = static_cast<unsigned char>(text[0]);
        if (!sequence) {
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            shown += escape;
            // Only the bad byte is dropped, so that decoding resumes right behind it: E2 followed
            // by "A" shows as \xe2 and then A.
            text.remove_prefix(1);
            continue;
        }
        const auto [length, point] = *sequence;
        const bool kept = keep_line_breaks && (point == '\n' || point == '\t');
        if ((point < 0x20 && !kept) || point == 0x7F) {
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            shown += escape;
        } else if ((point >= 0x80 && point <= 0x9F) || is_bidi_control(point)) {
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(point));
            shown += escape;
        } else {
            shown.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return shown;
}

// A count of bytes in binary units: "500 B", "1.5 KiB", "912 MiB".
std::string size_text(double bytes) {
    const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    std::size_t unit = 0;
    // 1536 is divided once and shows as "1.5 KiB"; the bound on `unit` keeps larger counts in EiB
    // instead of running off the table.
    while (bytes >= 1024 && unit + 1 < std::size(units)) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, bytes < 10 && unit > 0 ? "%.1f %s" : "%.0f %s", bytes,
                  units[unit]);
    return text;
}

std::string rate_text(double bytes_per_second) {
    return size_text(bytes_per_second) + "/s";
}

// The negated comparison also sends NaN to the dashes, before the cast to an integer.
std::string time_text(double seconds) {
    // Beyond about a hundred days the figure says nothing.
    if (!(seconds < 1e7))
        return "-:--";
    // Rounded up, so that time remaining shows as 0:00 only when none is left: 59.2 gives 1:00,
    // and 3661 gives 1:01:01.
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

std::string meter_line(std::size_t bytes, std::int64_t total, double seconds, std::size_t width) {
    const auto received = static_cast<double>(bytes);
    const auto announced = static_cast<double>(total);
    std::vector<std::string> parts = {
        total > 0 ? size_text(received) + " of " + size_text(announced) : size_text(received)};
    char percent[32];
    if (total > 0)
        std::snprintf(percent, sizeof percent, "%.1f%%", 100.0 * received / announced);
    else
        std::snprintf(percent, sizeof percent, "--%%");
    parts.push_back(percent);
    const double rate = seconds > 0 ? received / seconds : 0;
    if (rate <= 0) {
        parts.push_back("--- B/s");
        parts.push_back("-:-- left");
    } else {
        const double left = total > 0 && announced > received ? (announced - received) / rate : 0;
        parts.push_back(rate_text(rate));
        parts.push_back(time_text(left) + " left");
    }
    // What fits, the first parts first; the last column stays free so that no terminal wraps.
    const std::size_t fits = width > 1 ? width - 1 : std::string::npos;
    std::string line;
    // Parts are added whole or not at all. With width 20, 19 columns are usable: "1.5 MiB of 3.0
    // MiB" takes 18, the percentage would make it 25, so the line ends there.
    for (const std::string& part : parts) {
        const std::string longer = line.empty() ? part : line + "  " + part;
        if (!line.empty() && longer.size() > fits)
            break;
        line = longer;
    }
    // The first part is taken without a check, so it may still need cutting here.
    return line.substr(0, fits);
}

// Below a minute the time shows in tenths of a second, from 60 on in the clock form of
// time_text(). `elapsed` is left unset in the second case and must not be read then.
std::string meter_summary(std::size_t bytes, double seconds) {
    const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
    char elapsed[32];
    if (seconds < 60)
        std::snprintf(elapsed, sizeof elapsed, "%.1f s", seconds);
    return "received " + size_text(static_cast<double>(bytes)) + " in " +
           (seconds < 60 ? std::string(elapsed) : time_text(seconds)) +
           (rate > 0 ? " (" + rate_text(rate) + " on average)" : "");
}

// Unlike meter_line(), this takes no width, so the length of the line is not bounded here.
std::string items_meter_line(std::size_t done, std::size_t items, std::size_t bytes,
                             double seconds) {
    const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
    return std::to_string(done) + "/" + std::to_string(items) + " items  " +
           size_text(static_cast<double>(bytes)) + "  " + (rate > 0 ? rate_text(rate) : "--- B/s");
}

std::string printable(std::string_view text) {
    return escape_controls(text, true);
}

std::string printable_line(std::string_view text) {
    return escape_controls(text, false);
}

std::string hex_of(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * bytes.size());
    for (const char c : bytes) {
        // Without this cast a byte from 0x80 up could become a negative index into `digits`.
        const auto byte = static_cast<unsigned char>(c);
        hex += digits[byte >> 4];
        hex += digits[byte & 0xf];
    }
    return hex;
}

} // namespace wsd
