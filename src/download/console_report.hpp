// The run's report on the console: what was sent, what the server announced, the progress and
// the result; or, for scripts, one JSON object at the end.
#pragma once

#include "download/segment_protocol.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace wsd {

// How the progress shows: not at all (nor any other line of the report), as a line per request
// ended by a carriage return, or as a meter redrawn in place a few times a second.
enum class progress_kind { none, plain, meter };

class console_report {
  public:
    using clock = std::chrono::steady_clock;

    // The report goes to `stream`: standard output, or standard error while the media goes to
    // standard output. `path` is where the bytes go, as the JSON object names it.
    console_report(progress_kind kind, bool json, std::FILE* stream, std::string path);

    void sent(const std::string& first_message);
    // The size reply as it came, with control characters made visible.
    void received(const std::string& reply);
    void sizes(std::int64_t total_size, std::int64_t segment_size);
    // Before each offset request.
    void progress(std::int64_t next_frame, std::int64_t total_size);
    // The bytes held so far, told as they arrive: cheap unless the meter is due for a redraw.
    void receiving(std::size_t bytes) {
        bytes_ = bytes;
        if (kind_ == progress_kind::meter && clock::now() >= next_draw_)
            draw_meter();
    }
    // `result` is the last line: what became of the bytes.
    void done(std::size_t bytes, std::int64_t total_size, const std::string& result);

    // A line on standard error, the meter erased first so that the line stands alone.
    void note(const std::string& line);
    // The line before another attempt: what failed, the offset the next one asks for (against
    // the total, once announced) and when it comes.
    void retrying(const std::string& what_failed, std::int64_t next_frame, int retry, int retries,
                  double wait_seconds);
    // The run has ended with `status`, and `error` (the diagnostic) when it failed: the JSON
    // object, when asked for. Only the first call counts.
    void finished(int status, const std::string& error = "");

  private:
    void print(const std::string& text);
    void draw_meter();
    void erase_meter();

    progress_kind kind_;
    bool json_;
    std::FILE* stream_;
    std::string path_;
    clock::time_point started_ = clock::now();
    // The meter's rate counts from the first request.
    clock::time_point fetch_started_ = started_;
    clock::time_point next_draw_ = clock::time_point::max();
    // How wide the meter line on the console is; 0 when none is shown.
    std::size_t meter_width_ = 0;
    std::optional<announced_sizes> sizes_;
    std::size_t bytes_ = 0;
    int retries_ = 0;
    bool finished_ = false;
};

// A note on standard error, "wsd: " and the text on one line.
void print_note(const std::string& text);

} // namespace wsd
