// Servers that try to make wsd spend memory, disk or time without bound: each run ends soon, never
// by the whole timeout, with its exit status and one diagnostic naming what the server did, within
// bounded memory, and leaves nothing behind.
#include "support/case_names.hpp"
#include "support/download.hpp"

#include <cstdio>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <thread>

using namespace wsd_test;
using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

using wsd_test::PrintTo;

// Far longer than any case may take, so that ending by a timeout shows as a failure.
const std::vector<std::string> long_timeout = {"--timeout", "20"};
constexpr auto soon = 5s;
constexpr long mib = 1024;
#ifdef WSD_THREAD_SANITIZED
// ThreadSanitizer's shadow memory alone outgrows the bounds: the peak is not wsd's own.
constexpr bool peak_memory_is_measured = false;
#else
constexpr bool peak_memory_is_measured = true;
#endif

struct hostile_case {
    std::string name;
    script played;
    int exit_status;
    // Words that the diagnostic holds, or for a success the bytes saved.
    std::string said;
    // The child's peak resident memory stays below this many MiB.
    long most_memory_mib = 96;
    // Run again with the bytes held in memory, as where the file system offers no unnamed files.
    bool also_in_memory = false;
    std::string item = "item";
    std::optional<rlim_t> address_space_limit = std::nullopt;
};

struct hostile_run {
    std::string name;
    hostile_case c;
    bool in_memory;
};

bool runs_without_proc() {
    static const bool runs = [] {
        const run_result probe = run_wsd(temp_dir().path(), {"--version"}, {.without_proc = true});
        return probe.exit_status == 0 && probe.err.empty();
    }();
    return runs;
}

class hostile_peer : public testing::TestWithParam<hostile_run> {};

TEST_P(hostile_peer, ends_soon_within_bounded_memory_and_leaves_nothing_behind) {
    const hostile_case& c = GetParam().c;
    if (GetParam().in_memory && !runs_without_proc()) {
        GTEST_SKIP() << "wsd does not run cleanly without /proc here (no CAP_SYS_ADMIN, or a "
                        "sanitizer build)";
    }
    if (c.address_space_limit &&
        run_wsd(temp_dir().path(), {"--version"}, {.address_space_limit = c.address_space_limit})
                .exit_status != 0) {
        GTEST_SKIP() << "wsd does not start under an address-space limit (a sanitizer build)";
    }
    scripted_server server{c.played};
    temp_dir certificates;
    run_options options = c.played.tls ? trusting(server, certificates.path()) : run_options{};
    options.without_proc = GetParam().in_memory;
    options.address_space_limit = c.address_space_limit;
    std::vector<std::string> args = download_args(server, c.item);
    args.insert(args.end(), long_timeout.begin(), long_timeout.end());
    temp_dir dir;

    const run_result result = run_wsd(dir.path(), args, options);

    std::printf("%-50s status %d, %5.2f s, peak %6ld KiB\n", GetParam().name.c_str(),
                result.exit_status, result.elapsed.count(), result.peak_memory_kib);
    EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
    EXPECT_LT(result.elapsed, soon);
    if (peak_memory_is_measured) {
        EXPECT_LT(result.peak_memory_kib, c.most_memory_mib * mib);
    }
    if (c.exit_status == 0) {
        EXPECT_EQ(result.err, "");
        expect_same_contents(directory_contents(dir.path()), {{c.item + ".mp4", c.said}});
    } else {
        expect_one_diagnostic(result.err);
        EXPECT_THAT(result.err, HasSubstr(c.said));
        expect_same_contents(directory_contents(dir.path()), {});
        EXPECT_EQ(disk_use(dir.path()), 0u);
    }
}

template <std::size_t count>
std::vector<hostile_run> every_run(const hostile_case (&cases)[count]) {
    std::vector<hostile_run> runs;
    for (const hostile_case& c : cases) {
        runs.push_back({c.name, c, false});
        if (c.also_in_memory) {
            runs.push_back({c.name + "_in_memory", c, true});
        }
    }
    return runs;
}

