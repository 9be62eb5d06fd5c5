#include "download/console/console.hpp"

#include "download/console/console_text.hpp"
#include "download/signals.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace wsd {

std::size_t terminal_width(std::FILE* stream) {
    winsize size{};
    const int descriptor = fileno(stream);
    if (descriptor < 0 || !isatty(descriptor) || ioctl(descriptor, TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

namespace {

// Whether both streams are the same terminal.
bool same_terminal(std::FILE* one, std::FILE* other) {
    struct stat first {};
    struct stat second {};
    return isatty(fileno(one)) && isatty(fileno(other)) && fstat(fileno(one), &first) == 0 &&
           fstat(fileno(other), &second) == 0 && first.st_rdev == second.st_rdev;
}

} // namespace

console::console(std::FILE* report_stream, bool notes)
    : report_stream_(report_stream), notes_(notes),
      one_terminal_(same_terminal(report_stream, stderr)) {}

std::size_t console::report_width() const {
    const std::size_t columns = terminal_width(report_stream_);
    return columns > 0 ? columns : 80;
}

console::console(console& shown_by)
    : report_stream_(shown_by.report_stream_), notes_(shown_by.notes_),
      one_terminal_(shown_by.one_terminal_), shown_by_(&shown_by) {}

bool console::held(std::FILE* stream, const std::string& text) {
    if (shown_by_ == nullptr)
        return false;
    const std::lock_guard lock(mutex_);
    held_.emplace_back(stream, text);
    return true;
}

void console::release() {
    std::vector<std::pair<std::FILE*, std::string>> pieces;
    {
        const std::lock_guard lock(mutex_);
        pieces.swap(held_);
    }
    if (shown_by_ != nullptr)
        shown_by_->show_whole(pieces);
}

void console::show_whole(const std::vector<std::pair<std::FILE*, std::string>>& pieces) {
    const std::lock_guard lock(mutex_);
    erase_redrawn();
    for (const auto& [stream, text] : pieces) {
        // What went to the other stream before stands before this.
        std::fflush(stream == stderr ? report_stream_ : stderr);
        std::fwrite(text.data(), 1, text.size(), stream);
    }
    std::fflush(report_stream_);
    std::fflush(stderr);
}

void console::erase_redrawn() {
    if (board_lines_ > 0) {
        // Each line cleared, from the last up to the first, where the next text starts.
        std::string erase = "\r\x1b[K";
        for (std::size_t line = 1; line < board_lines_; ++line)
            erase += "\x1b[A\x1b[K";
        std::fwrite(erase.data(), 1, erase.size(), report_stream_);
        board_lines_ = 0;
    }
    if (redrawn_width_ == 0)
        return;
    // A terminal made narrower meanwhile: spaces up to its last column would wrap.
    const std::string spaces =
        std::string(std::min(redrawn_width_, report_width() - 1), ' ') + "\r";
    std::fwrite(spaces.data(), 1, spaces.size(), report_stream_);
    redrawn_width_ = 0;
}

void console::note(const std::string& text, bool even_when_quiet) {
    if (notes_ || even_when_quiet)
        write_note(text);
}

void console::error(const std::string& text) {
    write_note("error: " + text);
}

void console::write_note(const std::string& text) {
    const std::string line = "wsd: " + printable_line(text) + "\n";
    if (held(stderr, line))
        return;
    const std::lock_guard lock(mutex_);
    erase_redrawn();
    if (std::exchange(line_open_, false) && one_terminal_)
        std::fputc('\n', report_stream_);
    // What the report said so far stands before the note.
    std::fflush(report_stream_);
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void console::report(const std::string& text, bool flush) {
    if (held(report_stream_, text))
        return;
    const std::lock_guard lock(mutex_);
    erase_redrawn();
    std::fwrite(text.data(), 1, text.size(), report_stream_);
    if (!text.empty())
        line_open_ = text.back() == '\r';
    if (flush)
        std::fflush(report_stream_);
}

void console::trace_line(std::FILE* stream, const std::string& line) {
    const std::lock_guard lock(mutex_);
    // A file of its own leaves the terminal's lines alone.
    if (stream == stderr || stream == report_stream_) {
        erase_redrawn();
        std::fflush(report_stream_);
    }
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

void console::redraw(std::string line, std::size_t bytes) {
    const std::lock_guard lock(mutex_);
    // A held report shows no meter of its own: its lines come when the item has ended.
    if (shown_by_ != nullptr) {
        last_redrawn_ = {std::move(line), bytes};
        return;
    }
    const std::size_t width = line.size();
    // Spaces over what is left of a longer line before, short of the terminal's last column.
    line.resize(std::max(width, std::min(redrawn_width_, report_width() - 1)), ' ');
    line += '\r';
    std::fwrite(line.data(), 1, line.size(), report_stream_);
    std::fflush(report_stream_);
    redrawn_width_ = width;
}

void console::redraw_board(const std::vector<std::string>& lines, std::size_t bytes) {
    const std::lock_guard lock(mutex_);
    // A held report's board shows as its first line on the board of the run.
    if (shown_by_ != nullptr) {
        last_redrawn_ = {lines.empty() ? std::string() : lines.front(), bytes};
        return;
    }
    erase_redrawn();
    // A line that wrapped would leave its second half behind when the board is erased.
    const std::size_t columns = report_width() - 1;
    std::string shown;
    for (std::string line : lines) {
        if (line.size() > columns) {
            std::size_t cut = columns;
            while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xc0) == 0x80)
                --cut;
            line.resize(cut);
        }
        shown += (shown.empty() ? "" : "\n") + line;
    }
    std::fwrite(shown.data(), 1, shown.size(), report_stream_);
    std::fflush(report_stream_);
    board_lines_ = lines.size();
}

std::pair<std::string, std::size_t> console::last_redrawn() {
    const std::lock_guard lock(mutex_);
    return last_redrawn_;
}

bool console::flush_standard_output() {
    const std::lock_guard lock(mutex_);
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

item_report::item_report(console& console, std::string path)
    : console_(console), path_(std::move(path)) {}

void item_report::sizes(std::int64_t total_size, std::int64_t segment_size) {
    const std::lock_guard lock(mutex_);
    sizes_ = announced_sizes{total_size, segment_size};
}

void item_report::progress(std::int64_t next_frame, std::int64_t total_size) {
    (void)next_frame;
    (void)total_size;
}

void item_report::done(std::size_t bytes, std::int64_t total_size, const std::string& result) {
    (void)total_size;
    (void)result;
    bytes_ = bytes;
}

void item_report::retrying(const std::string& what_failed, std::int64_t next_frame, int retry,
                           int retries, double wait_seconds) {
    {
        const std::lock_guard lock(mutex_);
        ++retries_;
    }
    char wait[32];
    std::snprintf(wait, sizeof wait, "%.1f", wait_seconds);
    std::string shown_wait = wait;
    if (shown_wait.ends_with(".0"))
        shown_wait.resize(shown_wait.size() - 2);
    const std::string at = sizes_ ? "; at offset " + std::to_string(next_frame) + " of " +
                                        std::to_string(sizes_->total_size)
                                  : "";
    note(what_failed + at + "; retry " + std::to_string(retry) + " of " + std::to_string(retries) +
         " in " + shown_wait + " s");
}

void item_report::finished(int status, const std::string& error) {
    const std::lock_guard lock(mutex_);
    if (std::exchange(finished_, true))
        return;
    if (status != 0)
        console_.error(error);
    ended({status, error});
}

void item_report::stopped(int signal, const std::string& where, const std::string& kept) {
    const std::lock_guard lock(mutex_);
    if (std::exchange(finished_, true))
        return;
    const std::string error =
        (signal == 0 ? "stopped after another item failed"
                     : "interrupted by SIG" + std::string(sigabbrev_np(signal))) +
        where;
    console_.error(error);
    ended({ending_status(signal), error, true, kept});
}

namespace {

// The lines of the report, each progress line ended by a carriage return alone so that a
// terminal shows it rewritten in place.
class plain_report : public item_report {
  public:
    using item_report::item_report;

    // The identifier and the file's name are outside text too (a list's, or typed with -m).
    void sent(const std::string& first_message) override {
        console_.report("sent message: " + printable_line(first_message) + "\n");
    }
    void received(const std::string& reply) override {
        // "recieved" is spelled so on purpose: this line has always read so, and scripts match it.
        console_.report("recieved message: " + printable(reply) + "\n");
    }
    void sizes(std::int64_t total_size, std::int64_t segment_size) override {
        item_report::sizes(total_size, segment_size);
        console_.report("total_size: " + std::to_string(total_size) + "\n" +
                        "segment_size: " + std::to_string(segment_size) + "\n");
    }
    void progress(std::int64_t next_frame, std::int64_t total_size) override {
        // No line break: flushed so that a terminal shows it at once.
        console_.report(std::to_string(next_frame) + "/" + std::to_string(total_size) + "\r", true);
    }
    void done(std::size_t bytes, std::int64_t total_size, const std::string& result) override {
        item_report::done(bytes, total_size, result);
        console_.report(std::to_string(bytes) + "/" + std::to_string(total_size) + "\n" +
                        printable_line(result) + "\n");
    }
};

// At most this many meter redraws a second: enough to look alive, few enough to cost nothing.
constexpr auto redraw_interval = std::chrono::milliseconds(200);

// The plain lines, with the progress lines replaced by a meter of percent, rate and time left.
class meter_report : public plain_report {
  public:
    using plain_report::plain_report;

    void progress(std::int64_t next_frame, std::int64_t total_size) override {
        (void)next_frame;
        (void)total_size;
        // The rate counts from the first request.
        if (next_draw_ == clock::time_point::max()) {
            fetch_started_ = clock::now();
            next_draw_ = fetch_started_;
        }
        receiving(bytes_);
    }
    void receiving(std::size_t bytes) override {
        bytes_ = bytes;
        if (clock::now() >= next_draw_)
            draw();
    }
    void ranges(const std::vector<range_shown>& shown) override { ranges_ = shown; }
    bool shows_ranges() const override { return true; }
    // The plain last lines, then how long the bytes took and at what rate.
    void done(std::size_t bytes, std::int64_t total_size, const std::string& result) override {
        plain_report::done(bytes, total_size, result);
        const std::chrono::duration<double> elapsed = clock::now() - fetch_started_;
        console_.report(meter_summary(bytes, elapsed.count()) + "\n");
    }

  private:
    void draw() {
        const clock::time_point now = clock::now();
        next_draw_ = now + redraw_interval;
        const std::chrono::duration<double> elapsed = now - fetch_started_;
        const std::size_t width = console_.report_width();
        const std::string whole =
            meter_line(bytes_, sizes_ ? sizes_->total_size : 0, elapsed.count(), width);
        if (ranges_.size() < 2) {
            console_.redraw(whole, bytes_);
            return;
        }
        // Several connections: the whole item, then a line for each one's range.
        std::vector<std::string> lines = {whole};
        for (std::size_t i = 0; i < ranges_.size(); ++i) {
            const std::string name = "  #" + std::to_string(i + 1) +
                                     (ranges_[i].source.empty() ? "" : " " + ranges_[i].source) +
                                     "  ";
            lines.push_back(name + meter_line(ranges_[i].bytes, ranges_[i].span, elapsed.count(),
                                              width > name.size() ? width - name.size() : 0));
        }
        console_.redraw_board(lines, bytes_);
    }

    clock::time_point fetch_started_ = started_;
    clock::time_point next_draw_ = clock::time_point::max();
    std::vector<range_shown> ranges_;
};

// Instead of the report, one JSON object on one line at the end, for scripts; an item cut short
// by a signal has its object too.
class json_report : public item_report {
  public:
    using item_report::item_report;

    // A stopped item has its object too, before the run's summary.
    void cut_short(int signal) override { stopped(signal); }

  protected:
    void ended(const item_end& end) override {
        const std::chrono::duration<double> seconds = clock::now() - started_;
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        if (!item_.empty())
            object = {{"item", item_}, {"uri", uri_}};
        object["status"] = end.status;
        object["path"] = path_;
        // The name on disk, byte for byte, where the path shows U+FFFD for what is no UTF-8.
        if (!is_valid_utf8(path_))
            object["path_hex"] = hex_of(path_);
        object.update(nlohmann::ordered_json{
            {"bytes", bytes_.load()},
            {"total_size", sizes_ ? nlohmann::ordered_json(sizes_->total_size) : nullptr},
            {"segment_size", sizes_ ? nlohmann::ordered_json(sizes_->segment_size) : nullptr},
            {"seconds", seconds.count()},
            {"retries", retries_},
        });
        if (!subprotocol_.empty())
            object["subprotocol"] = subprotocol_;
        if (connections_ > 0)
            object["connections"] = connections_;
        for (const source_shown& source : sources_) {
            nlohmann::ordered_json shown = {{"uri", source.uri}, {"bytes", source.bytes}};
            if (!source.dropped.empty())
                shown["dropped"] = printable_line(source.dropped);
            object["sources"].push_back(shown);
        }
        if (end.status != 0)
            object["error"] = printable_line(end.error);
        if (end.stopped)
            object["stopped"] = true;
        if (!end.kept.empty())
            object["partial"] = end.kept;
        // Text from the command line or the server need not be UTF-8: such bytes show as U+FFFD.
        console_.report(
            object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n",
            true);
    }
};

} // namespace

std::unique_ptr<item_report> make_item_report(report_form form, console& console,
                                              std::string path) {
    switch (form) {
    case report_form::plain:
        return std::make_unique<plain_report>(console, std::move(path));
    case report_form::meter:
        return std::make_unique<meter_report>(console, std::move(path));
    case report_form::json:
        return std::make_unique<json_report>(console, std::move(path));
    case report_form::none:
        break;
    }
    return std::make_unique<item_report>(console, std::move(path));
}

} // namespace wsd
