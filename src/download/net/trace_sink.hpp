// Where a connection tells what happens on it (-v, --trace): the few calls the connecting and
// reading code makes, so that it needs no more of the console than this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wsd {

// A message being received, as its trace has it so far.
struct message_trace {
    // Its bytes so far.
    std::size_t length = 0;
    // Its first bytes, or the bytes not dumped yet once the line naming it is written.
    std::string held;
    // Where `held` starts in the message.
    std::size_t held_from = 0;
    // The line naming it is written; its length was not known then.
    bool named = false;
    bool in_fragments = false;
};

class trace_sink {
  public:
    virtual ~trace_sink() = default;

    // "* ": what happens.
    virtual void info(const std::string& text) = 0;
    // "> " and "< ": a header sent and received, line by line as it went, credentials redacted;
    // of the one sent, the lines named in `secret` too (read from files).
    virtual void header_sent(std::string_view header, const std::vector<std::string>& secret) = 0;
    virtual void header_received(std::string_view header) = 0;

    // Whether frames are traced at all.
    virtual bool tracing() const = 0;
    // A frame sent ("=>") or received ("<="): its kind, flags and length, and its first bytes, of
    // `shown`: the payload, or as much of its start as the trace shows.
    virtual void frame(bool sent, const std::string& kind, std::size_t length,
                       std::string_view shown) = 0;
    // `bytes` of a message received, its last when `done`, traced in `message` as frame() would
    // trace it whole. `to_come`: how many bytes of it are still to come, once known.
    virtual void received(message_trace& message, std::string_view bytes, bool done,
                          const std::string& kind, std::optional<std::uint64_t> to_come) = 0;
};

} // namespace wsd
