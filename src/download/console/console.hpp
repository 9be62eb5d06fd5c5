// The console: the one owner of every line the program writes to standard output and standard
// error, and the reports of the items being downloaded, in plain, meter or JSON form.
#pragma once

#include "download/protocol/segment_protocol.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wsd {

// The columns of the terminal that `stream` is; 0 when it is no terminal or does not say.
std::size_t terminal_width(std::FILE* stream);

// Every line goes through here, so that a line redrawn in place (the meter) is erased before any
// other, on either stream. Safe to call from several threads.
class console {
  public:
    // The report goes to `report_stream`: standard output, or standard error while the media
    // goes to standard output.
    // `notes`: whether notes that are no errors show (retry lines, what a run found, warnings);
    // -q keeps them off.
    explicit console(std::FILE* report_stream, bool notes = true);
    // A console that holds every line of one item until release() shows them on `shown_by`
    // together, so that items running side by side never interleave their reports.
    explicit console(console& shown_by);
    console(const console&) = delete;
    console& operator=(const console&) = delete;

    // A note on standard error: "wsd: " and the text on one line, outside text made harmless;
    // shown only where notes are.
    void note(const std::string& text, bool even_when_quiet = false);
    // The same for an error, "wsd: error: " and the text, which always shows.
    void error(const std::string& text);
    // Report text as it is, flushed when `flush` (a progress line without a line break).
    void report(const std::string& text, bool flush = false);
    // Output of an --exec command, as it is, on standard error. A held console shows what it holds
    // first, so that the command's lines follow the item's report and none is kept in memory.
    void pass_through(const std::string& text);
    // A line of -v or --trace, as it is, on `stream` (standard error or the trace file).
    void trace_line(std::FILE* stream, const std::string& line);
    // The columns a redrawn line may take: the terminal's, 80 where the report goes elsewhere.
    std::size_t report_width() const;
    // A line redrawn in place: it stays until the next line of any kind. A held console keeps
    // it, with the `bytes` it shows, for the board instead.
    void redraw(std::string line, std::size_t bytes = 0);
    // Lines redrawn in place together, one a line (a board of several items): they stay until
    // the next line of any kind.
    void redraw_board(const std::vector<std::string>& lines, std::size_t bytes = 0);
    // What a held console was last asked to redraw, and the bytes it showed.
    std::pair<std::string, std::size_t> last_redrawn();
    // The bytes an item ended with, saved and received, told as its report ends: the meter may
    // have shown fewer at its last redraw.
    void ended_with(std::size_t bytes);
    std::size_t bytes_at_end();
    // Puts the bytes on their way: at the end of a run, before its status is decided.
    bool flush_standard_output();
    // A line on standard error at once, even from a console that holds the item's other lines:
    // the JSON lines of --progress=json, which a reader tells from notes by their first byte.
    void progress_line(const std::string& line);
    // The held lines, shown whole on the console they were held for; nothing for any other.
    void release();

  private:
    void erase_redrawn();
    void write_note(const std::string& text);
    // `text` on standard error, after the report so far.
    void write_error_stream(const std::string& text);
    // Writes the pieces in order, each on its stream, with nothing of another between them.
    void show_whole(const std::vector<std::pair<std::FILE*, std::string>>& pieces);
    // Keeps `text` for `stream` instead of writing it when this console holds its lines.
    bool held(std::FILE* stream, const std::string& text);

    std::mutex mutex_;
    std::FILE* report_stream_;
    bool notes_;
    // The report and standard error show on one terminal: a note ends a progress line first.
    bool one_terminal_;
    // A progress line, ended by a carriage return alone, is the last thing the report showed.
    bool line_open_ = false;
    // How wide the line redrawn in place is; 0 when none is shown.
    std::size_t redrawn_width_ = 0;
    // How many lines the board shows; 0 when none is shown.
    std::size_t board_lines_ = 0;
    std::pair<std::string, std::size_t> last_redrawn_;
    std::size_t bytes_at_end_ = 0;
    console* shown_by_ = nullptr;
    std::vector<std::pair<std::FILE*, std::string>> held_;
};

// How an item's report shows: not at all (notes and the diagnostic aside), as lines with a
// progress line per request, as a meter redrawn in place a few times a second, or as one JSON
// object at the end.
enum class report_form { none, plain, meter, json };

// What an item's report tells beside its form.
struct report_extras {
    // The item's identifier and URI (without user information), as the JSON lines name them.
    std::string item = {};
    std::string uri = {};
    // --progress=json: a JSON line on standard error about every 0.5 s while the item runs, and
    // one at its end.
    bool progress_lines = false;
    // --spider: the item ends with its announcement, and its JSON object tells that alone.
    bool spider = false;
};

// The report of one item, called from the thread that downloads it. This base records what
// the JSON object and the meter need and shows nothing: the report of `--progress=none` and
// `-q`. Notes and retry lines show in every form.
class item_report {
  public:
    using clock = std::chrono::steady_clock;

