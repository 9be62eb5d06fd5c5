// What -v and --trace show of a download: what happens (connecting, the proxy, TLS), the opening
// handshake's lines, the messages sent and a summary of each answer, and with --trace every frame
// with the start of its payload, each line with the time since the run began.
#pragma once

#include "download/console.hpp"

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace wsd {

struct watch_settings {
    bool verbose = false;
    // A file for the trace, "-" for standard error; empty: no trace.
    std::string trace_file = {};
    // The whole payload of each frame in the trace, not its first bytes.
    bool all_bytes = false;

    bool any() const { return verbose || !trace_file.empty(); }
};

// What -v shows is said on standard error; the trace has it too, among the frames. Every line
// goes through the console. Safe to call from several threads.
class watch {
  public:
    // Opens the trace file; throws failure (command_line) when it cannot be.
    watch(console& console, const watch_settings& settings);
    ~watch();
    watch(const watch&) = delete;
    watch& operator=(const watch&) = delete;

    // "* ": what happens.
    void info(const std::string& text);
    // "> " and "< ": a header sent and received, line by line as it went, credentials redacted.
    void header_sent(std::string_view header);
    void header_received(std::string_view header);
    // "{ ": a message sent, as the protocol reads it.
    void sent(const std::string& what);
    // "} ": a summary of what came back.
    void answered(const std::string& what);

    // Whether frames are traced at all.
    bool tracing() const { return trace_ != nullptr; }
    // How many bytes of a payload the trace shows.
    std::size_t shown_bytes(std::size_t length) const;
    // A frame sent ("=>") or received ("<="): its kind, flags and length, and its first bytes, of
    // `shown`: the payload, or as much of its start as the trace shows.
    void frame(bool sent, const std::string& kind, std::size_t length, std::string_view shown);

  private:
    void lines(char mark, std::string_view text, bool redact);
    void put(const std::string& line, bool trace_only);

    console& console_;
    bool verbose_;
    bool all_bytes_;
    std::FILE* trace_ = nullptr;
    bool trace_owned_ = false;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// A header line with the value of Authorization and Proxy-Authorization as "[redacted]".
std::string redacted_header_line(std::string_view line);

// The bytes as a dump: 16 a line, their offset, hexadecimal and printable ASCII ('.' otherwise).
std::string hex_dump(std::string_view bytes);

// The watch for `settings`, none when they ask for nothing.
std::shared_ptr<watch> make_watch(console& console, const watch_settings& settings);

} // namespace wsd