const std::string piece(64 << 10, 'm');
// 512 MiB of whatever is flooded: far more than any bound lets through.
constexpr std::size_t flood_pieces = 8192;
constexpr std::size_t flood_mib = 160;
constexpr rlim_t two_gib = rlim_t{2} << 30;

// The length field of a frame that announces 2^62 bytes of payload.
const std::string endless_length("\x7f\x40\x00\x00\x00\x00\x00\x00\x00", 9);

// A binary frame's header whose length is 2^63 + 5.
const std::string top_bit_length("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x05", 10);

std::string with_reserved_bit(std::string frame) {
    frame[0] = static_cast<char>(frame[0] | 0x40);
    return frame;
}

// The reply to the opening message: a broken frame, after which the server neither answers the
// closing handshake nor ends the connection.
std::vector<std::vector<action>> broken_frame(const std::string& frame) {
    return {{raw(frame), freeze()}};
}

const std::string masked = frame_bytes("h_h_abcde", 2, true);
const std::string close_1001 = frame_bytes("\x03\xe9going away", 8);

// A size reply that would take memory without bound.
const hostile_case size_replies[] = {
    {"size_reply_in_one_byte_fragments",
     {.replies = {{text("0_4_4_" + std::string(12, 'x'), 18)}, answer("abcd")}},
     0,
     "abcd",
     96,
     false,
     "item",
     two_gib},
    {"endless_size_reply",
     {.replies = {{raw(frame_bytes(piece, 1, false, false)),
                   flood(frame_bytes(piece, 0, false, false), flood_pieces)}}},
     4,
     "malformed size reply: longer than 65536 bytes",
     96,
     false,
     "item",
     two_gib},
};

// Answers far beyond the announcement, that would fill the disk or the memory.
const hostile_case endless_answers[] = {
    {"endless_answer_of_segment_frames",
     {.replies = {{text("0_10_5")}, {flood(frame_bytes("h_h_" + piece), flood_pieces)}}},
     4,
     "bytes by the answer at offset 0, where total_size is 10",
     flood_mib,
     true},
    {"endless_answer_of_empty_segment_frames",
     {.replies = {{text("0_10_5")}, {flood(frame_bytes("h_h_"), 1'000'000)}}},
     4,
     "1031 segment frames in the answer at offset 0",
     flood_mib,
     true},
    {"endless_answer_of_two_byte_segment_frames",
     {.replies = {{text("0_10_5")}, {flood(frame_bytes("ab"), 1'000'000)}}},
     4,
     "1031 segment frames in the answer at offset 0",
     flood_mib,
     true},
    {"one_endless_segment_frame",
     {.replies = {{text("0_10_5")},
                  {raw("\x82" + endless_length + "h_h_"), flood(piece, flood_pieces)}}},
     4,
     "bytes by the answer at offset 0, where total_size is 10",
     flood_mib,
     true},
    {"endless_later_answer",
     {.replies = {{text("0_1000000_100000")},
                  answer(std::string(100000, 'a')),
                  {flood(frame_bytes("h_h_" + piece), flood_pieces)}}},
     4,
     "1045 segment frames in the answer at offset 100000",
     flood_mib,
     true},
};

