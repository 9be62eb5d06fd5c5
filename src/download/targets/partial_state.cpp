#include "download/targets/partial_state.hpp"

#include "download/net/uri.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace wsd {

namespace {

using json = nlohmann::json;

const char* const state_format = "wsd partial download 1";

std::optional<std::int64_t> integer_field(const json& state, const char* name) {
    const auto field = state.find(name);
    if (field == state.end() || !field->is_number_integer())
        return std::nullopt;
    return field->get<std::int64_t>();
}

std::optional<std::uint64_t> unsigned_field(const json& state, const char* name) {
    const auto field = state.find(name);
    if (field == state.end() || !field->is_number_unsigned())
        return std::nullopt;
    return field->get<std::uint64_t>();
}

std::optional<std::string> text_field(const json& state, const char* name) {
    const auto field = state.find(name);
    if (field == state.end() || !field->is_string())
        return std::nullopt;
    return field->get<std::string>();
}

// A text field holds whatever bytes it was given (an identifier need not be UTF-8), which JSON
// text cannot always carry: where they are no UTF-8, the field holds them with U+FFFD for what is
// not, for people, and NAME_bytes holds them one number a byte, for the program.
void put_bytes(json& state, const std::string& name, const std::string& bytes) {
    state[name] = bytes;
    if (is_valid_utf8(bytes))
        return;
    json& numbers = state[name + "_bytes"] = json::array();
    for (const char byte : bytes)
        numbers.push_back(static_cast<unsigned char>(byte));
}

// The bytes of NAME_bytes where it is there, else the text of NAME.
std::optional<std::string> bytes_field(const json& state, const std::string& name) {
    const auto numbers = state.find(name + "_bytes");
    if (numbers == state.end())
        return text_field(state, name.c_str());
    if (!numbers->is_array() || !text_field(state, name.c_str()))
        return std::nullopt;
    std::string bytes;
    for (const json& number : *numbers) {
        if (!number.is_number_unsigned() || number.get<std::uint64_t>() > 0xff)
            return std::nullopt;
        bytes += static_cast<char>(number.get<std::uint64_t>());
    }
    return bytes;
}

// The "saved" object: nothing where it is not there; an error where it is not of this format.
std::optional<std::optional<saved_file>> saved_field(const json& state) {
    const auto field = state.find("saved");
    if (field == state.end())
        return std::optional<saved_file>();
    const auto device = field->is_object() ? unsigned_field(*field, "device") : std::nullopt;
    const auto inode = field->is_object() ? unsigned_field(*field, "inode") : std::nullopt;
    const auto bytes = field->is_object() ? integer_field(*field, "bytes") : std::nullopt;
    if (!device || !inode || !bytes)
        return std::nullopt;
    return saved_file{*device, *inode, *bytes};
}

// The "ranges" array, each range as [from, until, next_frame, bytes]; nothing where it is not of
// this format.
std::optional<std::vector<range_checkpoint>> ranges_field(const json& state, const char* name) {
    const auto field = state.find(name);
    if (field == state.end() || !field->is_array())
        return std::nullopt;
    std::vector<range_checkpoint> ranges;
    for (const json& range : *field) {
        if (!range.is_array() || range.size() != 4 ||
            !std::all_of(range.begin(), range.end(),
                         [](const json& number) { return number.is_number_integer(); }))
            return std::nullopt;
        ranges.push_back({range[0].get<std::int64_t>(), range[1].get<std::int64_t>(),
                          range[2].get<std::int64_t>(), range[3].get<std::int64_t>()});
    }
    return ranges;
}

// The checkpoint of one connection as earlier versions wrote it, `next_frame` and `bytes` under
// `prefix`: the one range [0, total_size).
std::optional<std::vector<range_checkpoint>>
one_connection_field(const json& state, std::int64_t total_size, const std::string& prefix) {
    const auto next_frame = integer_field(state, (prefix + "next_frame").c_str());
    const auto bytes = integer_field(state, (prefix + "bytes").c_str());
    if (!next_frame || !bytes)
        return std::nullopt;
    return std::vector<range_checkpoint>{{0, total_size, *next_frame, *bytes}};
}

// The labels' fields by name, as the state holds them.
constexpr std::pair<label_fields, const char*> label_names[] = {
    {0, "none"}, {first_label, "first"}, {second_label, "second"}, {both_labels, "both"}};

// The "labels" field, none where it is not there; not `readable` where it is not of this format.
struct labels_read {
    bool readable = true;
    std::optional<label_fields> labels = std::nullopt;
};

labels_read labels_field(const json& state) {
    if (state.find("labels") == state.end())
        return {};
    const auto name = text_field(state, "labels");
    for (const auto& [fields, known] : label_names)
        if (name == known)
            return {true, fields};
    return {false};
}

json ranges_text(const std::vector<range_checkpoint>& ranges) {
    json text = json::array();
    for (const range_checkpoint& range : ranges)
        text.push_back({range.from, range.until, range.next_frame, range.bytes});
    return text;
}

// Ranges that cover [0, total_size) in order, each reached on its segments and holding no more
// bytes than its place in the partial file of `part_size` bytes has room for.
bool hold(const std::vector<range_checkpoint>& ranges, const announced_sizes& sizes,
          std::int64_t part_size) {
    std::int64_t from = 0;
    for (const range_checkpoint& range : ranges) {
        const bool last = &range == &ranges.back();
        // An item of no bytes is one range of no offsets.
        const bool no_offsets = range.until <= range.from && sizes.total_size > 0;
        if (range.from != from || no_offsets || range.next_frame < range.from || range.bytes < 0 ||
            range.bytes > part_size - std::min(range.from, part_size) ||
            (!last && range.bytes > range.until - range.from) || sizes.segment_size <= 0 ||
            range.from % sizes.segment_size != 0 || range.next_frame % sizes.segment_size != 0)
            return false;
        from = range.until;
    }
    return !ranges.empty() && from == sizes.total_size;
}

// The first range as the one range of one connection: its bytes are the item's first. Of an
// answer that ran past the range's end, only the frames before the end were kept.
range_checkpoint prefix_of(const range_checkpoint& first, const announced_sizes& sizes) {
    const bool past_end = first.next_frame > first.until && first.until < sizes.total_size;
    return {0, sizes.total_size, past_end ? first.until : first.next_frame, first.bytes};
}

// One connection goes on from the first range, which starts at offset 0; the bytes of the others
// are not kept.
std::variant<resume_point, std::string> first_range_of(const std::vector<range_checkpoint>& ranges,
                                                       const std::vector<range_checkpoint>& durable,
                                                       const resume_context& run) {
    if (ranges.size() > 1 && ranges.front().next_frame == 0)
        return run.part_name + " holds no bytes of the first of its " +
               std::to_string(ranges.size()) +
               " ranges, and one connection continues that range only";
    const range_checkpoint from = prefix_of(ranges.front(), run.sizes);
    const range_checkpoint made_durable = prefix_of(durable.front(), run.sizes);
    // Never more made durable than kept.
    const bool within =
        made_durable.next_frame <= from.next_frame && made_durable.bytes <= from.bytes;
    return resume_point{{from}, {within ? made_durable : range_checkpoint{0, from.until, 0, 0}}};
}

// One range whose checkpoint made durable is ahead of the one kept.
bool durable_ahead(const std::vector<range_checkpoint>& ranges,
                   const std::vector<range_checkpoint>& durable) {
    return ranges.size() == 1 && durable.size() == 1 &&
           (durable.front().next_frame > ranges.front().next_frame ||
            durable.front().bytes > ranges.front().bytes);
}

} // namespace