    // `path` is where the bytes go, as the JSON object names it.
    item_report(console& console, std::string path, report_extras extras = {});
    virtual ~item_report() = default;
    item_report(const item_report&) = delete;
    item_report& operator=(const item_report&) = delete;

    virtual void sent(const std::string& first_message) { (void)first_message; }
    // The size reply as it came.
    virtual void received(const std::string& reply) { (void)reply; }
    virtual void sizes(std::int64_t total_size, std::int64_t segment_size);
    // Before each offset request.
    virtual void progress(std::int64_t next_frame, std::int64_t total_size);
    // With several connections, each range's span and the bytes it holds, as they arrive.
    struct range_shown {
        std::int64_t span;
        std::size_t bytes;
        // The source it last came from, where the item has several.
        std::string source = {};
    };
    virtual void ranges(const std::vector<range_shown>& shown) { (void)shown; }
    // Whether ranges() shows anything: the figures need not be built otherwise.
    virtual bool shows_ranges() const { return false; }
    // The bytes held so far, told as they arrive: must stay cheap.
    virtual void receiving(std::size_t bytes) { bytes_ = bytes; }
    // The connections working on the item now, told as their count changes.
    virtual void connections(int count) { (void)count; }
    // The bytes an earlier -c run kept, which the item starts with, once announced.
    virtual void continues_with(std::size_t bytes) { (void)bytes; }
    // `result` is the last line: what became of the bytes.
    virtual void done(std::size_t bytes, std::int64_t total_size, const std::string& result);
    // The line before another attempt: what failed, the offset the next one asks for (against
    // the total, once announced) and when it comes.
    void retrying(const std::string& what_failed, std::int64_t next_frame, int retry, int retries,
                  double wait_seconds);
    // The item has ended with `status`, and `error` (the diagnostic) when it failed: the
    // diagnostic on standard error, and the JSON object when asked for. Only the first call of
    // this or stopped() counts.
    void finished(int status, const std::string& error = "");
    // The item was cut short by `signal` (0: by --fail-fast, after another item failed), with
    // the exit status the process ends with: the diagnostic says why, then `where` (the offset,
    // what is kept), and `kept` names the partial file left for another run, if any.
    void stopped(int signal, const std::string& where = "", const std::string& kept = "");
    // The item was cut short by `signal` and has said nothing of it: only the JSON form, which has
    // an object for every item, says so.
    virtual void cut_short(int signal) { (void)signal; }

    // The subprotocol agreed on (--subprotocol), which the JSON object names.
    void agreed_subprotocol(std::string name) {
        const std::lock_guard lock(mutex_);
        subprotocol_ = std::move(name);
    }
    // Over several sources (-u given again): what each brought, and why it was left out (empty
    // where it was not), for the JSON object.
    struct source_shown {
        std::string uri;
        std::uint64_t bytes;
        std::string dropped;
    };
    void sources_used(std::vector<source_shown> sources) {
        const std::lock_guard lock(mutex_);
        sources_ = std::move(sources);
    }
    // -x auto: the connections that brought bytes, for the JSON object.
    void connections_used(int count) {
        const std::lock_guard lock(mutex_);
        connections_ = count;
    }
    // A note about the item on standard error, and an error that always shows.
    void note(const std::string& text) { console_.note(text); }
    void error(const std::string& text) { console_.error(text); }
    // One item of several: the JSON object names it by identifier and URI (without user
    // information).
    void name_item(std::string item, std::string uri) {
        const std::lock_guard lock(mutex_);
        item_ = std::move(item);
        uri_ = std::move(uri);
    }

  protected:
    // The diagnostic as standard error shows it: "item_2: ..." when the item is one of several.
    std::string named(const std::string& error) const;
    // How the item ended, for the JSON form.
    struct item_end {
        int status;
        std::string error;
        // Cut short by a signal or --fail-fast, and the partial file kept then.
        bool stopped = false;
        std::string kept = {};
    };
    // The end of the report in the JSON form, with mutex_ held.
    virtual void ended(const item_end& end) { (void)end; }

    console& console_;
    std::string path_;
    const report_extras extras_;
    clock::time_point started_ = clock::now();
    // Guards what the connections of one item tell it from their threads; the bytes are told too
    // often for a lock.
    std::mutex mutex_;
    std::optional<announced_sizes> sizes_;
    std::atomic<std::size_t> bytes_ = 0;
    int retries_ = 0;
    // Empty unless the item is one of several.
    std::string item_;
    std::string uri_;
    // Empty unless one was agreed on.
    std::string subprotocol_;
    std::vector<source_shown> sources_;
    int connections_ = 0;

  private:
    bool finished_ = false;
};

// The report of one item in the form asked for.
std::unique_ptr<item_report> make_item_report(report_form form, console& console, std::string path,
                                              report_extras extras = {});

} // namespace wsd
