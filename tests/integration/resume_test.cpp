// Downloads with -c: the bytes go into IDENTIFIER.mp4.part with a state beside it, which a failed,
// interrupted or killed run leaves behind and the next -c run continues from, never joining bytes
// of another download or announcement.
#include "support/case_names.hpp"
#include "support/download.hpp"

#include "peer/segment_peer.hpp"

#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace wsd_test;
using namespace std::chrono_literals;

namespace {

using wsd_test::PrintTo;

using json = nlohmann::json;

const std::string part = "item.mp4.part";
const std::string state = "item.mp4.part.state";

std::vector<std::string> resume_args(const scripted_server& server) {
    std::vector<std::string> args = download_args(server);
    args.push_back("-c");
    return args;
}

std::string continue_note(const std::string& kept = part) {
    return "; " + kept + " is kept: run the same command again to continue\n";
}

// Media of `size` bytes that shows where a byte came from.
std::string patterned(std::size_t size) {
    std::string media(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        media[i] = static_cast<char>('a' + i % 23 + i / 23 % 3);
    }
    return media;
}

// A server of `media` in segments of `segment` bytes, one per answer, that answers the offset
// requests from `from` on; `answer_time` paces each answer.
script served_from(const std::string& media, std::size_t segment_size, std::size_t from,
                   std::chrono::milliseconds answer_time = 0ms) {
    script played{.replies = {{text(wsd_peer::size_reply(media.size(), segment_size))}}};
    for (std::size_t offset = from; offset < media.size(); offset += segment_size) {
        std::vector<action>& steps = played.replies.emplace_back();
        steps.push_back(segment(media.substr(offset, segment_size)));
        steps.push_back(answer_time > 0ms ? trickle(frame_bytes(""), answer_time / 2)
                                          : end_marker());
    }
    return played;
}

std::vector<message> requests_from(std::size_t from, std::size_t total, std::size_t segment) {
    std::vector<message> requests = {{true, "item"}};
    for (std::size_t offset = from; offset < total; offset += segment) {
        requests.push_back({true, std::to_string(offset)});
    }
    return requests;
}

std::string current_boot_id() {
    std::ifstream file("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(file, id);
    return id;
}

// A state of one connection as earlier versions wrote it, in fields of its own, with nothing made
// durable.
json state_of(const std::string& uri, std::int64_t total, std::int64_t segment,
              std::int64_t next_frame, std::int64_t bytes) {
    return {{"format", "wsd partial download 1"},
            {"uri", uri},
            {"item", "item"},
            {"total_size", total},
            {"segment_size", segment},
            {"next_frame", next_frame},
            {"bytes", bytes},
            {"boot_id", current_boot_id()},
            {"durable_next_frame", 0},
            {"durable_bytes", 0}};
}

json read_state(const std::filesystem::path& dir) {
    return json::parse(file_bytes(dir / state).value_or(""), nullptr, false);
}

// A one-connection run's checkpoint in its state: the one range [0, total_size), whose offset to
// ask for next and whose bytes it gives.
struct one_range {
    std::int64_t next_frame = -1;
    std::int64_t bytes = -1;
};

one_range one_range_of(const json& state) {
    const json ranges = state.is_object() ? state.value("ranges", json()) : json();
    EXPECT_TRUE(ranges.is_array() && ranges.size() == 1) << state;
    if (!ranges.is_array() || ranges.size() != 1)
        return {};
    const json& range = ranges.front();
    EXPECT_EQ(range.at(0), 0) << state;
    EXPECT_EQ(range.at(1), state.at("total_size")) << state;
    return {range.at(2).get<std::int64_t>(), range.at(3).get<std::int64_t>()};
}

// The state claims no byte that the partial file lacks, and those it claims are the media's; once
// it records the save and the partial file is gone, the target holds them.
void expect_state_true_to(const std::filesystem::path& dir, const std::string& media,
                          std::int64_t segment) {
    const json kept = read_state(dir);
    ASSERT_TRUE(kept.is_object()) << "no readable state";
    const auto [next_frame, checkpoint_bytes] = one_range_of(kept);
    ASSERT_GE(checkpoint_bytes, 0);
    const auto bytes = static_cast<std::size_t>(checkpoint_bytes);
    const bool saved = kept.contains("saved") && !std::filesystem::exists(dir / part);
    const std::string held = file_bytes(dir / (saved ? "item.mp4" : part)).value_or("");
    if (saved) {
        EXPECT_EQ(held, media);
    }
    EXPECT_EQ(next_frame % segment, 0);
    EXPECT_EQ(bytes, static_cast<std::size_t>(next_frame));
    ASSERT_LE(bytes, held.size());
    EXPECT_TRUE(held.compare(0, bytes, media, 0, bytes) == 0)
        << "the partial file's first " << bytes << " bytes are not the media's";
}

class interrupted_resumable : public testing::TestWithParam<int> {};

TEST_P(interrupted_resumable, keeps_the_partial_file_and_the_next_run_continues_it) {
    const int signal = GetParam();
    temp_dir dir;
    scripted_server first{{.replies = {{text(wsd_peer::size_reply(15, 5))},
                                       answer("abcde"),
                                       {segment("fghij"), stall()}}}};
    {
        wsd_run run(dir.path(), resume_args(first));
        ASSERT_TRUE(first.await_messages(3, 10s)) << "wsd never asked for offset 5";
        run.signal(signal);
        const run_result result = run.finish();

        EXPECT_EQ(result.exit_status, 128 + signal);
        EXPECT_EQ(result.out, report_head(wsd_peer::size_reply(15, 5), "15", "5") + "0/15\r5/15\r");
        EXPECT_EQ(result.err, "wsd: error: interrupted by SIG" + std::string(sigabbrev_np(signal)) +
                                  " at offset 5 of 15" + continue_note());
        EXPECT_EQ(file_bytes(dir / part).value_or("").substr(0, 5), "abcde");
        EXPECT_EQ(one_range_of(read_state(dir.path())).next_frame, 5);
        EXPECT_EQ(one_range_of(read_state(dir.path())).bytes, 5);
    }
    scripted_server second{served_from("abcdefghijklmno", 5, 5)};
    const run_result result = run_wsd(dir.path(), resume_args(second));

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, report_head(wsd_peer::size_reply(15, 5), "15", "5") + "5/15\r10/15\r" +
                              saved_lines(15, 15));
    EXPECT_EQ(result.err, "wsd: continuing " + part + " from offset 5 of 15 (5 bytes kept)\n");
    expect_same_contents(directory_contents(dir.path()), {{"item.mp4", "abcdefghijklmno"}});
    EXPECT_EQ(second.finish().front().messages, requests_from(5, 15, 5));
}

INSTANTIATE_TEST_SUITE_P(, interrupted_resumable, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// A state of one connection as the previous version wrote it, in fields of its own: continued to
// the exact bytes, stopped again with the checkpoint in the one range [0, total_size), and that
// continued in turn.
TEST(earlier_state_of_one_connection, is_continued_to_the_exact_bytes) {
    temp_dir dir;
    write_file(dir / part, "abcde");
    json earlier = state_of("ws://127.0.0.1:9/", 15, 5, 5, 5);
    earlier["durable_next_frame"] = 5;
    earlier["durable_bytes"] = 5;
    earlier["labels"] = "none";
    write_file(dir / state, earlier.dump() + "\n");
    {
        scripted_server first{{.replies = {{text(wsd_peer::size_reply(15, 5))},
                                           answer("fghij"),
                                           {segment("klmno"), stall()}}}};
        wsd_run run(dir.path(), resume_args(first));
        ASSERT_TRUE(first.await_messages(3, 10s)) << "wsd never asked for offset 10";
        run.signal(SIGINT);
        const run_result result = run.finish();

        EXPECT_EQ(result.exit_status, 128 + SIGINT);
        EXPECT_EQ(result.out,
                  report_head(wsd_peer::size_reply(15, 5), "15", "5") + "5/15\r10/15\r");
        EXPECT_EQ(result.err, "wsd: continuing " + part +
                                  " from offset 5 of 15 (5 bytes kept)\nwsd: error: interrupted by "
                                  "SIGINT at offset 10 of 15" +
                                  continue_note());
        EXPECT_EQ(first.finish().front().messages, requests_from(5, 15, 5));
        const json kept = read_state(dir.path());
        EXPECT_EQ(kept.value("ranges", json()), json::parse("[[0,15,10,10]]")) << kept;
        // Made durable by the earlier run, and claimed until made durable again.
        EXPECT_EQ(kept.value("durable_ranges", json()), json::parse("[[0,15,5,5]]")) << kept;
        EXPECT_EQ(kept.value("labels", ""), "none") << kept;
        for (const char* field : {"next_frame", "bytes", "durable_next_frame", "durable_bytes"}) {
            EXPECT_FALSE(kept.contains(field)) << field;
        }
        EXPECT_EQ(file_bytes(dir / part).value_or("").substr(0, 10), "abcdefghij");
    }
    scripted_server second{served_from("abcdefghijklmno", 5, 10)};
    const run_result result = run_wsd(dir.path(), resume_args(second));

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "wsd: continuing " + part + " from offset 10 of 15 (10 bytes kept)\n");
    expect_same_contents(directory_contents(dir.path()), {{"item.mp4", "abcdefghijklmno"}});
    EXPECT_EQ(second.finish().front().messages, requests_from(10, 15, 5));
}

struct failed_case {
    std::string name;
    script played;
    int exit_status;
    // The bytes of complete answers, which the partial file keeps; nothing before the sizes are
    // announced.
    std::optional<std::string> kept;
    run_options options = {};
};

class failed_resumable : public testing::TestWithParam<failed_case> {};

TEST_P(failed_resumable, keeps_the_complete_answers_and_says_how_to_continue) {
    const failed_case& c = GetParam();
    const std::string media = "abcdefghijklmno";
    temp_dir dir;
    scripted_server first{c.played};
    const run_result failed = run_wsd(dir.path(), resume_args(first), c.options);

    EXPECT_EQ(failed.exit_status, c.exit_status);
    expect_one_diagnostic(failed.err);
    EXPECT_EQ(failed.err.ends_with(continue_note()), c.kept.has_value()) << failed.err;
    if (c.kept) {
        expect_same_contents(directory_contents(dir.path()),
                             {{part, *c.kept}, {state, file_bytes(dir / state).value_or("")}});
        EXPECT_EQ(one_range_of(read_state(dir.path())).bytes, std::ssize(*c.kept));
    } else {
        expect_same_contents(directory_contents(dir.path()), {});
    }

    const std::size_t from = c.kept.value_or("").size();
    scripted_server second{served_from(media, 5, from)};
    const run_result result = run_wsd(dir.path(), resume_args(second));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    expect_same_contents(directory_contents(dir.path()), {{"item.mp4", media}});
    EXPECT_EQ(second.finish().front().messages, requests_from(from, 15, 5));
}

const std::string big_segment(1 << 20, 'x');

INSTANTIATE_TEST_SUITE_P(
    cases, failed_resumable,
    testing::Values(failed_case{"dropped_inside_an_answer",
                                {.replies = {{text(wsd_peer::size_reply(15, 5))},
                                             answer("abcde"),
                                             {segment("fghij"), drop()}}},
                                5,
                                "abcde"},
                    failed_case{
                        "dropped_before_the_size_reply", {.replies = {{drop()}}}, 5, std::nullopt},
                    failed_case{"no_progress",
                                {.replies = {{text(wsd_peer::size_reply(15, 5))},
                                             answer("abcde"),
                                             answer("fghij"),
                                             {end_marker()}}},
                                4,
                                "abcdefghij"},
                    // The disk is full for the partial file past its first bytes.
                    failed_case{"file_size_limit",
                                {.replies = {{text(wsd_peer::size_reply(15, 5))},
                                             answer("abcde"),
                                             answer(big_segment)}},
                                7,
                                "abcde",
                                {.file_size_limit = rlim_t{64} << 10}}),
    case_name());

// What an earlier run left, and how the next -c run takes it.
struct leftover_case {
    std::string name;
    // The partial file and the state; "{uri}" in the state stands for the server's URI.
    std::optional<std::string> part_bytes;
    std::optional<std::string> state_text;
    // Where the run goes on from, and what it says on stderr.
    std::size_t from;
    std::string note;
};

class leftover : public testing::TestWithParam<leftover_case> {};

TEST_P(leftover, is_continued_only_when_it_belongs_to_this_download) {
    const leftover_case& c = GetParam();
    const std::string media = "abcdefghijklmno";
    scripted_server server{served_from(media, 5, c.from)};
    temp_dir dir;
    if (c.part_bytes) {
        write_file(dir / part, *c.part_bytes);
    }
    if (c.state_text) {
        std::string text = *c.state_text;
        for (std::size_t at; (at = text.find("{uri}")) != std::string::npos;) {
            text.replace(at, 5, server.uri());
        }
        write_file(dir / state, text);
    }

    const run_result result = run_wsd(dir.path(), resume_args(server));

    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::string note = c.note;
    if (const auto at = note.find("{uri}"); at != std::string::npos) {
        note.replace(at, 5, server.uri());
    }
    EXPECT_EQ(result.err, note.empty() ? "" : "wsd: " + note + "\n");
    expect_same_contents(directory_contents(dir.path()), {{"item.mp4", media}});
    EXPECT_EQ(server.finish().front().messages, requests_from(c.from, 15, 5));
}

std::string state_text(std::int64_t total, std::int64_t segment, std::int64_t next_frame,
                       std::int64_t bytes) {
    return state_of("{uri}", total, segment, next_frame, bytes).dump();
}

std::vector<leftover_case> leftover_cases() {
    const std::string fitting = state_text(15, 5, 10, 10);
    json other_item = json::parse(fitting);
    other_item["item"] = "other";
    json other_uri = json::parse(fitting);
    other_uri["uri"] = "ws://127.0.0.1:1/";
    json other_boot = json::parse(fitting);
    other_boot["boot_id"] = "another boot";
    other_boot["durable_next_frame"] = 5;
    other_boot["durable_bytes"] = 5;
    json missing_field = json::parse(fitting);
    missing_field.erase("bytes");
    const std::string starting_over = ": starting from offset 0";
    return {
        {"none", std::nullopt, std::nullopt, 0, ""},
        {"fitting", "abcdefghij", fitting, 10,
         "continuing " + part + " from offset 10 of 15 (10 bytes kept)"},
        // Bytes past the checkpoint are dropped: they belong to an answer not completed.
        {"fitting_with_more_bytes", "abcdefghijk\0\0\0", fitting, 10,
         "continuing " + part + " from offset 10 of 15 (10 bytes kept)"},
        // After a reboot only what was made durable counts.
        {"another_boot", "abcdefghij", other_boot.dump(), 5,
         "continuing " + part + " from offset 5 of 15 (5 bytes kept)"},
        {"another_total", "abcdefghij", state_text(20, 5, 10, 10), 0,
         state +
             " was begun under total_size 20 and segment_size 5, the server now announces "
             "total_size 15 and segment_size 5" +
             starting_over},
        {"another_segment_size", "abcdefghij", state_text(15, 1, 10, 10), 0,
         state +
             " was begun under total_size 15 and segment_size 1, the server now announces "
             "total_size 15 and segment_size 5" +
             starting_over},
        {"another_item", "abcdefghij", other_item.dump(), 0,
         state + " belongs to the download of other from {uri}" + starting_over},
        // Another port, a mirror: the item and the announcement are what count.
        {"another_uri", "abcdefghij", other_uri.dump(), 10,
         "continuing " + part + " from offset 10 of 15 (10 bytes kept)"},
        {"corrupted_state", "abcdefghij", "{\"format\": 12, garbage", 0,
         state + " cannot be read" + starting_over},
        {"truncated_state", "abcdefghij", fitting.substr(0, fitting.size() / 2), 0,
         state + " cannot be read" + starting_over},
        {"state_missing_a_field", "abcdefghij", missing_field.dump(), 0,
         state + " cannot be read" + starting_over},
        {"empty_state", "abcdefghij", "", 0, state + " cannot be read" + starting_over},
        {"off_the_segment_grid", "abcdefghij", state_text(15, 5, 7, 7), 0,
         state + " is inconsistent" + starting_over},
        {"negative_bytes", "abcdefghij", state_text(15, 5, 10, -1), 0,
         state + " is inconsistent" + starting_over},
        {"partial_file_shorter_than_claimed", "abcdefg", fitting, 0,
         part + " holds 7 bytes, fewer than the 10 its state claims" + starting_over},
        {"partial_file_without_state", "abcdefghij", std::nullopt, 0,
         part + " has no state beside it" + starting_over},
        {"state_without_partial_file", std::nullopt, fitting, 0,
         part + " holds 0 bytes, fewer than the 10 its state claims" + starting_over},
    };
}

INSTANTIATE_TEST_SUITE_P(cases, leftover, testing::ValuesIn(leftover_cases()), case_name());

// With -o the partial file is the path's, beside it.
TEST(continue_with_output, keeps_the_partial_file_beside_the_path_and_continues_it) {
    temp_dir dir;
    std::filesystem::create_directory(dir / "videos");
    std::vector<std::string> args = {"-o", "videos/clip.bin"};
    scripted_server first{{.replies = {{text(wsd_peer::size_reply(15, 5))},
                                       answer("abcde"),
                                       {segment("fghij"), drop()}}}};
    std::vector<std::string> first_args = resume_args(first);
    first_args.insert(first_args.end(), args.begin(), args.end());
    const run_result failed = run_wsd(dir.path(), first_args);

    EXPECT_EQ(failed.exit_status, 5);
    EXPECT_TRUE(failed.err.ends_with(continue_note("videos/clip.bin.part"))) << failed.err;
    EXPECT_EQ(file_bytes(dir / "videos/clip.bin.part"), "abcde");

    scripted_server second{served_from("abcdefghijklmno", 5, 5)};
    std::vector<std::string> second_args = resume_args(second);
    second_args.insert(second_args.end(), args.begin(), args.end());
    const run_result result = run_wsd(dir.path(), second_args);

    EXPECT_EQ(result.exit_status, 0) << result.err;
    expect_same_contents(directory_contents(dir / "videos"), {{"clip.bin", "abcdefghijklmno"}});
    EXPECT_EQ(second.finish().front().messages, requests_from(5, 15, 5));
}

// An identifier is bytes, not text: one that is no UTF-8 keeps its state like any other.
TEST(continue_of_an_identifier_not_utf8, keeps_its_state_and_the_next_run_continues_it) {
    const std::string item = "\xff\xfe"
                             "clip";
    temp_dir dir;
    scripted_server first{{.replies = {{text(wsd_peer::size_reply(15, 5))},
                                       answer("abcde"),
                                       {segment("fghij"), drop()}}}};
    const run_result failed = run_wsd(dir.path(), with(download_args(first, item), {"-c"}));

    EXPECT_EQ(failed.exit_status, 5) << failed.err;
    // Named as outside text is shown.
    const std::string shown = "\\xff\\xfeclip.mp4.part";
    EXPECT_TRUE(failed.err.ends_with(continue_note(shown))) << failed.err;

    scripted_server second{served_from("abcdefghijklmno", 5, 5)};
    const run_result result = run_wsd(dir.path(), with(download_args(second, item), {"-c"}));

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "wsd: continuing " + shown + " from offset 5 of 15 (5 bytes kept)\n");
    expect_same_contents(directory_contents(dir.path()), {{item + ".mp4", "abcdefghijklmno"}});
}