// Broken frames and close frames, after which the server neither answers the closing handshake
// nor ends the connection.
const hostile_case broken_frames[] = {
    {"frame_with_a_reserved_bit_set",
     {.replies = broken_frame(with_reserved_bit(frame_bytes("h_h_abcde")))},
     5,
     "failed while the size reply was awaited: The WebSocket frame contained illegal reserved "
     "bits"},
    {"masked_frame", {.replies = broken_frame(masked)}, 5, "The WebSocket frame was masked"},
    {"unknown_opcode",
     {.replies = broken_frame(frame_bytes("h_h_abcde", 3))},
     5,
     "The WebSocket frame contained an illegal opcode"},
    {"ping_longer_than_125_bytes",
     {.replies = broken_frame(frame_bytes(std::string(126, 'p'), 9))},
     5,
     "The WebSocket control frame size was invalid"},
    {"fragmented_ping",
     {.replies = broken_frame(frame_bytes("p", 9, false, false))},
     5,
     "The WebSocket control frame was fragmented"},
    {"text_that_is_not_utf8",
     {.replies = broken_frame(frame_bytes("\xc3\x28", 1))},
     5,
     "The WebSocket frame payload was not valid utf8"},
    // RFC 6455 keeps the top bit of the 64-bit length clear: such a frame is not waited for.
    {"length_with_its_most_significant_bit_set",
     {.replies = broken_frame(top_bit_length + "h_h_a")},
     5,
     "failed while the size reply was awaited: the server sent a frame length with its most "
     "significant bit set"},
    {"length_with_its_most_significant_bit_set_inside_an_answer",
     {.replies = {{text("0_10_5")}, {segment("abcde"), raw(top_bit_length + "h_h_a"), freeze()}}},
     5,
     "failed while the answer at offset 0 was awaited: the server sent a frame length with its "
     "most significant bit set"},
    {"close_frame_with_an_invalid_code",
     {.replies = broken_frame(frame_bytes("\x03\xed", 8))},
     5,
     "The WebSocket close frame reason code was invalid"},
    {"close_frame_while_tcp_stays_open",
     {.replies = broken_frame(close_1001)},
     5,
     "closed the connection while the size reply was awaited, with close code 1001 (\"going "
     "away\")"},
    {"masked_frame_inside_an_answer",
     {.replies = {{text("0_10_5")}, {segment("abcde"), raw(masked), freeze()}}},
     5,
     "failed while the answer at offset 0 was awaited: The WebSocket frame was masked"},
    {"masked_frame_over_tls",
     {.replies = broken_frame(masked), .tls = true},
     5,
     "The WebSocket frame was masked"},
    {"close_frame_over_tls_while_tcp_stays_open",
     {.replies = broken_frame(close_1001), .tls = true},
     5,
     "with close code 1001 (\"going away\")"},
};

// A download of 512 MiB to a target that cannot be saved: found before the first request.
const hostile_case unsaveable[] = {
    {"directory_missing",
     {.replies = {{text("0_536870912_65536")},
                  {flood(frame_bytes("h_h_" + piece), flood_pieces), end_marker()}}},
     7,
     "cannot create nodir/item.mp4: No such file or directory",
     96,
     true,
     "nodir/item"},
};

INSTANTIATE_TEST_SUITE_P(size_reply, hostile_peer, testing::ValuesIn(every_run(size_replies)),
                         case_name());
INSTANTIATE_TEST_SUITE_P(answer, hostile_peer, testing::ValuesIn(every_run(endless_answers)),
                         case_name());
INSTANTIATE_TEST_SUITE_P(frame, hostile_peer, testing::ValuesIn(every_run(broken_frames)),
                         case_name());
INSTANTIATE_TEST_SUITE_P(file, hostile_peer, testing::ValuesIn(every_run(unsaveable)), case_name());

// Part of a message: `text`, `times` times over.
struct run_of {
    std::string text;
    std::size_t times = 1;
};

std::string joined(const std::vector<run_of>& runs) {
    std::string bytes;
    for (const run_of& r : runs) {
        for (std::size_t i = 0; i < r.times; ++i) {
            bytes += r.text;
        }
    }
    return bytes;
}

// A binary message of the runs, a fragment for each repeat, so that the server holds a piece of
// a message of 100 MiB at a time.
std::vector<action> fragmented(const std::vector<run_of>& runs) {
    std::vector<action> sent = {raw(frame_bytes("", 2, false, false))};
    for (const run_of& r : runs) {
        sent.push_back(flood(frame_bytes(r.text, 0, false, false), r.times));
    }
    sent.push_back(raw(frame_bytes("", 0)));
    return sent;
}

// An answer of segment frames whose media start is unknown until they end (fewer than two
// underscores in their first bytes), written to standard output.
struct unheaded_case {
    std::string name;
    std::vector<std::vector<run_of>> frames;
    // What standard output carries.
    std::vector<run_of> media;
};

