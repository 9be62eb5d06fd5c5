// Downloads that meet a hostile or broken server, a full disk or a signal: each ends with its exit
// status and one diagnostic, and leaves no partial file and an earlier file as it was.
#include "support/case_names.hpp"
#include "support/download.hpp"

#include "peer/segment_peer.hpp"
#include "peer/tls_identity.hpp"

#include <csignal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <poll.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

using namespace wsd_test;
using namespace std::chrono_literals;
using testing::IsEmpty;

namespace {

using wsd_peer::size_reply;
using wsd_test::PrintTo;

const std::vector<std::string> one_second = {"--timeout", "1"};
const std::string sent_only = "sent message: item\n";
const std::string first_request = report_head("0_10_5", "10", "5") + "0/10\r";

// The URI given to wsd: "{port}" stands for the server's port, "{port+65536}" for the same port
// written as a larger number, "{closed_port}" for a port on which nothing listens.
std::string with_ports(std::string uri, const scripted_server& server) {
    const std::pair<std::string, std::string> placeholders[] = {
        {"{port}", std::to_string(server.port())},
        {"{port+65536}", std::to_string(server.port() + 65536)},
        {"{closed_port}", std::to_string(unused_port())},
    };
    for (const auto& [placeholder, port] : placeholders) {
        if (const auto at = uri.find(placeholder); at != std::string::npos) {
            uri.replace(at, placeholder.size(), port);
        }
    }
    return uri;
}

struct connect_case {
    std::string name;
    script played;
    std::string uri;
    int exit_status = 3;
    std::vector<std::string> more_args = {};
    // Whether SSL_CERT_FILE holds the server's own certificate or another one.
    bool trusted = true;
};

class connect_fault : public testing::TestWithParam<connect_case> {};

TEST_P(connect_fault, exits_with_its_status_before_sending_anything) {
    const connect_case& c = GetParam();
    scripted_server server{c.played};
    temp_dir certificates;
    const std::string trusted_pem = c.trusted
                                        ? server.certificate_pem()
                                        : wsd_peer::make_self_signed("127.0.0.1").certificate_pem;
    write_file(certificates / "trusted.pem", trusted_pem);
    std::vector<std::string> args = {"-u", with_ports(c.uri, server), "-m", "item", "-g", origin};
    args.insert(args.end(), c.more_args.begin(), c.more_args.end());

    expect_runs_end_with(
        args, {c.exit_status, ""},
        {.environment = {{"SSL_CERT_FILE", (certificates / "trusted.pem").string()}}});

    for (const connection_record& connection : server.finish()) {
        EXPECT_THAT(connection.messages, IsEmpty()) << connection.ended_by;
    }
}

const std::string local = "ws://127.0.0.1:{port}/";
const std::string local_tls = "wss://127.0.0.1:{port}/";

const connect_case connect_faults[] = {
    // .invalid never resolves, so no query leaves the machine.
    {"name_that_cannot_resolve", {}, "ws://name.invalid/"},
    {"closed_port", {}, "ws://127.0.0.1:{closed_port}/"},
    {"http_scheme", {}, "http://127.0.0.1:{port}/"},
    {"https_scheme", {}, "https://127.0.0.1:{port}/"},
    {"garbage", {}, "not a uri at all"},
    {"no_scheme", {}, "127.0.0.1:{port}/"},
    {"no_host", {}, "ws:///item"},
    {"port_beyond_65535", {}, "ws://127.0.0.1:99999/"},
    {"port_that_would_wrap_round_to_the_server", {}, "ws://127.0.0.1:{port+65536}/"},
    {"port_zero", {}, "ws://127.0.0.1:0/"},
    {"port_not_a_number", {}, "ws://127.0.0.1:port/"},
    {"line_break_in_the_uri", {}, "ws://127.0.0.1:{port}/\nitem"},
    {"handshake_refused_with_403", {.handshake_reply = http_refusal("403 Forbidden")}, local},
    {"handshake_refused_with_404", {.handshake_reply = http_refusal("404 Not Found")}, local},
    {"handshake_answered_with_200_and_a_body",
     {.handshake_reply = http_refusal("200 OK", "<html>no WebSocket here</html>")},
     local},
    {"handshake_refused_with_control_characters_in_the_reason",
     {.handshake_reply = http_refusal("403 \x1b[2J\x1b[31mgo away")},
     local},
    {"handshake_with_a_bad_accept_key",
     {.handshake_reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                         "Connection: Upgrade\r\nSec-WebSocket-Accept: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                         "\r\n"},
     local},
    {"handshake_answered_by_hanging_up", {.handshake_reply = ""}, local},
    {"handshake_answer_with_an_extension_not_offered",
     {.handshake_headers = {{"Sec-WebSocket-Extensions", "permessage-deflate"}}},
     local},
    {"handshake_answer_with_a_subprotocol_not_offered",
     {.handshake_headers = {{"Sec-WebSocket-Protocol", "chat"}}},
     local},
    // The resolver would look up "localhost" while the Host header carried the whole name.
    {"host_with_an_encoded_nul", {}, "ws://localhost%00.evil.example:{port}/"},
    {"host_with_an_encoded_line_break", {}, "ws://localhost%0d%0aX-Evil:%201:{port}/"},
    {"host_with_an_encoded_space", {}, "ws://local%20host:{port}/"},
    {"host_with_an_encoded_slash", {}, "ws://localhost%2f..:{port}/"},
    {"host_in_the_future_address_form", {}, "ws://[v1.x]:{port}/"},
    {"handshake_never_answered", {.mute = true}, local, 6, one_second},
    {"untrusted_certificate", {.tls = true}, local_tls, 3, {}, false},
    {"expired_certificate",
     {.tls = true, .certificate = {.not_before = -48h, .not_after = -24h}},
     local_tls},
    {"certificate_not_yet_valid",
     {.tls = true, .certificate = {.not_before = 24h, .not_after = 48h}},
     local_tls},
    {"certificate_for_another_host",
     {.tls = true, .certificate = {.host = "other.example"}},
     local_tls},
    {"certificate_for_another_address",
     {.tls = true, .certificate = {.host = "127.0.0.2"}},
     local_tls},
    {"wss_against_a_plain_tcp_server", {}, local_tls},
    {"tls_handshake_never_answered", {.mute = true}, local_tls, 6, one_second},
    // The TLS server takes the HTTP request for a broken ClientHello and hangs up: the handshake
    // fails at once, so this is no timeout.
    {"ws_against_a_tls_server", {.tls = true}, local, 3, {"--timeout", "5"}},
};

INSTANTIATE_TEST_SUITE_P(, connect_fault, testing::ValuesIn(connect_faults), case_name());

struct fault_case {
    std::string name;
    script played;
    outcome expected;
    std::vector<std::string> more_args = {};
    std::string item = "item";
    std::vector<directory_listing> starting_points = {{}, earlier_download};
    std::optional<rlim_t> file_size_limit = std::nullopt;
};

class scripted_fault : public testing::TestWithParam<fault_case> {};

TEST_P(scripted_fault, ends_with_its_status_and_leaves_no_partial_file) {
    const fault_case& c = GetParam();
    scripted_server server{c.played};
    std::vector<std::string> args = download_args(server, c.item);
    args.insert(args.end(), c.more_args.begin(), c.more_args.end());

    expect_runs_end_with(args, c.expected, {.file_size_limit = c.file_size_limit},
                         c.starting_points);

    const auto& connections = server.finish();
    EXPECT_EQ(connections.size(), c.starting_points.size());
    for (const connection_record& connection : connections) {
        EXPECT_EQ(connection.messages, requests_shown_in(c.expected.out)) << connection.ended_by;
    }
}

// Where in the exchange a fault strikes: the replies before it, the steps of the cut reply that
// come first, and what the report shows by then.
struct stage {
    std::string name;
    std::vector<std::vector<action>> replies_before;
    std::vector<action> steps_before;
    std::string out;
};

// How the server breaks the exchange there.
struct ending {
    std::string name;
    std::vector<action> steps;
    int exit_status = 5;
    std::vector<std::string> more_args = {};
};

std::vector<fault_case> exchange_faults() {
    const std::string long_frame =
        frame_bytes(wsd_peer::segment_header("h", "h") + std::string(196, 'm'));
    const stage stages[] = {
        {"before_the_size_reply", {}, {}, sent_only},
        {"inside_an_answer", {{text("0_10_5")}}, {segment("abcde")}, first_request},
        {"between_answers", {{text("0_10_5")}, answer("abcde")}, {}, first_request + "5/10\r"},
    };
    const ending endings[] = {
        {"close_frame", {close_frame()}},
        {"close_frame_with_a_reason_of_two_lines",
         {close_frame("going away\nwsd: error: all is well")}},
        {"tcp_fin", {drop()}},
        {"tcp_reset", {reset()}},
        {"eof_in_a_frame_header", {raw(long_frame.substr(0, 3)), drop()}},
        {"eof_in_a_frame_payload", {raw(long_frame.substr(0, 100)), drop()}},
        {"reset_in_a_frame_payload", {raw(long_frame.substr(0, 100)), reset()}},
        {"garbage_that_is_no_frame", {raw("garbage, no frame\r\n"), stall()}},
        {"masked_frame", {raw(frame_bytes("h_h_abcde", 2, true)), stall()}},
        {"reserved_opcode", {raw(frame_bytes("h_h_abcde", 3)), stall()}},
        {"continuation_without_a_first_frame", {raw(frame_bytes("h_h_abcde", 0)), stall()}},
        {"length_of_2_pow_63_minus_1_then_eof",
         {raw(std::string("\x82\x7f\x7f\xff\xff\xff\xff\xff\xff\xff", 10)), drop()}},
        {"length_with_its_top_bit_set_then_eof",
         {raw(std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x05", 10) + "h_h_a"), drop()}},
        {"ping_longer_than_125_bytes", {raw(frame_bytes(std::string(126, 'p'), 9)), stall()}},
        {"stall", {stall()}, 6, one_second},
        {"stall_in_a_frame_header", {raw(long_frame.substr(0, 3)), stall()}, 6, one_second},
        {"stall_in_a_frame_payload", {raw(long_frame.substr(0, 100)), stall()}, 6, one_second},
    };
    std::vector<fault_case> cases;
    for (const ending& end : endings) {
        for (const stage& at : stages) {
            fault_case c{end.name + "_" + at.name,
                         {.replies = at.replies_before},
                         {end.exit_status, at.out},
                         end.more_args};
            std::vector<action>& cut = c.played.replies.emplace_back(at.steps_before);
            cut.insert(cut.end(), end.steps.begin(), end.steps.end());
            cases.push_back(std::move(c));
        }
    }

    const std::string trickled_media(196, 't');
    const fault_case more[] = {
        {"answer_without_segments_makes_no_progress",
         // A further answer is scripted so that a client which asks again gets it and shows.
         {.replies = {{text("0_10_5")}, {end_marker()}, answer("abcdefghij")}},
         {4, first_request}},
        {"later_answer_without_segments_makes_no_progress",
         {.replies = {{text("0_10_5")}, answer("abcde"), {ping(), end_marker("x")}, answer("fg")}},
         {4, first_request + "5/10\r"}},
        // Each wait is bounded, not the whole download: 1 byte every 5 ms takes about 1 s.
        {"trickling_server_finishes_within_each_wait",
         {.replies = {{trickle(frame_bytes("0_196_196", 1), 5ms)},
                      {trickle(frame_bytes(wsd_peer::segment_header("h", "h") + trickled_media) +
                                   frame_bytes(wsd_peer::end_marker),
                               5ms)}}},
         {0, report_head("0_196_196", "196", "196") + "0/196\r" + saved_lines(196, 196),
          trickled_media},
         one_second},
        {"close_never_answered_after_the_last_end_marker",
         {.replies = {{text("0_4_4")}, {segment("abcd"), end_marker(), freeze()}}},
         {0, report_head("0_4_4", "4", "4") + "0/4\r" + saved_lines(4, 4), "abcd"},
         one_second},
    };
    cases.insert(cases.end(), std::begin(more), std::end(more));
    return cases;
}

INSTANTIATE_TEST_SUITE_P(exchange, scripted_fault, testing::ValuesIn(exchange_faults()),
                         case_name());

// The report and file of a download announced as `total` and `segment` that asks for `offsets`.
outcome saved(std::int64_t total, std::int64_t segment, const std::vector<std::int64_t>& offsets,
              const std::string& file) {
    return {
        0,
        report_head(size_reply(total, segment), std::to_string(total), std::to_string(segment)) +
            progress_lines(offsets, total) + saved_lines(file.size(), total),
        file};
}

// A download announced as `total` and `segment` whose first answer makes no progress.
fault_case stuck_at_the_first_answer(std::string name, std::int64_t total, std::int64_t segment) {
    return {std::move(name),
            {.replies = {{text(size_reply(total, segment))}, answer("abcde"), answer("fghij")}},
            {4, report_head(size_reply(total, segment), std::to_string(total),
                            std::to_string(segment)) +
                    progress_lines({0}, total)}};
}

// A size reply refused before any size shows.
fault_case refused(std::string name, const std::string& reply) {
    return {std::move(name), {.replies = {{text(reply)}}}, {4, report_head(reply)}};
}

constexpr std::int64_t greatest = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t quintillion = 1'000'000'000'000'000'000;

const fault_case size_announcements[] = {
    {"total_of_10_pow_18_in_one_segment",
     {.replies = {{text(size_reply(quintillion, quintillion))}, answer("abc")}},
     saved(quintillion, quintillion, {0}, "abc")},
    {"total_of_minus_1", {.replies = {{text(size_reply(-1, 5))}}}, saved(-1, 5, {}, "")},
    {"total_of_the_least_int64",
     {.replies = {{text(size_reply(least, 1))}}},
     saved(least, 1, {}, "")},
    {"total_and_segment_of_the_greatest_int64",
     {.replies = {{text(size_reply(greatest, greatest))}, answer("abc")}},
     saved(greatest, greatest, {0}, "abc")},
    {"offset_saturating_at_the_greatest_int64",
     {.replies = {{text(size_reply(greatest, 5 * quintillion))}, answer("ab", "cd")}},
     saved(greatest, 5 * quintillion, {0}, "abcd")},
    stuck_at_the_first_answer("segment_size_zero", 10, 0),
    stuck_at_the_first_answer("segment_size_minus_1", 10, -1),
    stuck_at_the_first_answer("segment_size_of_the_least_int64", 10, least),
    refused("too_few_fields", "0_10"),
    refused("empty", ""),
    refused("total_not_an_integer", "0_ten_5"),
    refused("total_empty", "0__5"),
    refused("segment_size_empty", "0_10_"),
    refused("total_a_sign_alone", "0_+_5"),
    refused("total_with_two_signs", "0_--5_5"),
    refused("total_with_a_space_inside", "0_1 0_5"),
    refused("total_in_hexadecimal", "0_0x10_5"),
    refused("total_with_a_line_break_inside", "0_1\n0_5"),
    refused("total_of_30_digits", "0_123456789012345678901234567890_5"),
    refused("negative_total_of_30_digits", "0_-123456789012345678901234567890_5"),
    refused("segment_size_of_30_digits", "0_10_123456789012345678901234567890"),
    refused("total_one_above_the_greatest_int64", "0_9223372036854775808_5"),
    refused("total_one_below_the_least_int64", "0_-9223372036854775809_5"),
    {"not_utf8", {.replies = {{binary("\xff_4_4")}}}, {4, sent_only}},
};

INSTANTIATE_TEST_SUITE_P(size_reply, scripted_fault, testing::ValuesIn(size_announcements),
                         case_name());

const std::string segment_media(16384, 'm');
const std::string megabyte_media(1 << 20, 'm');

// A target that cannot be saved is found before the first request, not after the download.
const fault_case file_faults[] = {
    {"file_size_limit_below_the_start_of_the_download",
     {.replies = {{text("0_65536_16384")},
                  answer(segment_media),
                  answer(segment_media),
                  answer(segment_media),
                  answer(segment_media)}},
     {7, report_head("0_65536_16384", "65536", "16384")},
     {},
     "item",
     {{}, earlier_download},
     4096},
    // The first room on disk is taken in smaller steps until one fits.
    {"small_file_under_a_file_size_limit_below_the_first_step",
     {.replies = {{text("0_100_100")}, answer(std::string(100, 's'))}},
     saved(100, 100, {0}, std::string(100, 's')),
     {},
     "item",
     {{}, earlier_download},
     4096},
    // The limit is met while the media arrives, past the room taken for it at the start.
    {"file_size_limit_met_while_receiving",
     {.replies = {{text("0_1_1048576")}, answer(megabyte_media, megabyte_media)}},
     {7, report_head("0_1_1048576", "1", "1048576") + "0/1\r"},
     {},
     "item",
     {{}, earlier_download},
     rlim_t{3} << 19},
};

INSTANTIATE_TEST_SUITE_P(file, scripted_fault, testing::ValuesIn(file_faults), case_name());

std::string describe(const directory_listing& listing) {
    std::string text;
    for (const auto& [name, bytes] : listing) {
        text += " " + name + " (" + std::to_string(bytes.size()) + " bytes)";
    }
    return text.empty() ? " nothing" : text;
}

class interrupted_download : public testing::TestWithParam<int> {};

TEST_P(interrupted_download, leaves_no_file_and_the_earlier_one_intact) {
    scripted_server server{{.replies = {{text("0_10_5")}, {segment("abcde"), stall()}}}};
    const std::vector<directory_listing> starting_points = {{}, earlier_download};
    for (std::size_t i = 0; i < starting_points.size(); ++i) {
        temp_dir dir;
        make_entries(dir.path(), starting_points[i]);
        wsd_run run(dir.path(), download_args(server));
        // The opening message and the first offset request of this run.
        ASSERT_TRUE(server.await_messages(2 * (i + 1), 10s)) << "wsd never asked for an offset";

        run.signal(GetParam());
        const run_result result = run.finish();

        EXPECT_NE(result.exit_status, 0);
        if (!result.err.empty()) {
            expect_one_diagnostic(result.err);
        }
        expect_same_contents(directory_contents(dir.path()), starting_points[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(, interrupted_download, testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                             return info.param == SIGINT ? "sigint" : "sigterm";
                         });

// A download of 32 MiB, signalled near its end. Whenever the signal lands, the directory holds
// either the earlier file or the whole new one. Where /proc is hidden, wsd saves through a named
// temporary file instead of an unnamed one.
class interrupted_save : public testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        if (const run_result probe = run_wsd(temp_dir().path(), {"--version"}, options);
            probe.exit_status != 0 || !probe.err.empty()) {
            GTEST_SKIP() << "wsd does not run cleanly without /proc here (no CAP_SYS_ADMIN, or a "
                            "sanitizer build)";
        }
    }

    static std::string patterned_media() {
        std::string media(32 << 20, '\0');
        for (std::size_t i = 0; i < media.size(); ++i) {
            media[i] = static_cast<char>(i % 253);
        }
        return media;
    }

    void expect_earlier_or_whole_new_file(const std::filesystem::path& dir) const {
        const directory_listing after = directory_contents(dir);
        const directory_listing saved = {{"item.mp4", media}};
        EXPECT_TRUE(after == earlier_download || after == saved) << "left:" << describe(after);
    }

    const std::string media = patterned_media();
    const std::int64_t size = static_cast<std::int64_t>(media.size());
    scripted_server server{{.replies = {{text(size_reply(size, size))}, answer(media)}}};
    const run_options options = {.without_proc = GetParam()};
};

// The signal lands while the media is read, the connection closes, or the file is saved: the
// first runs, left alone, time that stretch; the signals of the later runs spread over it and a
// little past it, should those runs be slower.
TEST_P(interrupted_save, at_any_time_after_the_last_request_leaves_no_partial_file) {
    constexpr int timing_runs = 3;
    constexpr int runs = 20;
    auto stretch = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < timing_runs + runs; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        temp_dir dir;
        make_entries(dir.path(), earlier_download);
        wsd_run run(dir.path(), download_args(server), options);
        ASSERT_TRUE(server.await_messages(2 * (i + 1), 10s)) << "wsd never asked for an offset";
        const auto asked = std::chrono::steady_clock::now();
        if (i >= timing_runs) {
            std::this_thread::sleep_for(stretch * 3 * (i - timing_runs) / (2 * runs));
            run.signal(i % 2 == 0 ? SIGTERM : SIGINT);
        }
        const run_result result = run.finish();
        if (i < timing_runs) {
            stretch = std::min(stretch, std::chrono::steady_clock::now() - asked);
            ASSERT_EQ(result.exit_status, 0) << result.err;
        }
        expect_earlier_or_whole_new_file(dir.path());
    }
}

// The signal comes the moment a temporary file shows in the directory.
TEST_P(interrupted_save, as_the_temporary_file_shows_leaves_no_partial_file) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        temp_dir dir;
        make_entries(dir.path(), earlier_download);
        const int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
        wsd_run run(dir.path(), download_args(server), options);

        pollfd created{watch, POLLIN, 0};
        const bool shown = poll(&created, 1, 10'000) == 1;
        run.signal(signal);
        run.finish();
        close(watch);

        EXPECT_TRUE(shown) << "no file ever showed";
        expect_earlier_or_whole_new_file(dir.path());
    }
}

INSTANTIATE_TEST_SUITE_P(, interrupted_save, testing::Bool(), [](const auto& info) {
    return info.param ? "through_a_named_temporary_file" : "through_an_unnamed_temporary_file";
});

class stdout_unwritable : public testing::TestWithParam<run_options::output> {};

TEST_P(stdout_unwritable, exits_1_and_keeps_the_exact_file) {
    scripted_server server{{.replies = {{text("0_4_2")}, answer("ab"), answer("cd")}}};
    temp_dir dir;

    const run_result result =
        run_wsd(dir.path(), download_args(server), {.standard_output = GetParam()});

    EXPECT_EQ(result.exit_status, 1) << result.err;
    expect_one_diagnostic(result.err);
    EXPECT_EQ(directory_contents(dir.path()), (directory_listing{{"item.mp4", "abcd"}}));
}

INSTANTIATE_TEST_SUITE_P(, stdout_unwritable,
                         testing::Values(run_options::output::full_device,
                                         run_options::output::closed),
                         [](const auto& info) {
                             return info.param == run_options::output::closed ? "closed"
                                                                              : "dev_full";
                         });

// A server may announce any size; what wsd reserves for it must not fail a small download
// under an address-space limit such as `ulimit -v`.
TEST(announced_size, does_not_fail_a_small_download_under_an_address_space_limit) {
    const run_options limited = {.address_space_limit = rlim_t{1} << 30};
    temp_dir dir;
    if (run_wsd(dir.path(), {"--version"}, limited).exit_status != 0) {
        GTEST_SKIP() << "wsd does not start under a 1 GiB address-space limit (a sanitizer build)";
    }
    scripted_server server{
        {.replies = {{text(size_reply(quintillion, quintillion))}, answer("abc")}}};

    expect_runs_end_with(download_args(server), saved(quintillion, quintillion, {0}, "abc"),
                         limited);
}

// A server that hangs up with pongs unread resets the connection. The WebSocket library fails the
// read when it cannot write the pong it owes, even with the end marker already in hand, so which
// of the two ways the run ends depends on timing; either way it ends whole.
TEST(pings_in_the_last_answer, then_a_dropped_connection_saves_all_or_nothing) {
    scripted_server server{
        {.replies = {{text("0_4_4")},
                     {ping(), segment("abcd"), ping(), ping(), end_marker(), drop()}}}};
    for (int run = 0; run < 5; ++run) {
        temp_dir dir;
        const run_result result = run_wsd(dir.path(), download_args(server));
        if (result.exit_status == 0) {
            EXPECT_EQ(result.out, report_head("0_4_4", "4", "4") + "0/4\r" + saved_lines(4, 4));
            expect_same_contents(directory_contents(dir.path()), {{"item.mp4", "abcd"}});
        } else {
            EXPECT_EQ(result.exit_status, 5);
            EXPECT_EQ(result.out, report_head("0_4_4", "4", "4") + "0/4\r");
            expect_one_diagnostic(result.err);
            expect_same_contents(directory_contents(dir.path()), {});
        }
    }
}

} // namespace