// Bytes on standard output cannot be taken back by a later run.
TEST(continue_to_standard_output, is_refused_before_connecting) {
    scripted_server server{served_from("abcdefghijklmno", 5, 0)};
    temp_dir dir;
    std::vector<std::string> args = resume_args(server);
    args.insert(args.end(), {"-o", "-"});

    const run_result result = run_wsd(dir.path(), args);

    EXPECT_EQ(result.exit_status, 2);
    expect_one_diagnostic(result.err);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(server.finish().size(), 0u);
    EXPECT_EQ(directory_contents(dir.path()), directory_listing{});
}

TEST(without_continue, leaves_a_partial_file_of_an_earlier_run_alone) {
    scripted_server server{served_from("abcdefghijklmno", 5, 0)};
    const directory_listing earlier = {{part, "abcde"}, {state, state_text(15, 5, 5, 5)}};
    directory_listing after = earlier;
    after["item.mp4"] = "abcdefghijklmno";
    temp_dir dir;
    make_entries(dir.path(), earlier);

    const run_result result = run_wsd(dir.path(), download_args(server));

    EXPECT_EQ(result.exit_status, 0) << result.err;
    expect_same_contents(directory_contents(dir.path()), after);
}

// Killed at random moments, run after run: whatever the moment, the state is true to the partial
// file, each run asks first for the state's offset, and the last ends with the exact bytes, having
// asked again only for what the last state write of each run left out.
TEST(killed_resumable, at_random_moments_continues_to_the_exact_bytes) {
    constexpr std::size_t segment = 1000;
    const std::string media = patterned(100 * segment);
    constexpr auto answer_time = 20ms;
    std::mt19937 random(std::random_device{}());
    temp_dir dir;
    std::size_t asked = 0;
    int runs = 0;
    for (bool done = false; !done; ++runs) {
        ASSERT_LT(runs, 200) << "no end in sight";
        SCOPED_TRACE("run " + std::to_string(runs));
        const json kept = read_state(dir.path());
        const std::size_t from =
            kept.is_object() ? static_cast<std::size_t>(one_range_of(kept).next_frame) : 0;
        scripted_server server{served_from(media, segment, from, answer_time)};
        wsd_run run(dir.path(), resume_args(server));
        // Killed once connected, so that a slow start (a sanitized build) still leaves each run
        // its chance of progress.
        server.await_connections(1, 10s);
        std::this_thread::sleep_for(std::uniform_int_distribution<int>{50, 700}(random)*1ms);
        run.signal(SIGKILL);
        const run_result result = run.finish();
        done = result.exit_status == 0;
        const auto& connections = server.finish();
        // A run killed early may not have connected yet.
        ASSERT_LE(connections.size(), 1u);
        const std::vector<message> messages =
            connections.empty() ? std::vector<message>{} : connections.front().messages;
        if (messages.size() > 1) {
            EXPECT_EQ(messages[1].payload, std::to_string(from)) << result.err;
            asked += messages.size() - 1;
        }
        if (!done) {
            EXPECT_EQ(result.exit_status, 128 + SIGKILL) << result.err;
            if (std::filesystem::exists(dir / state)) {
                expect_state_true_to(dir.path(), media, segment);
            }
        }
    }
    expect_same_contents(directory_contents(dir.path()), {{"item.mp4", media}});
    // Each run asks again for what arrived after its last state write (at most every 200 ms,
    // some 10 answers) and for the answer in flight.
    EXPECT_LE(asked, 100 + static_cast<std::size_t>(runs) * 12);
    std::cout << "[ figures  ] " << runs << " runs, " << asked << " answers asked for 100\n";
}