class unheaded_frames : public testing::TestWithParam<unheaded_case> {};

// A frame held whole would take its 100 MiB; AddressSanitizer's own memory comes on top.
#ifdef WSD_SANITIZED
constexpr long unheaded_bound_mib = 96;
#else
constexpr long unheaded_bound_mib = 32;
#endif

// Plays the case's answer to wsd, with `more` arguments.
run_result receive_unheaded(const unheaded_case& c, const std::filesystem::path& dir,
                            const std::vector<std::string>& more) {
    constexpr std::int64_t segment_size = std::int64_t{100} << 20;
    std::vector<action> answer;
    for (const auto& frame : c.frames) {
        const std::vector<action> sent = fragmented(frame);
        answer.insert(answer.end(), sent.begin(), sent.end());
    }
    answer.push_back(end_marker());
    const std::string reply = wsd_peer::size_reply(
        static_cast<std::int64_t>(c.frames.size()) * segment_size, segment_size);
    scripted_server server{{.replies = {{text(reply)}, answer}}};
    std::vector<std::string> args = with(download_args(server), more);
    args.insert(args.end(), long_timeout.begin(), long_timeout.end());
    run_result result = run_wsd(dir, args);
    std::printf("%-50s status %d, %5.2f s, peak %6ld KiB\n", c.name.c_str(), result.exit_status,
                result.elapsed.count(), result.peak_memory_kib);
    return result;
}

TEST_P(unheaded_frames, to_standard_output_are_held_aside_not_in_memory) {
    const unheaded_case& c = GetParam();
    temp_dir dir;

    const run_result result = receive_unheaded(c, dir.path(), {"-o", "-"});

    EXPECT_EQ(result.exit_status, 0) << result.err;
    if (peak_memory_is_measured) {
        EXPECT_LT(result.peak_memory_kib, unheaded_bound_mib * mib);
    }
    EXPECT_TRUE(result.err.ends_with("\nwritten to standard output\n")) << result.err;
    expect_same_contents({{"stdout", result.out}}, {{"stdout", joined(c.media)}});
    EXPECT_THAT(directory_contents(dir.path()), testing::IsEmpty());
}

// Into a file, the frame is held in the file itself and its header cut there: the memory stays
// small whatever the size of the file.
TEST_P(unheaded_frames, into_a_file_are_held_in_it_not_in_memory) {
    const unheaded_case& c = GetParam();
    temp_dir dir;

    const run_result result = receive_unheaded(c, dir.path(), {});

    EXPECT_EQ(result.exit_status, 0) << result.err;
    if (peak_memory_is_measured) {
        EXPECT_LT(result.peak_memory_kib, 2 * unheaded_bound_mib * mib);
    }
    EXPECT_EQ(result.err, "");
    expect_same_contents(directory_contents(dir.path()), {{"item.mp4", joined(c.media)}});
}

// 100 MiB of media bytes, none of them an underscore.
const run_of hundred_mib = {piece, 1600};

const unheaded_case unheaded[] = {
    {"without_underscores", {{hundred_mib}}, {hundred_mib}},
    {"with_one_underscore", {{{"a_"}, hundred_mib}}, {{"a_"}, hundred_mib}},
    {"with_the_second_underscore_at_the_end",
     {{{"a_"}, hundred_mib, {"_"}}, {{"h_h_after"}}},
     {{"after"}}},
    {"with_the_second_underscore_deep_inside",
     {{{"a_"}, {piece, 160}, {"_"}, {piece, 1440}}},
     {{piece, 1440}}},
    {"one_after_another",
     {{{piece, 800}}, {{"x_"}, {piece, 800}}, {{"h_h_after"}}},
     {{piece, 800}, {"x_"}, {piece, 800}, {"after"}}},
};

INSTANTIATE_TEST_SUITE_P(segment, unheaded_frames, testing::ValuesIn(unheaded), case_name());

