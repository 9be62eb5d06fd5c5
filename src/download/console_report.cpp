/*
 * Turns the events of one download into report text on a chosen stream, and into a closing JSON
 * object when that was asked for. Report lines pass through print(), which drops them for the kind
 * none, while sizes, byte count and retries are recorded whatever the kind, because the JSON
 * object and later lines read them. In meter form progress() starts the clock, receiving() redraws
 * when due, and done() and note() erase the meter before they write.
 */
#include "download/console_report.hpp"

#include "download/console_text.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace wsd {

namespace {

// At most this many meter redraws a second: enough to look alive, few enough to cost nothing.
constexpr auto redraw_interval = std::chrono::milliseconds(200);

} // namespace

console_report::console_report(progress_kind kind, bool json, std::FILE* stream, std::string path)
    : kind_(kind), json_(json), stream_(stream), path_(std::move(path)) {}

void console_report::print(const std::string& text) {
    if (kind_ != progress_kind::none)
        std::fwrite(text.data(), 1, text.size(), stream_);
}

void console_report::sent(const std::string& first_message) {
    print("sent message: " + first_message + "\n");
}

void console_report::received(const std::string& reply) {
    print("recieved message: " + printable(reply) + "\n");
}

void console_report::sizes(std::int64_t total_size, std::int64_t segment_size) {
    // Kept even when nothing prints: until this is set, the meter takes the total as 0, a retry
    // line leaves out the offset and the JSON sizes are null.
    sizes_ = announced_sizes{total_size, segment_size};
    print("total_size: " + std::to_string(total_size) + "\n");
    print("segment_size: " + std::to_string(segment_size) + "\n");
}

void console_report::progress(std::int64_t next_frame, std::int64_t total_size) {
    if (kind_ == progress_kind::meter) {
        // The maximum marks that no request has been made yet, and holds back every redraw in
        // receiving(). The first request starts the rate's clock and makes a redraw due at once;
        // later ones, retries included, leave both alone.
        if (next_draw_ == clock::time_point::max()) {
            fetch_started_ = clock::now();
            next_draw_ = fetch_started_;
        }
        receiving(bytes_);
        return;
    }
    print(std::to_string(next_frame) + "/" + std::to_string(total_size) + "\r");
    // No line break: flushed so that a terminal shows it at once.
    std::fflush(stream_);
}

void console_report::draw_meter() {
    const clock::time_point now = clock::now();
    next_draw_ = now + redraw_interval;
    const std::chrono::duration<double> elapsed = now - fetch_started_;
    std::string line = meter_line(bytes_, sizes_ ? sizes_->total_size : 0, elapsed.count());
    const std::size_t width = line.size();
    // Spaces over what is left of a longer line before.
    line.resize(std::max(width, meter_width_), ' ');
    print(line + "\r");
    std::fflush(stream_);
    // The width without the padding: after a line of 40 columns, one of 36 gets four spaces and 36
    // is stored, since the last four columns are already blank.
    meter_width_ = width;
}

void console_report::erase_meter() {
    if (meter_width_ == 0)
        return;
    print(std::string(meter_width_, ' ') + "\r");
    meter_width_ = 0;
}

void console_report::done(std::size_t bytes, std::int64_t total_size, const std::string& result) {
    bytes_ = bytes;
    erase_meter();
    print(std::to_string(bytes) + "/" + std::to_string(total_size) + "\n");
    print(result + "\n");
}

void console_report::note(const std::string& line) {
    erase_meter();
    // stderr is a separate stream, so pending report text, the erasure included, must go out first
    // to keep the order on a shared terminal.
    std::fflush(stream_);
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", line.c_str());
}

void console_report::finished(int status, const std::string& error) {
    // The exchange comes first so that the call counts even without JSON.
    if (std::exchange(finished_, true) || !json_)
        return;
    const std::chrono::duration<double> seconds = clock::now() - started_;
    nlohmann::ordered_json object = {
        {"status", status},
        {"path", path_},
        {"bytes", bytes_},
        {"total_size", sizes_ ? nlohmann::ordered_json(sizes_->total_size) : nullptr},
        {"segment_size", sizes_ ? nlohmann::ordered_json(sizes_->segment_size) : nullptr},
        {"seconds", seconds.count()},
        {"retries", retries_},
    };
    if (status != 0)
        object["error"] = error;
    // Text from the command line or the server need not be UTF-8: such bytes show as U+FFFD.
    const std::string text =
        object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    // Written directly, as print() would drop the object when the kind is none.
    std::fwrite(text.data(), 1, text.size(), stream_);
    std::fflush(stream_);
}

void console_report::retrying(const std::string& what_failed, std::int64_t next_frame, int retry,
                              int retries, double wait_seconds) {
    ++retries_;
    char wait[32];
    std::snprintf(wait, sizeof wait, "%.1f", wait_seconds);
    std::string shown_wait = wait;
    // Whole seconds lose their decimal: 2.0 shows as "2", 0.5 stays "0.5".
    if (shown_wait.ends_with(".0"))
        shown_wait.resize(shown_wait.size() - 2);
    const std::string at = sizes_ ? "; at offset " + std::to_string(next_frame) + " of " +
                                        std::to_string(sizes_->total_size)
                                  : "";
    note("wsd: " + printable_line(what_failed + at + "; retry " + std::to_string(retry) + " of " +
                                  std::to_string(retries) + " in " + shown_wait + " s"));
}

void print_note(const std::string& text) {
    // The line break is added after escaping, which would turn it into \x0a.
    const std::string line = "wsd: " + printable_line(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

} // namespace wsd