// Every entry in `dir` as lstat finds it, without opening any: its kind, owner and mode, and a
// regular file's bytes or a link's target.
directory_listing entries_as_found(const std::filesystem::path& dir) {
    directory_listing found;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        struct stat status {};
        EXPECT_EQ(lstat(entry.path().c_str(), &status), 0) << entry.path();
        std::string seen = "uid " + std::to_string(status.st_uid) + ", mode " +
                           std::to_string(status.st_mode & 07777) + ", links " +
                           std::to_string(status.st_nlink) + ": ";
        if (S_ISREG(status.st_mode)) {
            seen += "file " + std::to_string(status.st_size) + " bytes " +
                    (status.st_size < (1 << 20) ? file_bytes(entry.path()).value_or("") : "...");
        } else if (S_ISLNK(status.st_mode)) {
            seen += "link to " + std::filesystem::read_symlink(entry.path()).string();
        } else {
            seen += S_ISDIR(status.st_mode) ? "directory" : "other";
        }
        found[entry.path().filename().string()] = seen;
    }
    return found;
}

const std::string precious = "a file of someone else's\n";
constexpr uid_t nobody = 65534;

// What a neighbour, a careless user or an older run may have put in place of the partial file or
// its state; a `victim` file beside them must survive.
struct tampered_case {
    std::string name;
    std::function<void(const std::filesystem::path&)> plant;
    // 7: refused before connecting, touching nothing; 0: the state is of no use, a fresh start.
    int exit_status;
    // The whole diagnostic, or the note.
    std::string said;
};

