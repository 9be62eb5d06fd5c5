// The state beside a partial file is read from disk, where anyone may have written it: any text
// either reads as a state that survives being written and read again, or is not read at all;
// held against a run, it either gives a point to go on from that the partial file and the
// announcement allow, or a reason that names the state or the partial file.
#include "download/targets/partial_state.hpp"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

const std::string part_name = "item.mp4.part";
const std::string state_name = "item.mp4.part.state";

bool reachable(std::int64_t next_frame, std::int64_t segment_size) {
    return next_frame == 0 ||
           (segment_size > 0 && next_frame > 0 && next_frame % segment_size == 0);
}

// Ranges one after the other from 0 to the total size, none of whose bytes lie past the partial
// file's end (a range with none may start past it); ranges of no offsets only in an item of no
// bytes (a total size of 0 or less), as the state's own check has it.
bool cover(const std::vector<wsd::range_checkpoint>& ranges, const wsd::announced_sizes& sizes,
           std::int64_t part_size) {
    std::int64_t from = 0;
    for (const wsd::range_checkpoint& range : ranges) {
        const bool no_offsets = range.until <= range.from && sizes.total_size > 0;
        if (range.from != from || no_offsets || range.bytes < 0 ||
            (range.bytes > 0 && range.bytes > part_size - range.from) ||
            !reachable(range.next_frame, sizes.segment_size))
            return false;
        from = range.until;
    }
    return !ranges.empty() && from == sizes.total_size;
}

void check_against(const std::string& text, const wsd::partial_state& state,
                   const wsd::resume_context& run) {
    const auto resumed = wsd::resume_from(text, run);
    if (const auto* reason = std::get_if<std::string>(&resumed)) {
        if (!reason->starts_with(state_name + " ") && !reason->starts_with(part_name + " "))
            std::abort();
        return;
    }
    const wsd::resume_point& point = std::get<wsd::resume_point>(resumed);
    const wsd::announced_sizes& sizes = run.sizes;
    if (state.item != run.item || state.total_size != sizes.total_size ||
        state.segment_size != sizes.segment_size)
        std::abort();
    if (!run.one_connection) {
        if (!cover(point.ranges, sizes, run.part_size) ||
            !cover(point.durable_ranges, sizes, std::numeric_limits<std::int64_t>::max()))
            std::abort();
        return;
    }
    // One connection: one range from 0, its checkpoint within the partial file, and no more made
    // durable than kept.
    if (point.ranges.size() != 1 || point.durable_ranges.size() != 1)
        std::abort();
    const wsd::range_checkpoint& from = point.ranges.front();
    const wsd::range_checkpoint& durable = point.durable_ranges.front();
    if (from.from != 0 || !reachable(from.next_frame, sizes.segment_size) || from.bytes < 0 ||
        from.bytes > run.part_size || durable.next_frame > from.next_frame ||
        durable.bytes > from.bytes || durable.bytes < 0 ||
        !reachable(durable.next_frame, sizes.segment_size))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // An identifier is whatever bytes the user or the list gave: the state keeps it as it is.
    const wsd::partial_state of_item{.uri = "ws://127.0.0.1:9/", .item = text, .boot_id = text};
    if (wsd::parse_partial_state(wsd::to_text(of_item)) != of_item)
        std::abort();
    const std::optional<wsd::partial_state> state = wsd::parse_partial_state(text);
    if (!state) {
        // What cannot be read says so, and never tells that a download was saved.
        const wsd::resume_context run{
            .item = "item", .sizes = {1, 1}, .part_name = part_name, .state_name = state_name};
        if (std::get<std::string>(wsd::resume_from(text, run)) != state_name + " cannot be read" ||
            wsd::saved_whole(text, {}))
            std::abort();
        return 0;
    }
    const std::string written = wsd::to_text(*state);
    if (written.empty() || written.back() != '\n' || written.find('\n') != written.size() - 1 ||
        wsd::parse_partial_state(written) != state)
        std::abort();
    if (state->saved && !wsd::saved_whole(text, *state->saved))
        std::abort();
    // Held against the run it claims to belong to, in this boot and after a reboot, with a partial
    // file of as many bytes as it claims and of fewer, over one connection and several.
    const std::int64_t kept = state->ranges.empty() ? 0 : state->ranges.front().bytes;
    const std::int64_t durable =
        state->durable_ranges.empty() ? 0 : state->durable_ranges.front().bytes;
    const std::int64_t claimed[] = {
        0, kept, kept - 1, durable, state->total_size, std::numeric_limits<std::int64_t>::max()};
    for (const std::int64_t part_size : claimed) {
        if (part_size < 0)
            continue;
        for (const std::string& boot_id : {state->boot_id, state->boot_id + "x"}) {
            for (const bool one_connection : {false, true})
                check_against(text, *state,
                              {.item = state->item,
                               .sizes = {state->total_size, state->segment_size},
                               .boot_id = boot_id,
                               .part_size = part_size,
                               .part_name = part_name,
                               .state_name = state_name,
                               .one_connection = one_connection});
        }
    }
    return 0;
}
