/*
 * Records what passes over a connection as -v lines and as a time-stamped trace, the latter to
 * standard error through the console or to a descriptor of its own. Header lines and notes go
 * through put(), which picks the outputs; message bytes come whole to frame() or piece by piece to
 * received(), whose state between calls lives in the caller's message_trace. When the trace file
 * fails, `tracing_` turns false: the trace falls silent, while -v lines and the download go on.
 */
#include "download/console/trace_log.hpp"

#include "download/console/console_text.hpp"
#include "download/failure.hpp"
#include "download/standard_streams.hpp"
#include "download/time_value.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wsd {

namespace {

using clock = std::chrono::steady_clock;

// Without `all_bytes_` the dump of a message stops here, after four rows of 16.
constexpr std::size_t traced_bytes = 64;
// --trace-all-bytes holds a message this long for its dump; a longer one is dumped as it comes.
constexpr std::size_t held_bytes = 64 * 1024;
// The rows of a dump written at once.
constexpr std::size_t dumped_at_once = 16 * 1024;

// Writes all of `text` to `fd`, waiting at most `stall_bound` at a time for a reader that takes
// nothing; what went wrong, or nothing.
std::string written_whole(int fd, std::string_view text, std::chrono::milliseconds stall_bound) {
    // The bound is on one stall, not on the whole write: each write that takes bytes starts it
    // anew, so a slow reader that keeps reading is never given up.
    auto deadline = clock::now() + stall_bound;
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written > 0) {
            text.remove_prefix(static_cast<std::size_t>(written));
            deadline = clock::now() + stall_bound;
            continue;
        }
        // A write of 0 bytes sets no errno, so it is reported as a full device rather than tried
        // again forever.
        if (written == 0)
            return std::strerror(ENOSPC);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return std::strerror(errno);
        // Rounded up, so that a remainder below one millisecond still gets a poll of 1 ms instead
        // of counting as expired.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        pollfd ready = {.fd = fd, .events = POLLOUT, .revents = 0};
        const int got = left > 0 ? ::poll(&ready, 1, static_cast<int>(left)) : 0;
        if (got < 0 && errno != EINTR)
            return std::strerror(errno);
        // Zero means that poll timed out or that no time was left to call it. An interrupted poll
        // goes round again with the same deadline.
        if (got == 0)
            return "its reader took nothing for " +
                   seconds_text(std::chrono::duration<double>(stall_bound).count()) + " s";
    }
    return "";
}

// The strict size test makes the index of the colon valid, and the colon must follow the name
// directly, so "Cookie2: x" does not match "Cookie". Case is ignored, as in HTTP header names.
bool starts_with_name(std::string_view line, std::string_view name) {
    return line.size() > name.size() && line[name.size()] == ':' &&
           ::strncasecmp(line.data(), name.data(), name.size()) == 0;
}

} // namespace

std::string redacted_header_line(std::string_view line, const std::vector<std::string>& secret) {
    std::vector<std::string_view> names = {"Authorization", "Proxy-Authorization", "Cookie",
                                           "Set-Cookie"};
    names.insert(names.end(), secret.begin(), secret.end());
    // The name is copied from the line, not from the list, so it keeps its spelling: "cookie: a=b"
    // becomes "cookie: [redacted]".
    for (const std::string_view name : names)
        if (starts_with_name(line, name))
            return std::string(line.substr(0, name.size())) + ": [redacted]";
    return std::string(line);
}

std::string hex_dump(std::string_view bytes, std::size_t first) {
    std::string dump;
    // A row takes 6 characters of offset, 48 of hexadecimal, 16 of text and a line feed, 71 in
    // all; 73 leaves room for longer offsets. The extra row covers a partial last one.
    dump.reserve(bytes.size() / 16 * 73 + 73);
    char part[32];
    for (std::size_t at = 0; at < bytes.size(); at += 16) {
        std::snprintf(part, sizeof part, "%04zx: ", first + at);
        dump += part;
        const std::string_view row = bytes.substr(at, 16);
        // All 16 columns are filled even in a short row, so that the text column stays aligned.
        for (std::size_t i = 0; i < 16; ++i) {
            if (i < row.size())
                std::snprintf(part, sizeof part, "%02x ", static_cast<unsigned char>(row[i]));
            else
                std::snprintf(part, sizeof part, "   ");
            dump += part;
        }
        for (const char c : row)
            dump += c >= 0x20 && c < 0x7f ? c : '.';
        dump += '\n';
    }
    return dump;
}