class tampered : public testing::TestWithParam<tampered_case> {};

TEST_P(tampered, is_refused_or_started_afresh_and_nothing_else_is_written) {
    const tampered_case& c = GetParam();
    if (geteuid() != 0 && c.name.find("another_user") != std::string::npos) {
        GTEST_SKIP() << "only root can give a file to another user";
    }
    const std::string media = "abcdefghijklmno";
    scripted_server server{served_from(media, 5, 0)};
    temp_dir dir;
    write_file(dir / "victim", precious);
    c.plant(dir.path());
    const directory_listing before = entries_as_found(dir.path());

    const run_result result = run_wsd(dir.path(), resume_args(server));

    EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
    EXPECT_EQ(file_bytes(dir / "victim"), precious);
    // A state of any size is never read whole.
    EXPECT_LT(result.peak_memory_kib, 256 << 10);
    const auto& connections = server.finish();
    if (c.exit_status != 0) {
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "wsd: error: " + c.said + "\n");
        EXPECT_EQ(entries_as_found(dir.path()), before);
        EXPECT_EQ(connections.size(), 0u) << "connected";
        return;
    }
    EXPECT_EQ(result.err, "wsd: " + c.said + ": starting from offset 0\n");
    // Only regular files are read: a FIFO left behind would hang the reading.
    for (const auto& [name, seen] : entries_as_found(dir.path())) {
        ASSERT_NE(seen.find(": file "), std::string::npos) << name << ": " << seen;
    }
    expect_same_contents(directory_contents(dir.path()),
                         {{"item.mp4", media}, {"victim", precious}});
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections.front().messages, requests_from(0, 15, 5));
}

