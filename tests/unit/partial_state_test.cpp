// The state beside a -c partial file: written and read back unchanged, and held against the run
// that finds it, which goes on from its checkpoint only when every field is there, of its type,
// for the same item and announcement, and adds up.
#include "download/targets/partial_state.hpp"
#include "support/case_names.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace wsd {

void PrintTo(const resume_point& point, std::ostream* os) {
    for (const auto& [name, ranges] :
         {std::pair{"ranges", &point.ranges}, std::pair{"durable ranges", &point.durable_ranges}}) {
        *os << name;
        for (const range_checkpoint& range : *ranges)
            *os << " [" << range.from << ", " << range.until << ") at " << range.next_frame << " ("
                << range.bytes << " bytes)";
        *os << ", ";
    }
    *os << "labels " << (point.labels ? std::to_string(*point.labels) : "unknown");
}

} // namespace wsd

namespace {

using json = nlohmann::json;
using wsd_test::PrintTo;

const std::string this_boot = "1f0e2d3c-this-boot";
const std::string part = "item.mp4.part";
const std::string state = "item.mp4.part.state";

// Written by a run of this boot over one connection that reached offset 10 and made offset 5
// durable.
const wsd::partial_state stored = {
    .uri = "ws://127.0.0.1:9/",
    .item = "item",
    .total_size = 15,
    .segment_size = 5,
    .boot_id = this_boot,
    .saved = std::nullopt,
    .ranges = {{0, 15, 10, 10}},
    .durable_ranges = {{0, 15, 5, 5}},
};

// The same as earlier versions wrote it, with the checkpoint of one connection in fields of its
// own.
const std::string one_connection_text =
    "{\"boot_id\":\"" + this_boot +
    "\",\"bytes\":10,\"durable_bytes\":5,\"durable_next_frame\":5,\"format\":\"wsd partial "
    "download 1\",\"item\":\"item\",\"next_frame\":10,\"segment_size\":5,\"total_size\":15,"
    "\"uri\":\"ws://127.0.0.1:9/\"}\n";

// The file that the partial file was named as, at the save.
const wsd::saved_file saved_as = {.device = 2049, .inode = 18446744073709551615u, .bytes = 15};

TEST(partial_state, is_written_as_one_line_of_json_and_read_back_unchanged) {
    EXPECT_EQ(wsd::to_text(stored),
              "{\"boot_id\":\"" + this_boot +
                  "\",\"durable_ranges\":[[0,15,5,5]],\"format\":\"wsd partial download 1\","
                  "\"item\":\"item\",\"ranges\":[[0,15,10,10]],\"segment_size\":5,"
                  "\"total_size\":15,\"uri\":\"ws://127.0.0.1:9/\"}\n");
    // A state of one connection from an earlier version is read as its one range.
    EXPECT_EQ(wsd::parse_partial_state(one_connection_text), stored);
    const wsd::partial_state outlying = {
        .uri = "wss://[::1]:443/p?q=\"x\"",
        .item = "\xc3\xa9t\xc3\xa9 \\ \"quoted\"\n",
        .total_size = INT64_MAX,
        .segment_size = -1,
        .boot_id = "",
        .saved = std::nullopt,
        .ranges = {{0, INT64_MAX, INT64_MAX - 7, 0}},
        .durable_ranges = {{0, INT64_MAX, 0, 0}},
    };
    wsd::partial_state saved = stored;
    saved.saved = saved_as;
    EXPECT_TRUE(wsd::to_text(saved).ends_with(
        ",\"saved\":{\"bytes\":15,\"device\":2049,\"inode\":18446744073709551615},"
        "\"segment_size\":5,\"total_size\":15,\"uri\":\"ws://127.0.0.1:9/\"}\n"))
        << wsd::to_text(saved);
    wsd::partial_state ranged = stored;
    ranged.ranges = {{0, 10, 5, 5}, {10, 15, 10, 0}};
    ranged.durable_ranges = {{0, 15, 0, 0}};
    EXPECT_NE(wsd::to_text(ranged).find(
                  "\"durable_ranges\":[[0,15,0,0]],\"format\":\"wsd partial download 1\","),
              std::string::npos)
        << wsd::to_text(ranged);
    wsd::partial_state labelled = ranged;
    labelled.labels = wsd::second_label;
    EXPECT_NE(wsd::to_text(labelled).find(",\"labels\":\"second\","), std::string::npos)
        << wsd::to_text(labelled);
    wsd::partial_state unlabelled = stored;
    unlabelled.labels = 0;
    EXPECT_NE(wsd::to_text(unlabelled).find(",\"labels\":\"none\","), std::string::npos)
        << wsd::to_text(unlabelled);
    // An identifier need not be UTF-8, which JSON text is: its bytes are kept beside it.
    wsd::partial_state not_utf8 = stored;
    not_utf8.item = std::string("\xff\xfe"
                                "item\xc0\x80",
                                8);
    EXPECT_NE(wsd::to_text(not_utf8).find("\"item_bytes\":[255,254,105,116,101,109,192,128]"),
              std::string::npos)
        << wsd::to_text(not_utf8);
    wsd::partial_state durable_only = stored;
    durable_only.durable_ranges = {{0, 15, 0, 0}};
    // Further sources are recorded beside the first.
    wsd::partial_state mirrored = stored;
    mirrored.mirrors = {"ws://127.0.0.1:10/", "ws://127.0.0.1:11/"};
    EXPECT_NE(wsd::to_text(mirrored).find(
                  ",\"mirrors\":[\"ws://127.0.0.1:10/\",\"ws://127.0.0.1:11/\"],"),
              std::string::npos)
        << wsd::to_text(mirrored);
    for (const wsd::partial_state& written :
         {stored, outlying, saved, ranged, labelled, unlabelled, not_utf8, durable_only, mirrored,
          wsd::partial_state{}}) {
        EXPECT_EQ(wsd::parse_partial_state(wsd::to_text(written)), written) << written.item;
    }
}

// The stored state (as an earlier version wrote it, unless told) with the fields given set, or
// removed where their value is `removed`.
std::string altered(const json& fields, const std::string& written = one_connection_text) {
    json text = json::parse(written);
    for (const auto& [field, value] : fields.items()) {
        if (value.is_discarded()) {
            text.erase(field);
        } else {
            text[field] = value;
        }
    }
    return text.dump();
}

const json removed = json(json::value_t::discarded);

using outcome = std::variant<wsd::resume_point, std::string>;

struct state_case {
    std::string name;
    // What lies beside the partial file; nothing: no state.
    std::optional<std::string> text;
    outcome expected;
    std::int64_t part_size = 10;
    std::string boot_id = this_boot;
    bool one_connection = false;
};

// Over one connection: the one range [0, 15).
wsd::resume_point from(std::int64_t next_frame, std::int64_t bytes, std::int64_t durable_frame = 5,
                       std::int64_t durable_bytes = 5) {
    return {{{0, 15, next_frame, bytes}}, {{0, 15, durable_frame, durable_bytes}}};
}

wsd::resume_point labelled(wsd::resume_point point, wsd::label_fields labels) {
    point.labels = labels;
    return point;
}

// The stored state with these ranges and durable ranges, each [from, until, next_frame, bytes].
std::string with_ranges(const json& ranges, const json& durable) {
    return altered({{"ranges", ranges}, {"durable_ranges", durable}});
}

std::vector<state_case> state_cases() {
    const std::string text = one_connection_text;
    const std::string unreadable = state + " cannot be read";
    const std::string inconsistent = state + " is inconsistent";
    std::vector<state_case> cases = {
        {"fitting", text, from(10, 10)},
        // Bytes past the checkpoint belong to an answer not completed: they are cut off.
        {"partial_file_longer_than_claimed", text, from(10, 10), 14},
        // Another port, a mirror, a fresh token: the item and the announcement decide.
        {"another_uri", altered({{"uri", "wss://mirror.example/"}}), from(10, 10)},
        // After a reboot only what was made durable is sure to be in the file.
        {"another_boot", altered({{"boot_id", "another boot"}}), from(5, 5)},
        {"another_boot_with_the_file_cut_back_to_the_durable_bytes",
         altered({{"boot_id", "another boot"}}), from(5, 5), 5},
        // Where the boot is not known, no state is taken as written in this one.
        {"boot_unknown", altered({{"boot_id", ""}}), from(5, 5), 10, ""},
        {"nothing_made_durable_before_a_reboot",
         altered({{"boot_id", "another boot"}, {"durable_next_frame", 0}, {"durable_bytes", 0}}),
         from(0, 0, 0, 0)},
        {"no_state_and_no_bytes", std::nullopt, "", 0},
        {"no_state_beside_bytes", std::nullopt, part + " has no state beside it"},
        {"another_item", altered({{"item", "other"}}),
         state + " belongs to the download of other from ws://127.0.0.1:9/"},
        {"another_total_size", altered({{"total_size", 20}}),
         state + " was begun under total_size 20 and segment_size 5, the server now announces "
                 "total_size 15 and segment_size 5"},
        {"another_segment_size", altered({{"segment_size", 1}}),
         state + " was begun under total_size 15 and segment_size 1, the server now announces "
                 "total_size 15 and segment_size 5"},
        {"another_format", altered({{"format", "wsd partial download 2"}}), unreadable},
        {"empty", "", unreadable},
        {"not_json", "{\"format\": 12, garbage", unreadable},
        {"torn", text.substr(0, text.size() / 2), unreadable},
        {"json_but_no_object", "[\"wsd partial download 1\"]", unreadable},
        {"next_frame_off_the_segment_boundary", altered({{"next_frame", 7}}), inconsistent},
        {"durable_next_frame_off_the_segment_boundary", altered({{"durable_next_frame", 3}}),
         inconsistent},
        {"negative_next_frame", altered({{"next_frame", -5}}), inconsistent},
        {"negative_bytes", altered({{"bytes", -1}}), inconsistent},
        {"negative_durable_bytes", altered({{"durable_bytes", -1}}), inconsistent},
        // A count past 63 bits is no huge claim but a negative one.
        {"bytes_past_63_bits", altered({{"bytes", 18446744073709551615u}}), inconsistent},
        {"durable_next_frame_beyond_the_latest", altered({{"durable_next_frame", 15}}),
         inconsistent},
        {"durable_bytes_beyond_the_latest", altered({{"durable_bytes", 11}}), inconsistent},
        {"bytes_beyond_the_partial_file", text,
         part + " holds 9 bytes, fewer than the 10 its state claims", 9},
        {"durable_bytes_beyond_the_partial_file_after_a_reboot",
         altered({{"boot_id", "another boot"}}),
         part + " holds 3 bytes, fewer than the 5 its state claims", 3},
        // A password that an earlier version stored is not shown.
        {"another_item_from_a_uri_with_a_password",
         altered({{"item", "other"}, {"uri", "ws://bob:Pa55w0rd@127.0.0.1:9/"}}),
         state + " belongs to the download of other from ws://bob@127.0.0.1:9/"},
        // The save's record does not change where the run goes on from: the partial file is there.
        {"saved_as_the_target", altered({{"saved", {{"device", 1}, {"inode", 2}, {"bytes", 10}}}}),
         from(10, 10)},
        {"saved_not_an_object", altered({{"saved", 15}}), unreadable},
        {"saved_without_inode", altered({{"saved", {{"device", 1}, {"bytes", 10}}}}), unreadable},
        {"saved_with_a_negative_inode",
         altered({{"saved", {{"device", 1}, {"inode", -2}, {"bytes", 10}}}}), unreadable},
        {"saved_with_bytes_a_string",
         altered({{"saved", {{"device", 1}, {"inode", 2}, {"bytes", "10"}}}}), unreadable},
        // As this version writes it: the one range [0, total_size).
        {"one_range", wsd::to_text(stored), from(10, 10)},
        {"one_range_after_a_reboot", altered({{"boot_id", "another boot"}}, wsd::to_text(stored)),
         from(5, 5)},
        {"one_range_over_one_connection", wsd::to_text(stored), from(10, 10), 10, this_boot, true},
        {"one_range_beyond_the_partial_file", wsd::to_text(stored),
         part + " holds 9 bytes, fewer than the 10 its state claims", 9},
        {"one_range_made_durable_beyond_the_latest",
         altered({{"durable_ranges", json::array({{0, 15, 10, 11}})}}, wsd::to_text(stored)),
         inconsistent},
        {"no_ranges", altered({{"ranges", json::array()}}, wsd::to_text(stored)), inconsistent},
        // Without its ranges, a state is read as an earlier version's, whose fields it lacks.
        {"one_range_without_ranges", altered({{"ranges", removed}}, wsd::to_text(stored)),
         unreadable},
        {"one_range_without_durable_ranges",
         altered({{"durable_ranges", removed}}, wsd::to_text(stored)), unreadable},
        // Over several connections: each range goes on from its own checkpoint.
        {"ranges", with_ranges({{0, 10, 5, 5}, {10, 15, 10, 0}}, {{0, 15, 0, 0}}),
         wsd::resume_point{{{0, 10, 5, 5}, {10, 15, 10, 0}}, {{0, 15, 0, 0}}}},
        {"ranges_after_a_reboot",
         altered({{"boot_id", "another boot"},
                  {"ranges", json::array({{0, 10, 5, 5}, {10, 15, 10, 0}})},
                  {"durable_ranges", json::array({{0, 15, 0, 0}})}}),
         wsd::resume_point{{{0, 15, 0, 0}}, {{0, 15, 0, 0}}}},
        {"ranges_with_a_gap", with_ranges({{0, 5, 0, 0}, {10, 15, 10, 0}}, {{0, 15, 0, 0}}),
         inconsistent},
        {"range_bytes_past_the_next_range",
         with_ranges({{0, 5, 5, 6}, {5, 15, 5, 0}}, {{0, 15, 0, 0}}), inconsistent},
        {"range_bytes_beyond_the_partial_file",
         with_ranges({{0, 10, 10, 10}, {10, 15, 15, 5}}, {{0, 15, 0, 0}}), inconsistent},
        // Over one connection, the first range goes on as the item's first bytes; the others go.
        {"first_range_over_one_connection",
         with_ranges({{0, 10, 10, 10}, {10, 15, 15, 5}}, {{0, 10, 5, 5}, {10, 15, 10, 0}}),
         from(10, 10), 15, this_boot, true},
        // Of its last answer, the frames past its end were not kept: it goes on from its end.
        {"first_range_answered_past_its_end_over_one_connection",
         with_ranges({{0, 5, 10, 5}, {5, 15, 5, 0}}, {{0, 15, 0, 0}}), from(5, 5, 0, 0), 10,
         this_boot, true},
        {"first_range_after_a_reboot_over_one_connection",
         altered({{"boot_id", "another boot"},
                  {"ranges", json::array({{0, 10, 10, 10}, {10, 15, 15, 5}})},
                  {"durable_ranges", json::array({{0, 10, 5, 5}, {10, 15, 10, 0}})}}),
         from(5, 5), 15, this_boot, true},
        {"first_range_without_bytes_over_one_connection",
         with_ranges({{0, 10, 0, 0}, {10, 15, 15, 5}}, {{0, 15, 0, 0}}),
         part + " holds no bytes of the first of its 2 ranges, and one connection continues that "
                "range only",
         15, this_boot, true},
        // What was learnt of the server's labels goes on with the checkpoint; a state without
        // (of an earlier version, or before it was learnt) checks nothing.
        {"labels_learnt", altered({{"labels", "first"}}), labelled(from(10, 10), wsd::first_label)},
        {"labels_learnt_over_one_connection_from_ranges",
         altered({{"labels", "both"},
                  {"ranges", json::array({{0, 10, 10, 10}, {10, 15, 15, 5}})},
                  {"durable_ranges", json::array({{0, 10, 5, 5}, {10, 15, 10, 0}})}}),
         labelled(from(10, 10), wsd::both_labels), 15, this_boot, true},
        {"labels_of_another_name", altered({{"labels", "third"}}), unreadable},
        {"labels_a_number", altered({{"labels", 1}}), unreadable},
        {"ranges_not_an_array", altered({{"ranges", 5}}), unreadable},
        {"range_of_three_numbers", altered({{"ranges", json::array({{0, 15, 0}})}}), unreadable},
        // The item is held against the run before the numbers are.
        {"another_item_with_inconsistent_numbers", altered({{"item", "other"}, {"next_frame", 7}}),
         state + " belongs to the download of other from ws://127.0.0.1:9/"},
    };
    for (const char* field : {"format", "uri", "item", "boot_id"}) {
        cases.push_back({std::string("without_") + field, altered({{field, removed}}), unreadable});
        cases.push_back({std::string(field) + "_a_number", altered({{field, 1}}), unreadable});
        cases.push_back({std::string(field) + "_null", altered({{field, nullptr}}), unreadable});
    }
    for (const char* field : {"total_size", "segment_size", "next_frame", "bytes",
                              "durable_next_frame", "durable_bytes"}) {
        cases.push_back({std::string("without_") + field, altered({{field, removed}}), unreadable});
        cases.push_back({std::string(field) + "_a_string", altered({{field, "10"}}), unreadable});
        cases.push_back({std::string(field) + "_a_fraction", altered({{field, 10.5}}), unreadable});
        cases.push_back({std::string(field) + "_a_boolean", altered({{field, true}}), unreadable});
    }
    return cases;
}

class stored_state : public testing::TestWithParam<state_case> {};

TEST_P(stored_state, is_continued_only_when_it_belongs_to_this_run_and_adds_up) {
    const state_case& c = GetParam();
    const wsd::resume_context run = {
        .item = "item",
        .sizes = {15, 5},
        .boot_id = c.boot_id,
        .part_size = c.part_size,
        .part_name = part,
        .state_name = state,
        .one_connection = c.one_connection,
    };
    EXPECT_EQ(wsd::resume_from(c.text, run), c.expected);
}

INSTANTIATE_TEST_SUITE_P(cases, stored_state, testing::ValuesIn(state_cases()),
                         wsd_test::case_name());

// A state written at the save, and the target as a later run finds it.
struct saved_case {
    std::string name;
    std::string text;
    wsd::saved_file target;
    bool whole;
};

std::vector<saved_case> saved_cases() {
    wsd::partial_state saved = stored;
    saved.saved = saved_as;
    const std::string text = wsd::to_text(saved);
    wsd::saved_file other_inode = saved_as;
    other_inode.inode = 7;
    wsd::saved_file other_device = saved_as;
    other_device.device = 7;
    wsd::saved_file shorter = saved_as;
    shorter.bytes = 14;
    return {
        {"the_file_saved", text, saved_as, true},
        // Replaced or written since: the target is no longer what this download saved.
        {"another_inode", text, other_inode, false},
        {"another_device", text, other_device, false},
        {"another_size", text, shorter, false},
        // A state written before the save tells nothing of the target.
        {"no_record_of_a_save", wsd::to_text(stored), saved_as, false},
        {"torn", text.substr(0, text.size() - 20), saved_as, false},
    };
}

class saved_state : public testing::TestWithParam<saved_case> {};

TEST_P(saved_state, tells_the_target_whole_only_when_it_is_the_file_saved) {
    const saved_case& c = GetParam();
    EXPECT_EQ(wsd::saved_whole(c.text, c.target), c.whole);
}

INSTANTIATE_TEST_SUITE_P(cases, saved_state, testing::ValuesIn(saved_cases()),
                         wsd_test::case_name());

} // namespace
