// What -v and --trace show of a download: what happens (connecting, the proxy, TLS), the opening
// handshake's lines, the messages sent and a summary of each answer, and with --trace every frame
// with the start of its payload, each line with the time since the run began.
#pragma once

#include "download/console/console.hpp"
#include "download/net/trace_sink.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wsd {

struct trace_settings {
    bool verbose = false;
    // A file for the trace, "-" for standard error; empty: no trace.
    std::string trace_file = {};
    // The whole payload of each frame in the trace, not its first bytes.
    bool all_bytes = false;
    // How long a trace whose reader takes nothing (a FIFO, a socket) may hold the download up.
    std::chrono::milliseconds stall_bound = std::chrono::seconds(60);

    bool any() const { return verbose || !trace_file.empty(); }
};

// What -v shows is said on standard error; the trace has it too, among the frames. Every line
// goes through the console but those of a trace file, which has its own lock. A trace file that
// cannot be written is said once and left: the download goes on. Safe to call from several
// threads.
class trace_log : public trace_sink {
  public:
    // Opens the trace file, created 0600 (it holds headers) but for the umask; throws failure
    // (command_line) when it cannot be. A FIFO that no one reads is said and left, never waited
    // for.
    trace_log(console& console, const trace_settings& settings);
    ~trace_log() override;
    trace_log(const trace_log&) = delete;
    trace_log& operator=(const trace_log&) = delete;

    // "* ": what happens.
    void info(const std::string& text) override;
    // "> " and "< ": a header sent and received, line by line as it went, credentials redacted;
    // of the one sent, the lines named in `secret` too (read from files).
    void header_sent(std::string_view header, const std::vector<std::string>& secret) override;
    void header_received(std::string_view header) override;
    // "{ ": a message sent, as the protocol reads it.
    void sent(const std::string& what);
    // "} ": a summary of what came back.
    void answered(const std::string& what);

    // Whether frames are traced at all.
    bool tracing() const override { return tracing_; }
    // How many bytes of a payload the trace shows.
    std::size_t shown_bytes(std::size_t length) const;
    // A frame sent ("=>") or received ("<="): its kind, flags and length, and its first bytes, of
    // `shown`: the payload, or as much of its start as the trace shows.
    void frame(bool sent, const std::string& kind, std::size_t length,
               std::string_view shown) override;
    // `bytes` of a message received, its last when `done`, traced in `message` as frame() would
    // trace it whole. `to_come`: how many bytes of it are still to come, once known. A whole
    // dump too long to hold is written as its bytes come, after the line naming the message.
    void received(message_trace& message, std::string_view bytes, bool done,
                  const std::string& kind, std::optional<std::uint64_t> to_come) override;

  private:
    // Each line redacted as redacted_header_line() has it.
    void lines(char mark, std::string_view text, const std::vector<std::string>& secret);
    void put(const std::string& line, bool trace_only);
    // The dump of `bytes`, `first` the offset of the first, in the trace.
    void dump(std::string_view bytes, std::size_t first);
    // Stamped lines into the trace, each ended by a line break.
    void trace_lines(std::string_view lines, std::string_view indent = "");
    void write_trace(std::string_view text);
    // The one note of a trace that cannot be written, and why.
    void left_trace(const std::string& why);

    console& console_;
    bool verbose_;
    bool all_bytes_;
    std::chrono::milliseconds stall_bound_;
    std::string trace_name_;
    bool trace_to_stderr_ = false;
    std::mutex trace_mutex_;
    // The trace file, -1 for none or once it failed.
    int trace_fd_ = -1;
    std::atomic<bool> tracing_ = false;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// A header line with the values of Authorization, Proxy-Authorization, Cookie and Set-Cookie, and
// of the lines named in `secret`, as "[redacted]".
std::string redacted_header_line(std::string_view line,
                                 const std::vector<std::string>& secret = {});

// The bytes as a dump: 16 a line, their offset (from `first`), hexadecimal and printable ASCII
// ('.' otherwise).
std::string hex_dump(std::string_view bytes, std::size_t first = 0);

// The trace log for `settings`, none when they ask for nothing.
std::shared_ptr<trace_log> make_trace_log(console& console, const trace_settings& settings);

} // namespace wsd