void make_fifo(const std::filesystem::path& path) {
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
}

void give_to_nobody(const std::filesystem::path& path) {
    ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
}

std::vector<tampered_case> tampered_cases() {
    const auto fitting = [](const std::filesystem::path& dir) {
        write_file(dir / part, "abcde");
        write_file(dir / state, state_of("ws://127.0.0.1:1/", 15, 5, 5, 5).dump());
    };
    const std::string refused_part = "cannot use " + part + ": ";
    const std::string refused_state = "cannot use " + state + ": ";
    return {
        {"partial_file_a_link_to_a_file",
         [](const auto& dir) { std::filesystem::create_symlink("victim", dir / part); }, 7,
         refused_part + "it is a symbolic link"},
        // Opened with O_CREAT, the link would make the file it names.
        {"partial_file_a_link_to_nothing",
         [](const auto& dir) { std::filesystem::create_symlink("planted", dir / part); }, 7,
         refused_part + "it is a symbolic link"},
        {"partial_file_of_another_user",
         [&](const auto& dir) {
             fitting(dir);
             give_to_nobody(dir / part);
         },
         7, refused_part + "it belongs to another user (uid 65534)"},
        {"partial_file_another_name_of_a_file",
         [](const auto& dir) { std::filesystem::create_hard_link(dir / "victim", dir / part); }, 7,
         refused_part + "it has other names (hard links)"},
        {"partial_file_a_fifo", [](const auto& dir) { make_fifo(dir / part); }, 7,
         refused_part + "it is not a regular file"},
        {"state_a_link_to_a_file",
         [&](const auto& dir) {
             write_file(dir / part, "abcde");
             std::filesystem::create_symlink("victim", dir / state);
         },
         7, refused_state + "it is a symbolic link"},
        // It would be read until memory runs out.
        {"state_a_link_to_dev_zero",
         [&](const auto& dir) {
             write_file(dir / part, "abcde");
             std::filesystem::create_symlink("/dev/zero", dir / state);
         },
         7, refused_state + "it is a symbolic link"},
        {"state_of_another_user",
         [&](const auto& dir) {
             fitting(dir);
             give_to_nobody(dir / state);
         },
         7, refused_state + "it belongs to another user (uid 65534)"},
        // No state written could take its place.
        {"state_a_directory",
         [&](const auto& dir) {
             write_file(dir / part, "abcde");
             std::filesystem::create_directory(dir / state);
         },
         7, refused_state + "it is a directory"},
        // It would hang the run once connected.
        {"state_a_fifo",
         [&](const auto& dir) {
             write_file(dir / part, "abcde");
             make_fifo(dir / state);
         },
         0, state + " is not a regular file"},
        {"state_of_a_gibibyte",
         [&](const auto& dir) {
             fitting(dir);
             std::filesystem::resize_file(dir / state, std::uintmax_t{1} << 30);
         },
         0, state + " is larger than 65536 bytes"},
    };
}