// Where no file can be made to hold such a frame, the run ends as where a file cannot be written.
TEST(unheaded_frame, without_a_file_to_hold_it_ends_with_7) {
    std::vector<action> answer = fragmented({hundred_mib});
    answer.push_back(end_marker());
    const std::string reply = "0_104857600_104857600";
    scripted_server server{{.replies = {{text(reply)}, answer}}};
    temp_dir dir;
    std::vector<std::string> args = with(download_args(server), {"-o", "-"});
    args.insert(args.end(), long_timeout.begin(), long_timeout.end());
    const std::string missing = (dir / "missing").string();

    const run_result result = run_wsd(dir.path(), args, {.environment = {{"TMPDIR", missing}}});

    EXPECT_EQ(result.exit_status, 7) << result.err;
    EXPECT_EQ(result.out, "");
    const std::string report =
        report_head(reply, "104857600", "104857600") + progress_lines({0}, 104857600);
    ASSERT_TRUE(result.err.starts_with(report)) << result.err;
    const std::string diagnostic = result.err.substr(report.size());
    expect_one_diagnostic(diagnostic);
    EXPECT_THAT(diagnostic, HasSubstr("cannot create a temporary file in " + missing +
                                      ": No such file or directory"));
    EXPECT_THAT(directory_contents(dir.path()), testing::IsEmpty());
}

