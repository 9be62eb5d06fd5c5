/*
 * Formats what happens on a connection into marked lines and hands them to the console, for
 * standard error, the trace or both. Header text is split into lines and redacted, other events
 * become one line each, and frames become a summary with a hex dump for the trace only. All of
 * them end in put(), which picks the outputs and adds the elapsed time for the trace. The outputs
 * and the start time are set on construction and do not change afterwards.
 */
#include "download/watch.hpp"

#include "download/console_text.hpp"
#include "download/failure.hpp"

#include <cerrno>
#include <cstring>
#include <strings.h>

namespace wsd {

namespace {

constexpr std::size_t traced_bytes = 64;

bool starts_with_name(std::string_view line, std::string_view name) {
    // The size test comes first, so that neither the colon lookup nor the comparison reads past
    // the end of the line. Case is ignored, as header names may be spelled either way.
    return line.size() > name.size() && line[name.size()] == ':' &&
           ::strncasecmp(line.data(), name.data(), name.size()) == 0;
}

} // namespace

std::string redacted_header_line(std::string_view line) {
    for (const std::string_view name : {"Authorization", "Proxy-Authorization"})
        if (starts_with_name(line, name))
            return std::string(line.substr(0, name.size())) + ": [redacted]";
    return std::string(line);
}

std::string hex_dump(std::string_view bytes) {
    std::string dump;
    char part[32];
    for (std::size_t at = 0; at < bytes.size(); at += 16) {
        std::snprintf(part, sizeof part, "%04zx: ", at);
        dump += part;
        const std::string_view row = bytes.substr(at, 16);
        // A short last row is padded with blanks to keep the text column aligned: 20 bytes give a
        // second row, 0010, with 4 values and 12 blanks.
        for (std::size_t i = 0; i < 16; ++i) {
            if (i < row.size())
                std::snprintf(part, sizeof part, "%02x ", static_cast<unsigned char>(row[i]));
            else
                std::snprintf(part, sizeof part, "   ");
            dump += part;
        }
        // Bytes from 0x80 up become dots whether char is signed or not: they are either negative
        // or above 0x7e.
        for (const char c : row)
            dump += c >= 0x20 && c < 0x7f ? c : '.';
        dump += '\n';
    }
    return dump;
}

watch::watch(console& console, const watch_settings& settings)
    : console_(console), verbose_(settings.verbose), all_bytes_(settings.all_bytes) {
    // Standard error is only borrowed: trace_owned_ stays false, so the destructor leaves it open.
    if (settings.trace_file == "-") {
        trace_ = stderr;
    } else if (!settings.trace_file.empty()) {
        // An existing file is emptied; with glibc, "e" closes the descriptor on exec.
        trace_ = std::fopen(settings.trace_file.c_str(), "we");
        if (trace_ == nullptr)
            throw bad_setting("--trace", settings.trace_file, std::strerror(errno));
        trace_owned_ = true;
    }
}

watch::~watch() {
    if (trace_owned_)
        std::fclose(trace_);
}

void watch::put(const std::string& line, bool trace_only) {
    if (trace_ != nullptr) {
        const std::chrono::duration<double> since = std::chrono::steady_clock::now() - started_;
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%.6f ", since.count());
        console_.watch_line(trace_, stamp + line + "\n");
    }
    // The trace on standard error has the -v lines already.
    if (verbose_ && !trace_only && trace_ != stderr)
        console_.watch_line(stderr, line + "\n");
}

void watch::lines(char mark, std::string_view text, bool redact) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Text without a final newline still gives its last line: substr takes everything up to
        // npos, and the loop then ends.
        text = end == text.npos ? std::string_view() : text.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        // The empty line that ends a header says nothing.
        if (line.empty() && text.empty())
            break;
        put(std::string(1, mark) + " " +
                printable_line(redact ? redacted_header_line(line) : std::string(line)),
            false);
    }
}

void watch::info(const std::string& text) {
    put("* " + printable_line(text), false);
}

void watch::header_sent(std::string_view header) {
    lines('>', header, true);
}

void watch::header_received(std::string_view header) {
    lines('<', header, true);
}

void watch::sent(const std::string& what) {
    put("{ " + printable_line(what), false);
}

void watch::answered(const std::string& what) {
    put("} " + printable_line(what), false);
}

std::size_t watch::shown_bytes(std::size_t length) const {
    return all_bytes_ ? length : std::min(length, traced_bytes);
}

void watch::frame(bool sent, const std::string& kind, std::size_t length, std::string_view shown) {
    if (trace_ == nullptr)
        return;
    put(std::string(sent ? "=> " : "<= ") + kind + ", " + std::to_string(length) +
            (length == 1 ? " byte" : " bytes"),
        true);
    // `length` is that of the whole payload, while `shown` may hold just its start. For 1000 bytes
    // without all_bytes_, the summary says 1000 and the dump has 64, in four rows.
    const std::string whole = hex_dump(shown.substr(0, shown_bytes(length)));
    std::string_view dump = whole;
    while (!dump.empty()) {
        const auto end = dump.find('\n');
        put("   " + std::string(dump.substr(0, end)), true);
        // Each dump row ends in a newline, so `end` is always found here.
        dump = dump.substr(end + 1);
    }
}

std::shared_ptr<watch> make_watch(console& console, const watch_settings& settings) {
    // Callers have to test the pointer before use, as null means that nothing is watched.
    if (!settings.any())
        return nullptr;
    return std::make_shared<watch>(console, settings);
}

} // namespace wsd