trace_log::trace_log(console& console, const trace_settings& settings)
    : console_(console), verbose_(settings.verbose), all_bytes_(settings.all_bytes),
      stall_bound_(settings.stall_bound), trace_name_(settings.trace_file) {
    if (trace_name_ == "-") {
        trace_to_stderr_ = true;
        tracing_ = true;
    } else if (!trace_name_.empty()) {
        // Not blocking: a FIFO that no one reads fails at once (ENXIO), and one whose reader
        // stops reading holds the download up for stall_bound at most.
        trace_fd_ = off_standard_streams(
            ::open(trace_name_.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
        // The one open failure that is tolerated: returning before `tracing_` is set leaves the
        // object usable for -v lines. Other failures throw, so no object comes to be.
        if (trace_fd_ < 0 && errno == ENXIO) {
            left_trace("no process reads it");
            return;
        }
        if (trace_fd_ < 0)
            throw bad_setting("--trace", trace_name_, std::strerror(errno));
        tracing_ = true;
    }
}

trace_log::~trace_log() {
    if (trace_fd_ >= 0)
        ::close(trace_fd_);
}

void trace_log::write_trace(std::string_view text) {
    std::string why;
    {
        // Held through the whole write, waits included, so that the lines of two threads cannot
        // mix in the file. A stalled reader therefore holds up every thread that traces.
        const std::lock_guard lock(trace_mutex_);
        if (trace_fd_ < 0)
            return;
        why = written_whole(trace_fd_, text, stall_bound_);
        if (why.empty())
            return;
        ::close(trace_fd_);
        // Threads waiting for the lock find -1 and return, so the failure is told once. The note
        // is made after the lock is released, so the console is never called under it.
        trace_fd_ = -1;
        tracing_ = false;
    }
    left_trace(why);
}

void trace_log::left_trace(const std::string& why) {
    // Even under -q: the user asked for the trace.
    console_.note("the trace cannot be written to " + trace_name_ + ": " + why +
                      "; the download goes on without it",
                  true);
}

// All lines of one call carry the same stamp, taken on entry, so the rows of one dumped piece
// share a time.
void trace_log::trace_lines(std::string_view lines, std::string_view indent) {
    const std::chrono::duration<double> since = clock::now() - started_;
    char stamp[32];
    const int stamp_length = std::snprintf(stamp, sizeof stamp, "%.6f ", since.count());
    std::string stamped;
    stamped.reserve(lines.size() + (lines.size() / 64 + 1) * (32 + indent.size()));
    while (!lines.empty()) {
        const std::size_t end = lines.find('\n');
        stamped.append(stamp, static_cast<std::size_t>(stamp_length));
        stamped += indent;
        stamped += lines.substr(0, end);
        stamped += '\n';
        // A last line without a line feed is taken whole and given one; a final line feed adds no
        // empty line.
        lines.remove_prefix(end == lines.npos ? lines.size() : end + 1);
    }
    if (trace_to_stderr_)
        console_.trace_line(stderr, stamped);
    else
        write_trace(stamped);
}

// `trace_only` marks message lines and dumps' headings, which -v alone does not show.
void trace_log::put(const std::string& line, bool trace_only) {
    if (tracing_)
        trace_lines(line);
    // The trace on standard error has the -v lines already.
    if (verbose_ && !trace_only && !trace_to_stderr_)
        console_.trace_line(stderr, line + "\n");
}

void trace_log::lines(char mark, std::string_view text, const std::vector<std::string>& secret) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == text.npos ? std::string_view() : text.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        // The empty line that ends a header says nothing.
        if (line.empty() && text.empty())
            break;
        // Redaction works on the raw line and comes before escaping, so names are compared as they
        // were sent or received.
        put(std::string(1, mark) + " " + printable_line(redacted_header_line(line, secret)), false);
    }
}

