// Where the media bytes of a download end up: a file saved under the target's name, the -c
// partial file, or a stream. The range download writes the bytes of its ranges at their offsets
// into the target's file, or over one connection in order into the sink the target hands out, and
// tells it how far the ranges have come; it never learns which kind of target it writes into.
#pragma once

#include "download/answer_sink.hpp"
#include "download/checkpoint.hpp"
#include "download/protocol/segment_protocol.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace wsd {

class target {
  public:
    virtual ~target() = default;

    // Called once the server has announced the sizes, before the first byte arrives: the ranges
    // an earlier run left to go on from (one connection's as one range), none for a fresh
    // download. Throws failure.
    virtual std::vector<range_checkpoint> start(const announced_sizes& sizes) = 0;

    // The sizes announced to the earlier run whose bytes start() would go on from; nothing for a
    // fresh download. Known before start(): a source that announces others cannot continue them.
    virtual std::optional<announced_sizes> continued_sizes() const { return std::nullopt; }

    // Whether ranges can be written at their offsets into file(): where not, the download goes
    // in order over one connection.
    virtual bool takes_ranges() const { return true; }
    // The file, owned here, into which the ranges write their bytes at their offsets, open for
    // reading and writing; for a stream, one that holds them until they go out in order.
    virtual int file() = 0;
    // The sink, owned here, of a download in order over one connection whose one range has come
    // to `from`: a small buffer written into file(), or a stream written as the bytes settle.
    // Called once, after start(). Throws failure.
    virtual answer_sink& in_order(const range_checkpoint& from, const announced_sizes& sizes) = 0;
    // Where the ranges' bytes go out in order of offset as they become whole, from file(), which
    // then holds them only until they are out; -1 where file() is the result.
    virtual int stream() { return -1; }
    // Whether the bytes go out as they come, so that nothing can be held back once they are.
    virtual bool streamed() const { return false; }

    // After a complete answer of any range: how far every range has come. Their bytes in file()
    // are written; those in the sink in order are the target's to write first. Throws failure.
    virtual void keep(const std::vector<range_checkpoint>& reached) { (void)reached; }
    // Every range is complete and the first `length` bytes are the download, in order in file()
    // or in the sink in order (for a stream: gone out): make the result whole. Throws failure.
    virtual void finish(std::size_t length) = 0;

    // Which header fields an earlier run learnt that the server labels its frames' offsets in:
    // nothing where none did. Known once start() has been called.
    virtual std::optional<label_fields> known_labels() const { return std::nullopt; }
    // What this run has learnt of them, for a later run to check its first answers by.
    virtual void learnt_labels(label_fields fields) { (void)fields; }

    // Whether an earlier run saved the whole download already, stopped before it could tidy up:
    // nothing is left to fetch or save.
    virtual bool saved_already() const { return false; }
    // What the report's last line names.
    virtual std::string name() const = 0;
    // The report's last line: what became of the bytes.
    virtual std::string result() const { return "saved as " + name(); }
};

} // namespace wsd