// The disk that the regular files open in process `pid` take, each counted once.
std::uintmax_t disk_held_by(pid_t pid) {
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code failed;
    std::set<std::pair<dev_t, ino_t>> seen;
    std::uintmax_t held = 0;
    for (const auto& entry : std::filesystem::directory_iterator(fds, failed)) {
        struct stat status {};
        if (::stat(entry.path().c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            seen.emplace(status.st_dev, status.st_ino).second) {
            held += static_cast<std::uintmax_t>(status.st_blocks) * 512;
        }
    }
    return held;
}

// Whether process `pid`, a child not yet waited for, has ended.
bool has_ended(pid_t pid) {
    const std::optional<std::string> stat = file_bytes("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t name_end = stat ? stat->rfind(')') : std::string::npos;
    return name_end == std::string::npos || name_end + 2 >= stat->size() ||
           (*stat)[name_end + 2] == 'Z';
}

// One endless segment frame on each of 16 connections, of an item announced as 1 MiB: the bytes
// held past the announcement are bounded for the item, not for each connection.
TEST(split_flood, is_bounded_for_the_item_not_for_each_connection) {
    const std::string reply = "0_1048576_65536";
    scripted_server server{
        {.replies = {{text(reply)},
                     {raw("\x82" + endless_length + "h_h_"), flood(piece, flood_pieces)}}}};
    temp_dir dir;
    std::vector<std::string> args =
        with(download_args(server), {"-x", "16", "--min-split-size", "64k"});
    args.insert(args.end(), long_timeout.begin(), long_timeout.end());

    wsd_run run(dir.path(), args);
    // Polled until the program has ended: 20 s at most.
    std::uintmax_t peak = 0;
    for (int polled = 0; polled < 20000; ++polled) {
        const std::uintmax_t held = disk_held_by(run.pid());
        peak = std::max(peak, held);
        if (has_ended(run.pid())) {
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    const run_result result = run.finish();

    std::printf("16 connections flooding a 1 MiB item: status %d, %5.2f s, peak disk %ju KiB, "
                "peak memory %ld KiB\n",
                result.exit_status, result.elapsed.count(), peak >> 10, result.peak_memory_kib);
    EXPECT_EQ(result.exit_status, 4) << result.err;
    expect_one_diagnostic(result.err);
    EXPECT_THAT(result.err, HasSubstr("sent far more than it announced: "));
    EXPECT_THAT(result.err, HasSubstr(", where total_size is 1048576 (at most 2 x total_size + 64 "
                                      "MiB are taken)"));
    // 2 x 1 MiB + 64 MiB for the item, and a read of each connection past it.
    EXPECT_LT(peak, std::uintmax_t{70} << 20);
    expect_same_contents(directory_contents(dir.path()), {});
}

// A name server that takes queries and never answers: the run ends at its deadline all the same.
TEST(silent_name_server, cannot_stretch_the_timeout) {
    const run_options options = {.silent_name_server = true};
    if (run_wsd(temp_dir().path(), {"--version"}, options).exit_status != 0) {
        GTEST_SKIP() << "no network and mount namespaces of its own here (needs CAP_SYS_ADMIN and "
                        "CAP_NET_ADMIN)";
    }
    temp_dir dir;

    const run_result result = run_wsd(
        dir.path(), {"-u", "ws://media.example.com/", "-m", "item", "-g", origin, "--timeout", "2"},
        options);

    std::printf("silent name server: status %d, %.2f s\n", result.exit_status,
                result.elapsed.count());
    EXPECT_EQ(result.exit_status, 6) << result.err;
    EXPECT_LT(result.elapsed, 4s);
    expect_one_diagnostic(result.err);
    EXPECT_THAT(result.err, HasSubstr("resolving the host of ws://media.example.com/"));
    expect_same_contents(directory_contents(dir.path()), {});
}

struct descriptors_case {
    std::string name;
    // The server's host in the URI, and what the run reads as /etc/hosts, when it is a name.
    std::string host;
    std::optional<std::string> hosts = std::nullopt;
    // What one of the runs, at least, says: where the descriptors ran out.
    std::string said_once = "Too many open files";
};

class open_files_limit : public testing::TestWithParam<descriptors_case> {};

// Wherever the descriptors run out (the connection's own, its socket, the name lookup's socket,
// the unnamed file), the diagnostic gives the system's reason.
TEST_P(open_files_limit, is_reported_with_the_systems_reason) {
#ifdef WSD_SANITIZED
    GTEST_SKIP() << "the sanitizers check memory through descriptors of their own, and report "
                    "falsely once there are none";
#endif
    const descriptors_case& c = GetParam();
    scripted_server server{{.replies = {{text("0_4_4")}, answer("abcd")}}};
    // Counted from the least with which the connection's own descriptors can be had, so that a
    // connect is tried (the test runner may leave some open; below it Asio's own failure names
    // the system's reason, but trips the sanitizers inside Asio).
    const std::vector<std::string> closed_port = {
        "-u", "ws://127.0.0.1:" + std::to_string(unused_port()) + "/", "-m", "item", "-g", origin};
    rlim_t least = 3;
    while (run_wsd(temp_dir().path(), closed_port, {.open_files_limit = least}).exit_status != 3) {
        ASSERT_LT(++least, 64u) << "wsd does not try to connect with 64 open files";
    }
    const std::string uri = "ws://" + c.host + ":" + std::to_string(server.port()) + "/";
    bool said = false;
    for (rlim_t limit = least; limit <= least + 8; ++limit) {
        SCOPED_TRACE("at most " + std::to_string(limit) + " open files");
        temp_dir dir;
        const run_result result = run_wsd(dir.path(), {"-u", uri, "-m", "item", "-g", origin},
                                          {.open_files_limit = limit, .hosts = c.hosts});
        if (result.exit_status == 125) {
            GTEST_SKIP() << "a private mount namespace for /etc/hosts is not allowed here";
        }
        if (result.exit_status == 0) {
            expect_same_contents(directory_contents(dir.path()), {{"item.mp4", "abcd"}});
            continue;
        }
        expect_one_diagnostic(result.err);
        EXPECT_THAT(result.err, HasSubstr("Too many open files"));
        said = said || result.err.find(c.said_once) != std::string::npos;
        expect_same_contents(directory_contents(dir.path()), {});
    }
    EXPECT_TRUE(said) << "no run said \"" << c.said_once << "\"";
}

const descriptors_case descriptor_cases[] = {
    {"address", "127.0.0.1"},
    // Without a descriptor for the hosts file, c-ares asks a name server, for which it has no
    // socket either.
    {"name_in_the_hosts_file", "media.test", "127.0.0.1 media.test\n",
     "cannot resolve media.test: Too many open files"},
};

INSTANTIATE_TEST_SUITE_P(, open_files_limit, testing::ValuesIn(descriptor_cases), case_name());

} // namespace