INSTANTIATE_TEST_SUITE_P(cases, tampered, testing::ValuesIn(tampered_cases()), case_name());

// A second -c run into the target of one still running.
struct concurrent_case {
    std::string name;
    // What the first run's server plays; the second run starts once it has received `messages`.
    script first;
    std::size_t messages;
    // What the first run leaves once stopped by SIGTERM.
    directory_listing left;
};

class concurrent : public testing::TestWithParam<concurrent_case> {};

TEST_P(concurrent, second_run_fails_at_once_touching_nothing) {
    const concurrent_case& c = GetParam();
    temp_dir dir;
    scripted_server first_server{c.first};
    wsd_run first(dir.path(), resume_args(first_server));
    ASSERT_TRUE(first_server.await_messages(c.messages, 10s)) << "the first run never got there";
    const directory_listing meanwhile = entries_as_found(dir.path());

    scripted_server second_server{served_from("abcdefghijklmno", 5, 0)};
    const run_result second = run_wsd(dir.path(), resume_args(second_server));

    EXPECT_EQ(second.exit_status, 7);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err,
              "wsd: error: cannot use " + part + ": another download into item.mp4 is running\n");
    EXPECT_EQ(second_server.finish().size(), 0u) << "the second run connected";
    EXPECT_EQ(entries_as_found(dir.path()), meanwhile);

    first.signal(SIGTERM);
    const run_result ended = first.finish();
    EXPECT_EQ(ended.exit_status, 128 + SIGTERM) << ended.err;
    const directory_listing left = directory_contents(dir.path());
    EXPECT_EQ(left.size(), c.left.size());
    for (const auto& [name, bytes] : c.left) {
        ASSERT_TRUE(left.contains(name)) << name;
        if (name == part) {
            EXPECT_EQ(left.at(name).substr(0, bytes.size()), bytes);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(cases, concurrent,
                         testing::Values(
                             // The partial file is made and locked before connecting; a run stopped
                             // before the size reply leaves it not.
                             concurrent_case{"while_the_first_waits_for_the_size_reply",
                                             {.replies = {{stall()}}},
                                             1,
                                             {}},
                             concurrent_case{"while_the_first_receives",
                                             {.replies = {{text(wsd_peer::size_reply(15, 5))},
                                                          answer("abcde"),
                                                          {segment("fghij"), stall()}}},
                                             3,
                                             {{part, "abcde"}, {state, ""}}}),
                         case_name());

bool says_saved(const std::string& file) {
    return file_bytes(file).value_or("").find("\"saved\"") != std::string::npos;
}

std::string file_name(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

// A run killed just before one step of the finish, and the -c run after it.
struct finish_kill_case {
    std::string name;
    std::function<bool(const name_call&)> kill_before;
    // Whether the kill leaves the target saved whole (the next run then says so, fetching
    // nothing), or the whole partial file to go on from; and a temporary name of the state.
    bool saved;
    bool temporary_left = false;
};

class killed_in_the_finish : public testing::TestWithParam<finish_kill_case> {};

TEST_P(killed_in_the_finish, is_continued_or_found_complete_and_never_fetched_again_whole) {
    const finish_kill_case& c = GetParam();
    const std::string media = "abcdefghijklmno";
    temp_dir dir;
    scripted_server first{served_from(media, 5, 0)};
    const run_result killed =
        run_wsd(dir.path(), resume_args(first), {.kill_before = c.kill_before});
    if (killed.exit_status == 125) {
        GTEST_SKIP() << "no seccomp user notification here";
    }
    ASSERT_EQ(killed.exit_status, 128 + SIGKILL) << killed.err;
    directory_listing left = directory_contents(dir.path());
    std::string temporary;
    for (const auto& [name, bytes] : left) {
        if (name.starts_with(".wsd-")) {
            temporary = name;
        }
    }
    EXPECT_EQ(!temporary.empty(), c.temporary_left) << temporary;
    left.erase(temporary);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[c.saved ? "item.mp4" : part], media);
    const json kept = read_state(dir.path());
    ASSERT_TRUE(kept.is_object());
    const auto from = static_cast<std::size_t>(one_range_of(kept).next_frame);

    scripted_server second{served_from(media, 5, from)};
    const run_result result = run_wsd(dir.path(), resume_args(second));

    EXPECT_EQ(result.exit_status, 0) << result.err;
    directory_listing after = {{"item.mp4", media}};
    if (!temporary.empty()) {
        after[temporary] = file_bytes(dir / temporary).value_or("");
    }
    expect_same_contents(directory_contents(dir.path()), after);
    const auto& connections = second.finish();
    if (c.saved) {
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "wsd: item.mp4 is complete: an earlier run saved it (15 bytes) but "
                              "was stopped before removing " +
                                  state + "\n");
        EXPECT_EQ(connections.size(), 0u) << "connected";
    } else {
        EXPECT_EQ(result.err, "wsd: continuing " + part + " from offset " + std::to_string(from) +
                                  " of 15 (" + std::to_string(from) + " bytes kept)\n");
        ASSERT_EQ(connections.size(), 1u);
        EXPECT_EQ(connections.front().messages, requests_from(from, 15, 5));
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, killed_in_the_finish,
    testing::Values(finish_kill_case{"before_the_state_of_the_save_is_written",
                                     [](const name_call& call) {
                                         return call.call == "link" && says_saved(call.from);
                                     },
                                     false},
                    // The state's temporary name stays, as after a kill in any state write.
                    finish_kill_case{"before_the_state_of_the_save_takes_its_name",
                                     [](const name_call& call) {
                                         return call.call == "rename" &&
                                                file_name(call.to) == state &&
                                                says_saved(call.from);
                                     },
                                     false, true},
                    finish_kill_case{"before_the_partial_file_is_named_the_target",
                                     [](const name_call& call) {
                                         return call.call == "rename" &&
                                                file_name(call.to) == "item.mp4";
                                     },
                                     false},
                    finish_kill_case{"before_the_state_is_removed",
                                     [](const name_call& call) {
                                         return call.call == "unlink" &&
                                                file_name(call.from) == state;
                                     },
                                     true}),
    case_name());

// The URI's password stays off the disk and the console, whoever wrote the state.
struct secret_case {
    std::string name;
    // Whether a failed -c run writes the state, or an earlier version's state (0644, the password
    // in it) is found.
    bool written_by_a_run;
};

class password : public testing::TestWithParam<secret_case> {};

TEST_P(password, is_neither_stored_nor_shown) {
    const secret_case& c = GetParam();
    temp_dir dir;
    scripted_server first{{.replies = {{text(wsd_peer::size_reply(15, 5))},
                                       answer("abcde"),
                                       {segment("fghij"), drop()}}}};
    const auto authority_of = [](const scripted_server& server) {
        return "127.0.0.1:" + std::to_string(server.port()) + "/";
    };
    const std::string authority = authority_of(first);
    const auto args_for = [&](const scripted_server& server, const std::string& item) {
        return std::vector<std::string>{"-u", "ws://bob:Pa55w0rd@" + authority_of(server),
                                        "-m", item,
                                        "-g", origin,
                                        "-o", "item.mp4",
                                        "-c"};
    };
    if (c.written_by_a_run) {
        const run_result failed = run_wsd(dir.path(), args_for(first, "item"));
        ASSERT_EQ(failed.exit_status, 5) << failed.err;
        EXPECT_EQ(failed.err.find("Pa55w0rd"), std::string::npos) << failed.err;
        const std::string stored = file_bytes(dir / state).value_or("");
        EXPECT_EQ(stored.find("Pa55w0rd"), std::string::npos) << stored;
        EXPECT_EQ(read_state(dir.path())["uri"], "ws://bob@" + authority);
        struct stat status {};
        ASSERT_EQ(stat((dir / state).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
    } else {
        write_file(dir / part, "abcde");
        write_file(dir / state, state_of("ws://bob:Pa55w0rd@" + authority, 15, 5, 5, 5).dump());
    }
    first.finish();

    scripted_server second{served_from("abcdefghijklmno", 5, 0)};
    const run_result result = run_wsd(dir.path(), args_for(second, "other"));

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "wsd: " + state + " belongs to the download of item from ws://bob@" +
                              authority + ": starting from offset 0\n");
}

INSTANTIATE_TEST_SUITE_P(cases, password,
                         testing::Values(secret_case{"in_a_state_written_by_a_run", true},
                                         secret_case{"in_a_state_of_an_earlier_version", false}),
                         case_name());

// ramfs, and some FUSE and network file systems, take no fallocate: the partial file grows by
// writing there, past the first step and on in the next run.
TEST(continue_without_fallocate, keeps_and_continues_the_partial_file) {
    private_ramfs ramfs;
    if (!ramfs.available()) {
        GTEST_SKIP() << "no mount namespace for a ramfs here";
    }
    constexpr std::size_t piece = 256 << 10;
    const std::string media = patterned(12 * piece);
    script dropped = served_from(media, piece, 0);
    dropped.replies.resize(8);
    dropped.replies.back() = {segment(media.substr(6 * piece, piece)), drop()};
    scripted_server first{dropped};
    const run_options in_ramfs = {.mounts_of = ramfs.holder()};

    const run_result failed = run_wsd(ramfs.path(), resume_args(first), in_ramfs);

    EXPECT_EQ(failed.exit_status, 5) << failed.err;
    EXPECT_TRUE(failed.err.ends_with(continue_note())) << failed.err;
    EXPECT_EQ(file_bytes(ramfs.seen() / part), media.substr(0, 6 * piece));

    scripted_server second{served_from(media, piece, 6 * piece)};
    const run_result result = run_wsd(ramfs.path(), resume_args(second), in_ramfs);

    EXPECT_EQ(result.exit_status, 0) << result.err;
    expect_same_contents(directory_contents(ramfs.seen()), {{"item.mp4", media}});
    EXPECT_EQ(second.finish().front().messages, requests_from(6 * piece, media.size(), piece));
}

} // namespace