void trace_log::info(const std::string& text) {
    put("* " + printable_line(text), false);
}

void trace_log::header_sent(std::string_view header, const std::vector<std::string>& secret) {
    lines('>', header, secret);
}

// No extra secret names are passed, but the four built into redacted_header_line() are still
// hidden, Set-Cookie among them.
void trace_log::header_received(std::string_view header) {
    lines('<', header, {});
}

void trace_log::sent(const std::string& what) {
    put("{ " + printable_line(what), false);
}

void trace_log::answered(const std::string& what) {
    put("} " + printable_line(what), false);
}

std::size_t trace_log::shown_bytes(std::size_t length) const {
    return all_bytes_ ? length : std::min(length, traced_bytes);
}

// The pieces are multiples of 16 bytes, so rows stay unbroken across them. `tracing_` is tested
// before each piece, so a long dump stops once the file has failed.
void trace_log::dump(std::string_view bytes, std::size_t first) {
    for (std::size_t at = 0; at < bytes.size() && tracing_; at += dumped_at_once)
        trace_lines(hex_dump(bytes.substr(at, dumped_at_once), first + at), "   ");
}

// `length` is the size of the whole message, and `shown` may hold only its start; substr() takes
// what there is.
void trace_log::frame(bool sent, const std::string& kind, std::size_t length,
                      std::string_view shown) {
    if (!tracing_)
        return;
    put(std::string(sent ? "=> " : "<= ") + kind + ", " + std::to_string(length) +
            (length == 1 ? " byte" : " bytes"),
        true);
    dump(shown.substr(0, shown_bytes(length)), 0);
}

// A message that ends before 64 KiB are held is shown by frame() as one. A longer one, possible
// only with `all_bytes_`, is named early and dumped as it arrives, so memory stays bounded.
void trace_log::received(message_trace& message, std::string_view bytes, bool done,
                         const std::string& kind, std::optional<std::uint64_t> to_come) {
    message.length += bytes.size();
    // `held_from` counts the bytes already dumped, so this is how many should now be held. Without
    // `all_bytes_`, two pieces of 50 bytes give 50, then 64: only 14 of the second are kept.
    const std::size_t wanted = shown_bytes(message.length) - message.held_from;
    if (message.held.size() < wanted)
        message.held.append(bytes.substr(0, wanted - message.held.size()));
    if (!message.named) {
        if (done) {
            frame(false, kind, message.length, message.held);
            message = {};
            return;
        }
        if (message.held.size() < held_bytes)
            return;
        // Named before its end: by its whole length where its last frame is being read.
        message.named = true;
        // With `to_come` known, the heading can give the full length; otherwise it gives the
        // length so far, and a closing line tells the total.
        message.in_fragments = !to_come;
        put("<= " + kind +
                (to_come ? ", " + std::to_string(message.length + *to_come) + " bytes"
                         : " in fragments, " + std::to_string(message.length) + " bytes so far"),
            true);
    }
    // Whole rows, and the rest at the end.
    const std::size_t rows = done ? message.held.size() : message.held.size() / 16 * 16;
    // Of 65540 bytes held, 65536 are dumped and 4 stay for the next call, whose first row starts
    // at offset 0x10000.
    dump(std::string_view(message.held).substr(0, rows), message.held_from);
    message.held.erase(0, rows);
    message.held_from += rows;
    if (!done)
        return;
    if (message.in_fragments)
        put("<= end of " + kind + ", " + std::to_string(message.length) + " bytes", true);
    // Ready for the next message: leftover counts or flags would shift its offsets and suppress
    // its heading.
    message = {};
}

// Null when the settings ask for nothing, so holders must test the pointer before using it.
std::shared_ptr<trace_log> make_trace_log(console& console, const trace_settings& settings) {
    if (!settings.any())
        return nullptr;
    return std::make_shared<trace_log>(console, settings);
}

} // namespace wsd
