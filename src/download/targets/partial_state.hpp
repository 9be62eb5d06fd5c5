// The state beside a partial file: which download its bytes belong to and how far they go, as
// text and back, and whether a run may go on from it. Plain values, no I/O.
#pragma once

#include "download/checkpoint.hpp"
#include "download/protocol/segment_protocol.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wsd {

// The file that the partial file became once it held every byte: the rename keeps its device and
// inode, which no other file has while it lives.
struct saved_file {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t bytes = 0;

    bool operator==(const saved_file&) const = default;
};

// As stored: the numbers are those read, which a state written by hand or torn may make wrong.
struct partial_state {
    std::string uri;
    std::string item;
    std::int64_t total_size = 0;
    std::int64_t segment_size = 0;
    // The boot it was written in: a run after a reboot, whose page cache is gone, may go on only
    // from the checkpoints made durable on disk.
    std::string boot_id;
    // Written just before the partial file is named the target: what the target is then.
    std::optional<saved_file> saved;
    // Every range's last checkpoint, and the last made durable; one connection's download is the
    // one range [0, total_size).
    std::vector<range_checkpoint> ranges = {};
    std::vector<range_checkpoint> durable_ranges = {};
    // Which header fields the server labels its frames' offsets in, once learnt: a run that goes
    // on holds its first answers against them. States of earlier versions have none.
    std::optional<label_fields> labels = std::nullopt;
    // The item's further sources beside `uri` (-u given again), as shown; states of one source,
    // and of earlier versions, have none.
    std::vector<std::string> mirrors = {};

    bool operator==(const partial_state&) const = default;
};

// The state's file: a line of JSON.
std::string to_text(const partial_state& state);
// The state in `text`; nothing where the text is none of this format: not JSON, another format,
// a field missing or of another type. Earlier versions wrote the checkpoint of one connection as
// next_frame and bytes, with durable_next_frame and durable_bytes: read as the one range.
std::optional<partial_state> parse_partial_state(std::string_view text);

// What this run holds a stored state against.
struct resume_context {
    std::string item;
    announced_sizes sizes;
    // This boot's id; empty where unknown, which no state matches.
    std::string boot_id;
    // The bytes the partial file holds.
    std::int64_t part_size = 0;
    // What the reasons name.
    std::string part_name;
    std::string state_name;
    // The run goes on over one connection: of the ranges of several, only the first is continued.
    bool one_connection = false;
};

// Where a run goes on from a partial file: the ranges to go on from (over one connection, the one
// range [0, total_size)), and those known durable, which the state keeps claiming until the next
// are made durable.
struct resume_point {
    std::vector<range_checkpoint> ranges = {};
    std::vector<range_checkpoint> durable_ranges = {};
    // What the state says of the server's labels.
    std::optional<label_fields> labels = std::nullopt;

    bool operator==(const resume_point&) const = default;
};

// Holds the stored state's text (nothing: there is no state) against this run: where it goes on
// from, or why it starts from offset 0 instead, as said on standard error ("" where there is
// nothing to say: neither state nor bytes).
std::variant<resume_point, std::string> resume_from(const std::optional<std::string>& text,
                                                    const resume_context& run);

// The sizes that the stored state (nothing: there is none) of the download of `item` was begun
// under: nothing where it cannot be read or is another item's, as resume_from tells.
std::optional<announced_sizes> sizes_begun_under(const std::optional<std::string>& text,
                                                 const std::string& item);

// Whether the stored state's text tells that the download was saved whole as `target` (what the
// target is now): a run stopped after naming the partial file the target, before removing the
// state.
bool saved_whole(std::string_view text, const saved_file& target);

} // namespace wsd