std::string to_text(const partial_state& state) {
    json text = {
        {"format", state_format},
        {"total_size", state.total_size},
        {"segment_size", state.segment_size},
        {"ranges", ranges_text(state.ranges)},
        {"durable_ranges", ranges_text(state.durable_ranges)},
    };
    put_bytes(text, "uri", state.uri);
    put_bytes(text, "item", state.item);
    put_bytes(text, "boot_id", state.boot_id);
    if (!state.mirrors.empty())
        text["mirrors"] = state.mirrors;
    if (state.labels)
        for (const auto& [fields, name] : label_names)
            if (fields == *state.labels)
                text["labels"] = name;
    if (state.saved)
        text["saved"] = {{"device", state.saved->device},
                         {"inode", state.saved->inode},
                         {"bytes", state.saved->bytes}};
    return text.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<partial_state> parse_partial_state(std::string_view text) {
    const json state = json::parse(text, nullptr, false);
    if (!state.is_object() || text_field(state, "format") != state_format)
        return std::nullopt;
    const auto uri = bytes_field(state, "uri");
    const auto item = bytes_field(state, "item");
    const auto boot_id = bytes_field(state, "boot_id");
    const auto total_size = integer_field(state, "total_size");
    const auto segment_size = integer_field(state, "segment_size");
    const auto saved = saved_field(state);
    const auto labels = labels_field(state);
    const auto mirrors = state.find("mirrors");
    const bool mirrors_readable =
        mirrors == state.end() ||
        (mirrors->is_array() && std::all_of(mirrors->begin(), mirrors->end(),
                                            [](const json& uri) { return uri.is_string(); }));
    if (!uri || !item || !boot_id || !total_size || !segment_size || !saved || !labels.readable ||
        !mirrors_readable)
        return std::nullopt;
    // A state of one connection from an earlier version has no ranges.
    const bool one_connection = !state.contains("ranges");
    const auto ranges = one_connection ? one_connection_field(state, *total_size, "")
                                       : ranges_field(state, "ranges");
    const auto durable_ranges = one_connection
                                    ? one_connection_field(state, *total_size, "durable_")
                                    : ranges_field(state, "durable_ranges");
    if (!ranges || !durable_ranges)
        return std::nullopt;
    return partial_state{
        .uri = *uri,
        .item = *item,
        .total_size = *total_size,
        .segment_size = *segment_size,
        .boot_id = *boot_id,
        .saved = *saved,
        .ranges = *ranges,
        .durable_ranges = *durable_ranges,
        .labels = labels.labels,
        .mirrors = mirrors == state.end() ? std::vector<std::string>{}
                                          : mirrors->get<std::vector<std::string>>(),
    };
}

std::variant<resume_point, std::string> resume_from(const std::optional<std::string>& text,
                                                    const resume_context& run) {
    if (!text)
        return run.part_size > 0 ? run.part_name + " has no state beside it" : "";
    const std::optional<partial_state> state = parse_partial_state(*text);
    if (!state)
        return run.state_name + " cannot be read";
    // The URI may differ (another port, a mirror, a fresh token): the announcement decides.
    if (state->item != run.item)
        return run.state_name + " belongs to the download of " + state->item + " from " +
               net::shown_uri(state->uri);
    if (state->total_size != run.sizes.total_size || state->segment_size != run.sizes.segment_size)
        return run.state_name + " was begun under total_size " + std::to_string(state->total_size) +
               " and segment_size " + std::to_string(state->segment_size) +
               ", the server now announces total_size " + std::to_string(run.sizes.total_size) +
               " and segment_size " + std::to_string(run.sizes.segment_size);
    if (!hold(state->ranges, run.sizes, INT64_MAX) ||
        !hold(state->durable_ranges, run.sizes, INT64_MAX) ||
        durable_ahead(state->ranges, state->durable_ranges))
        return run.state_name + " is inconsistent";
    // After a reboot only what was made durable is sure to be in the file.
    const bool same_boot = !run.boot_id.empty() && state->boot_id == run.boot_id;
    const auto& ranges = same_boot ? state->ranges : state->durable_ranges;
    if (ranges.size() == 1 && ranges.front().bytes > run.part_size)
        return run.part_name + " holds " + std::to_string(run.part_size) +
               " bytes, fewer than the " + std::to_string(ranges.front().bytes) +
               " its state claims";
    if (!hold(ranges, run.sizes, run.part_size))
        return run.state_name + " is inconsistent";
    std::variant<resume_point, std::string> point =
        run.one_connection ? first_range_of(ranges, state->durable_ranges, run)
                           : resume_point{ranges, state->durable_ranges};
    if (resume_point* const from = std::get_if<resume_point>(&point))
        from->labels = state->labels;
    return point;
}

std::optional<announced_sizes> sizes_begun_under(const std::optional<std::string>& text,
                                                 const std::string& item) {
    const std::optional<partial_state> state = text ? parse_partial_state(*text) : std::nullopt;
    if (!state || state->item != item)
        return std::nullopt;
    return announced_sizes{state->total_size, state->segment_size};
}

bool saved_whole(std::string_view text, const saved_file& target) {
    const std::optional<partial_state> state = parse_partial_state(text);
    return state && state->saved == target;
}

} // namespace wsd
