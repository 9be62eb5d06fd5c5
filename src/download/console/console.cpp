#include "download/console/console.hpp"

#include "download/console/console_text.hpp"
#include "download/signals.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <stop_token>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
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
    if (!held(stderr, line))
        write_error_stream(line);
}

void console::pass_through(const std::string& text) {
    if (shown_by_ == nullptr) {
        write_error_stream(text);
        return;
    }
    release();
    shown_by_->pass_through(text);
}

void console::progress_line(const std::string& line) {
    (shown_by_ != nullptr ? *shown_by_ : *this).write_error_stream(line);
}

void console::write_error_stream(const std::string& text) {
    const std::lock_guard lock(mutex_);
    erase_redrawn();
    if (std::exchange(line_open_, false) && one_terminal_)
        std::fputc('\n', report_stream_);
    // What the report said so far stands before the note.
    std::fflush(report_stream_);
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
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

void console::ended_with(std::size_t bytes) {
    const std::lock_guard lock(mutex_);
    bytes_at_end_ = bytes;
}

std::size_t console::bytes_at_end() {
    const std::lock_guard lock(mutex_);
    return bytes_at_end_;
}

bool console::flush_standard_output() {
    const std::lock_guard lock(mutex_);
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

item_report::item_report(console& console, std::string path, report_extras extras)
    : console_(console), path_(std::move(path)), extras_(std::move(extras)) {}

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

// One of several items names itself, so that its line on standard error tells which failed.
std::string item_report::named(const std::string& error) const {
    return item_.empty() ? error : item_ + ": " + error;
}

void item_report::finished(int status, const std::string& error) {
    const std::lock_guard lock(mutex_);
    if (std::exchange(finished_, true))
        return;
    console_.ended_with(bytes_);
    if (status != 0)
        console_.error(named(error));
    ended({status, error});
}

namespace {

// Why an item was cut short by `signal` (0: by --fail-fast).
std::string stop_reason(int signal) {
    return signal == 0 ? "stopped after another item failed"
                       : "interrupted by SIG" + std::string(sigabbrev_np(signal));
}

} // namespace

void item_report::stopped(int signal, const std::string& where, const std::string& kept) {
    const std::lock_guard lock(mutex_);
    if (std::exchange(finished_, true))
        return;
    const std::string error = stop_reason(signal) + where;
    console_.ended_with(bytes_);
    console_.error(named(error));
    ended({ending_status(signal), error, true, kept});
}

namespace {

// One JSON object on one line. Text from the command line or the server need not be UTF-8: such
// bytes show as U+FFFD.
std::string json_line(const nlohmann::ordered_json& object) {
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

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
        if (extras_.spider) {
            // What the server announced, and nothing of a file.
            show(with_end({{"item", extras_.item},
                           {"uri", extras_.uri},
                           {"status", end.status},
                           {"total_size", total_size()},
                           {"segment_size", segment_size()}},
                          end));
            return;
        }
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
            {"total_size", total_size()},
            {"segment_size", segment_size()},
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
        show(with_end(std::move(object), end));
    }

  private:
    nlohmann::ordered_json total_size() const {
        return sizes_ ? nlohmann::ordered_json(sizes_->total_size) : nullptr;
    }
    nlohmann::ordered_json segment_size() const {
        return sizes_ ? nlohmann::ordered_json(sizes_->segment_size) : nullptr;
    }
    static nlohmann::ordered_json with_end(nlohmann::ordered_json object, const item_end& end) {
        if (end.status != 0)
            object["error"] = printable_line(end.error);
        if (end.stopped)
            object["stopped"] = true;
        if (!end.kept.empty())
            object["partial"] = end.kept;
        return object;
    }
    void show(const nlohmann::ordered_json& object) { console_.report(json_line(object), true); }
};

// How often --progress=json tells a running item's progress.
constexpr auto progress_interval = std::chrono::milliseconds(500);

// --progress=json: the report of the form asked for without its progress lines, and on standard
// error a JSON line every half second while the item runs, then one at its end. The lines are
// written from a thread of their own, so that a download pays a store for what it tells and never
// waits for the reader of standard error.
template <class shown> class with_progress_lines final : public shown {
  public:
    using shown::shown;

    void sizes(std::int64_t total_size, std::int64_t segment_size) override {
        shown::sizes(total_size, segment_size);
        total_size_ = total_size;
    }
    void progress(std::int64_t next_frame, std::int64_t total_size) override {
        (void)total_size;
        next_frame_ = next_frame;
        // The rate counts from the first request.
        if (fetch_started_ == not_yet)
            fetch_started_ = clock::now().time_since_epoch().count();
    }
    void connections(int count) override { connections_ = count; }
    void continues_with(std::size_t bytes) override {
        kept_ = bytes;
        this->bytes_ = bytes;
    }
    void done(std::size_t bytes, std::int64_t total_size, const std::string& result) override {
        shown::done(bytes, total_size, result);
        next_frame_ = total_size;
    }
    // The forms that say nothing of it end their lines all the same.
    void cut_short(int signal) override {
        shown::cut_short(signal);
        end_line({ending_status(signal), stop_reason(signal), true});
    }

  protected:
    void ended(const typename shown::item_end& end) override {
        shown::ended(end);
        end_line(end);
    }

  private:
    using clock = item_report::clock;
    static constexpr clock::rep not_yet = std::numeric_limits<clock::rep>::min();

    void tick(const std::stop_token& stop) {
        std::unique_lock lock(writing_);
        while (!wake_.wait_for(lock, stop, progress_interval, [] { return false; }) &&
               !stop.stop_requested())
            if (!ended_)
                this->console_.progress_line(line("progress", nullptr));
    }
    void end_line(const typename shown::item_end& end) {
        const std::lock_guard lock(writing_);
        if (!std::exchange(ended_, true))
            this->console_.progress_line(line("end", &end));
    }
    std::string line(const char* event, const typename shown::item_end* end) const {
        const clock::time_point now = clock::now();
        const std::int64_t total = total_size_;
        const std::int64_t next_frame = total >= 0 ? std::min(next_frame_.load(), total) : 0;
        const std::size_t bytes = this->bytes_;
        const clock::rep started = fetch_started_;
        const double fetching =
            started == not_yet
                ? 0
                : std::chrono::duration<double>(now - clock::time_point(clock::duration(started)))
                      .count();
        // Bytes an earlier run kept are no part of the rate.
        const double received = bytes > kept_ ? static_cast<double>(bytes - kept_) : 0;
        const std::chrono::duration<double> seconds = now - this->started_;
        nlohmann::ordered_json object = {
            {"v", 1},
            {"event", event},
            {"item", this->extras_.item},
            {"uri", this->extras_.uri},
            {"connections", end != nullptr ? 0 : connections_.load()},
            {"bytes", bytes},
            {"next_frame", next_frame},
            {"total_size", total >= 0 ? nlohmann::ordered_json(total) : nullptr},
            {"rate", fetching > 0 ? std::llround(received / fetching) : 0},
            {"seconds", seconds.count()},
        };
        if (end != nullptr) {
            object["status"] = end->status;
            if (end->status != 0 && !end->error.empty())
                object["error"] = printable_line(end->error);
            if (end->stopped)
                object["stopped"] = true;
        }
        return json_line(object);
    }

    std::atomic<std::int64_t> total_size_ = -1;
    std::atomic<std::int64_t> next_frame_ = 0;
    std::atomic<int> connections_ = 1;
    std::atomic<clock::rep> fetch_started_ = not_yet;
    std::atomic<std::size_t> kept_ = 0;
    // Held while a line is written: none after the end line.
    std::mutex writing_;
    bool ended_ = false;
    std::condition_variable_any wake_;
    // Last, so that it ends first.
    std::jthread ticker_{[this](const std::stop_token& stop) { tick(stop); }};
};

template <class shown>
std::unique_ptr<item_report> report_of(console& console, std::string path, report_extras extras) {
    if (extras.progress_lines)
        return std::make_unique<with_progress_lines<shown>>(console, std::move(path),
                                                            std::move(extras));
    return std::make_unique<shown>(console, std::move(path), std::move(extras));
}

} // namespace

std::unique_ptr<item_report> make_item_report(report_form form, console& console, std::string path,
                                              report_extras extras) {
    switch (form) {
    case report_form::plain:
        return report_of<plain_report>(console, std::move(path), std::move(extras));
    case report_form::meter:
        return report_of<meter_report>(console, std::move(path), std::move(extras));
    case report_form::json:
        return report_of<json_report>(console, std::move(path), std::move(extras));
    case report_form::none:
        break;
    }
    return report_of<item_report>(console, std::move(path), std::move(extras));
}

} // namespace wsd
