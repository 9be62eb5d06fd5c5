// Seeing and checking a download: -v and --trace (lines in order, secrets never shown), the full
// --version, --checksum, --max-filesize, --limit-rate and --speed-limit.
#include "support/case_names.hpp"
#include "support/download.hpp"
#include "support/proxy_process.hpp"
#include "support/range_server.hpp"

#include "peer/segment_peer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace wsd_test;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

namespace {

using wsd_test::PrintTo;

const std::string media = "abcdefghijklmno";
const std::string sha256 = "41c7760c50efde99bf574ed8fffc7a6dd3405d546d3da929b214c8945acf8a97";
const std::string wrong_sha256 = std::string(64, '0');

// `media` in three answers of one segment each.
script three_answers(bool tls = false) {
    return {.replies = {{text(wsd_peer::size_reply(15, 5))},
                        answer("abcde"),
                        answer("fghij"),
                        answer("klmno")},
            .tls = tls,
            .certificate = {.host = "localhost"}};
}

// Where each of `wanted` stands in `text`, in order; fails at the first one missing or out of
// order.
void expect_in_order(const std::string& text, const std::vector<std::string>& wanted) {
    std::size_t at = 0;
    for (const std::string& piece : wanted) {
        const std::size_t found = text.find(piece, at);
        ASSERT_NE(found, std::string::npos)
            << "\"" << piece << "\" missing after " << at << " in:\n"
            << text;
        at = found + piece.size();
    }
}

void expect_no_secret(const std::string& text, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets)
        EXPECT_THAT(text, Not(HasSubstr(secret)));
}

std::string saved_report() {
    return report_head(wsd_peer::size_reply(15, 5), "15", "5") + "0/15\r5/15\r10/15\r" +
           saved_lines(15, 15);
}

TEST(version, names_the_libraries_and_features_with_either_option) {
    temp_dir dir;
    for (const char* option : {"--version", "-V"}) {
        const run_result result = run_wsd(dir.path(), {option});
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_THAT(result.out, testing::StartsWith("wsd 1.0.0\nLibraries: OpenSSL/"));
        expect_in_order(result.out, {"Boost/1.", "c-ares/1.", "CLI11/", "\nProtocols: ws wss\n",
                                     "Features: TLS", "HTTP-proxy", "SOCKS5-proxy"});
    }
}

// -v through an HTTP proxy with a password, to a URI with credentials and an Authorization line
// of its own, and cookies both ways: what happens in order, the report unchanged, no secret
// anywhere.
TEST(verbose, through_a_proxy_shows_each_step_in_order_and_no_secret) {
    script played = three_answers();
    played.handshake_headers = {{"Set-Cookie", "id=s3rvcookie; Path=/"}};
    scripted_server server{played};
    proxy_process proxy{{proxy_settings::program::tinyproxy, "alice", "pr0xypass"}};
    temp_dir dir;
    const std::string authority = "127.0.0.1:" + std::to_string(server.port());
    const run_result result =
        run_wsd(dir.path(), {"-u", "ws://bob:ur1pass@" + authority + "/", "-m", "item", "-g",
                             origin, "--proxy", proxy.url("http"), "-H",
                             "Authorization: Bearer t0ken", "-H", "cookie: session=c00kie", "-v"});

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, saved_report());
    expect_in_order(result.err,
                    {"* Connecting to ws://bob@" + authority + "/ through",
                     "* Trying 127.0.0.1:", "* Connected to 127.0.0.1:", "* Asking the proxy",
                     "> CONNECT " + authority + " HTTP/1.1\n",
                     "> Proxy-Authorization: [redacted]\n", "< HTTP/1.", " 200 ",
                     "> GET / HTTP/1.1\n", "> Origin: " + origin + "\n",
                     "> Authorization: [redacted]\n", "< HTTP/1.1 101 Switching Protocols\n",
                     "< Upgrade: websocket\n", "{ opening message: item\n",
                     "} size reply: " + wsd_peer::size_reply(15, 5), "{ offset request: 0\n",
                     "} answer at offset 0: 1 segment frame, 5 media bytes in ",
                     "{ offset request: 10\n", "} answer at offset 10: 1 segment frame"});
    EXPECT_THAT(result.err, HasSubstr("\n> cookie: [redacted]\n"));
    EXPECT_THAT(result.err, HasSubstr("\n< Set-Cookie: [redacted]\n"));
    expect_no_secret(result.err + result.out, {"pr0xypass", "ur1pass", "t0ken",
                                               "YWxpY2U6cHIweHlwYXNz", "c00kie", "s3rvcookie"});
    EXPECT_EQ(file_bytes(dir / "item.mp4"), media);
}

TEST(verbose, through_a_socks_proxy_names_its_steps_without_the_password) {
    scripted_server server{three_answers()};
    proxy_process proxy{{proxy_settings::program::microsocks, "carol", "s0cksp4ss"}};
    temp_dir dir;
    const run_result result =
        run_wsd(dir.path(), with(download_args(server), {"--proxy", proxy.url("socks5h"), "-v"}));

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, saved_report());
    expect_in_order(result.err, {"* Connecting to ws://", "through the proxy socks5h://carol@",
                                 "* Connected to 127.0.0.1:", "* The SOCKS5 proxy ",
                                 "* Sending the user name carol and password [redacted]\n",
                                 "* Asking the SOCKS5 proxy for a tunnel to 127.0.0.1:",
                                 "* The SOCKS5 proxy opened the tunnel\n", "> GET / HTTP/1.1\n",
                                 "< HTTP/1.1 101 Switching Protocols\n"});
    expect_no_secret(result.err, {"s0cksp4ss"});
}

// -v over TLS names the version, the cipher and the certificate; --trace to a file adds every
// frame with its first bytes and a time on each line, and nothing of them goes to stderr.
TEST(verbose, over_tls_names_the_session_and_the_trace_shows_the_frames) {
    script played = three_answers(true);
    played.handshake_headers = {{"Set-Cookie", "id=s3rvcookie; Path=/"}};
    scripted_server server{played};
    temp_dir dir;
    const std::string uri = "wss://u:tlspass@localhost:" + std::to_string(server.port()) + "/";
    const run_result result = run_wsd(dir.path(),
                                      {"-u", uri, "-m", "item", "-g", origin, "-H",
                                       "Cookie: session=c00kie", "--trace", "trace.txt"},
                                      trusting(server, dir.path()));

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, saved_report());
    EXPECT_EQ(result.err, "");
    const std::string trace = file_bytes(dir / "trace.txt").value_or("");
    expect_in_order(trace,
                    {"* TLS handshake with localhost", "* TLS connection: TLSv1.",
                     "* Server certificate: subject ", "localhost", "* Server certificate: issuer ",
                     "* Server certificate: expires ", "> Authorization: [redacted]",
                     "< HTTP/1.1 101", "=> binary message, 4 bytes\n", "   0000: 69 74 65 6d ",
                     "item\n", "{ opening message: item", "<= text message, ", "} size reply: ",
                     "=> binary message, 1 byte\n", "<= binary message, ", "_abcde\n"});
    // Each line begins with the seconds since the start.
    EXPECT_THAT(trace, testing::MatchesRegex("([0-9]+\\.[0-9]{6} [^\n]*\n)+"));
    EXPECT_THAT(trace, HasSubstr(" > Cookie: [redacted]\n"));
    EXPECT_THAT(trace, HasSubstr(" < Set-Cookie: [redacted]\n"));
    expect_no_secret(trace, {"tlspass", "dTp0bHNwYXNz", "c00kie", "s3rvcookie"});
}

// The trace shows the first 64 bytes of a payload, or all of them with --trace-all-bytes, and the
// control frames received.
TEST(trace, shows_the_whole_payload_only_when_asked) {
    const std::string long_media = std::string(200, 'x') + "TAIL";
    for (const bool all : {false, true}) {
        scripted_server server{{.replies = {{text(wsd_peer::size_reply(204, 204))},
                                            {ping(), segment(long_media), end_marker()}}}};
        temp_dir dir;
        std::vector<std::string> args = with(download_args(server), {"--trace", "-"});
        if (all)
            args.push_back("--trace-all-bytes");
        const run_result result = run_wsd(dir.path(), args);

        EXPECT_EQ(result.exit_status, 0) << result.err;
        expect_in_order(result.err, {"<= ping, 0 bytes\n", "<= binary message, "});
        EXPECT_THAT(result.err, testing::ContainsRegex("<= binary message, 2[0-9][0-9] bytes\n"));
        EXPECT_EQ(result.err.find("TAIL") != std::string::npos, all) << result.err;
    }
}

// The lines of a trace without the seconds that start each.
std::string unstamped(const std::string& trace) {
    std::string lines;
    std::size_t at = 0;
    while (at < trace.size()) {
        const std::size_t end = trace.find('\n', at);
        const std::string line = trace.substr(at, end - at);
        lines += line.substr(line.find(' ') + 1) + "\n";
        at = end == std::string::npos ? trace.size() : end + 1;
    }
    return lines;
}

// The trace's dump of `bytes`: 16 a row, offset, hexadecimal, then printable ASCII.
std::string dump_rows(const std::string& bytes) {
    std::string rows;
    char part[32];
    for (std::size_t at = 0; at < bytes.size(); at += 16) {
        std::snprintf(part, sizeof part, "   %04zx: ", at);
        rows += part;
        for (std::size_t i = at; i < at + 16; ++i) {
            if (i < bytes.size()) {
                std::snprintf(part, sizeof part, "%02x ", static_cast<unsigned char>(bytes[i]));
            } else {
                std::snprintf(part, sizeof part, "   ");
            }
            rows += part;
        }
        for (std::size_t i = at; i < std::min(at + 16, bytes.size()); ++i) {
            rows += bytes[i] >= 0x20 && bytes[i] < 0x7f ? bytes[i] : '.';
        }
        rows += '\n';
    }
    return rows;
}

struct dump_case {
    std::string name;
    std::size_t media_bytes;
    std::size_t fragments;
};

class trace_dump : public testing::TestWithParam<dump_case> {};

// With --trace-all-bytes a message too long to hold is dumped as it comes: the same rows as
// a message held whole, after the line naming it, with its length where the server's frame
// tells it; a message in fragments is named at the end too.
TEST_P(trace_dump, has_every_row_of_the_message_once_and_in_order) {
    const dump_case& c = GetParam();
    const std::string payload = wsd_peer::segment_header("7", "segment") + patterned(c.media_bytes);
    const auto size = static_cast<std::int64_t>(c.media_bytes);
    scripted_server server{{.replies = {{text(wsd_peer::size_reply(size, size))},
                                        {binary(payload, c.fragments), end_marker()}}}};
    temp_dir dir;
    const run_result result = run_wsd(
        dir.path(), with(download_args(server), {"--trace", "trace.txt", "--trace-all-bytes"}));

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::string trace = unstamped(file_bytes(dir / "trace.txt").value_or(""));
    const std::size_t named = trace.find("<= binary message");
    ASSERT_NE(named, std::string::npos) << trace;
    const std::size_t rows = trace.find('\n', named) + 1;
    const std::string naming = trace.substr(named, rows - named);
    const std::string length = std::to_string(payload.size());
    const bool held = payload.size() <= 64 * 1024;
    if (c.fragments == 1 || held) {
        EXPECT_EQ(naming, "<= binary message, " + length + " bytes\n");
    } else {
        EXPECT_THAT(naming, testing::MatchesRegex("<= binary message in fragments, [0-9]+ bytes "
                                                  "so far\n"));
    }
    const std::string dump = dump_rows(payload);
    ASSERT_EQ(trace.compare(rows, dump.size(), dump), 0) << "the dump differs";
    const std::string after = trace.substr(rows + dump.size());
    EXPECT_THAT(after, testing::StartsWith(c.fragments == 1 || held
                                               ? "<= binary message, 0 bytes\n"
                                               : "<= end of binary message, " + length +
                                                     " bytes\n<= binary message, 0 bytes\n"));
    EXPECT_EQ(file_bytes(dir / "item.mp4"), patterned(c.media_bytes));
}

INSTANTIATE_TEST_SUITE_P(, trace_dump,
                         testing::Values(dump_case{"held_whole", 1000, 1},
                                         dump_case{"held_whole_in_fragments", 1000, 4},
                                         dump_case{"long_in_one_frame", 300'000, 1},
                                         dump_case{"long_in_fragments", 300'000, 3}),
                         case_name());

struct trace_file_case {
    std::string name;
    // Makes what the trace goes to in `dir`; gives the path to pass and what a reader holds.
    std::function<std::pair<std::string, int>(const std::filesystem::path& dir)> prepare;
    // The one note on standard error: the trace's name and why.
    std::string note;
    // Run in a mount namespace with a /dev of its own: a device written into is never the
    // machine's.
    bool private_dev = false;
};

class trace_file : public testing::TestWithParam<trace_file_case> {};

// A trace that cannot be written is said once; the download goes on, never waits for its reader
// for long, and its report and status are as without a trace.
TEST_P(trace_file, that_cannot_be_written_leaves_the_download_alone) {
    const trace_file_case& c = GetParam();
    const std::string long_media = patterned(100'000);
    scripted_server server{
        {.replies = {{text(wsd_peer::size_reply(100'000, 100'000))}, answer(long_media)}}};
    temp_dir dir;
    const auto [path, reader] = c.prepare(dir.path());
    const run_result result = run_wsd(
        dir.path(),
        with(download_args(server), {"--trace", path, "--trace-all-bytes", "--timeout", "500ms"}),
        {.private_dev = c.private_dev});
    if (reader >= 0) {
        ::close(reader);
    }
    if (c.private_dev && result.exit_status == 125) {
        GTEST_SKIP() << "no mount namespace with a /dev of its own here";
    }

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, report_head(wsd_peer::size_reply(100'000, 100'000), "100000", "100000") +
                              "0/100000\r" + saved_lines(100'000, 100'000));
    EXPECT_EQ(result.err, "wsd: the trace cannot be written to " + c.note +
                              "; the download goes on without it\n");
    EXPECT_EQ(file_bytes(dir / "item.mp4"), long_media);
}

const trace_file_case trace_file_cases[] = {
    {"to_dev_full",
     [](const std::filesystem::path&) {
         return std::pair{std::string("/dev/full"), -1};
     },
     "/dev/full: No space left on device", true},
    {"to_a_fifo_without_a_reader",
     [](const std::filesystem::path& dir) {
         EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
         return std::pair{std::string("fifo"), -1};
     },
     "fifo: no process reads it"},
    {"to_a_fifo_whose_reader_reads_nothing",
     [](const std::filesystem::path& dir) {
         EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
         return std::pair{std::string("fifo"),
                          ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
     },
     "fifo: its reader took nothing for 0.5 s"},
};

INSTANTIATE_TEST_SUITE_P(, trace_file, testing::ValuesIn(trace_file_cases), case_name());

// The trace holds the handshake's headers: a file it creates is the user's alone; one that is
// there already keeps its mode, as a shell's redirection leaves it.
TEST(trace, file_created_for_the_user_alone_and_an_existing_one_keeps_its_mode) {
    for (const bool existing : {false, true}) {
        scripted_server server{three_answers()};
        temp_dir dir;
        if (existing) {
            write_file(dir / "trace.txt", std::string(100'000, 'x'));
            std::filesystem::permissions(dir / "trace.txt", std::filesystem::perms(0644));
        }
        const run_result result =
            run_wsd(dir.path(), with(download_args(server), {"--trace", "trace.txt"}));

        EXPECT_EQ(result.exit_status, 0) << result.err;
        struct stat made {};
        ASSERT_EQ(::stat((dir / "trace.txt").c_str(), &made), 0);
        EXPECT_EQ(made.st_mode & 0777, existing ? 0644u : 0600u);
        const std::string trace = file_bytes(dir / "trace.txt").value_or("");
        EXPECT_THAT(trace, testing::StartsWith("0.")) << "an earlier trace was not replaced";
        EXPECT_THAT(trace, HasSubstr("<= binary message, 15 bytes\n"));
    }
}

// `media` from a server that answers any offset, over four connections: a range of one segment
// for each of three.
range_server media_in_ranges(segment_habit habit = segment_habit::honest) {
    return range_server(
        {.media = media, .segment_size = 5, .segments_per_answer = 1, .habit = habit});
}

std::vector<std::string> four_connections(const range_server& server,
                                          const std::vector<std::string>& more) {
    return with(
        {"-u", server.uri(), "-m", "item", "-g", origin, "-x", "4", "--min-split-size", "5"}, more);
}

struct checksum_case {
    std::string name;
    std::string option;
    bool ranges = false;
};

class checksum_matches : public testing::TestWithParam<checksum_case> {};

TEST_P(checksum_matches, saves_the_file) {
    temp_dir dir;
    const std::vector<std::string> checked = {"--checksum", GetParam().option};
    if (GetParam().ranges) {
        const range_server server = media_in_ranges();
        const run_result result = run_wsd(dir.path(), four_connections(server, checked));
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(server.requests().size(), 3U);
    } else {
        scripted_server server{three_answers()};
        const run_result result = run_wsd(dir.path(), with(download_args(server), checked));
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.out, saved_report());
    }
    EXPECT_EQ(file_bytes(dir / "item.mp4"), media);
}

const std::string sha512 = "sha-512=db723f341a042d8de1aa813efd5e02fc1745ccbe259486257514804e2ec4bc"
                           "ebb2a46f1e4ad442154943f9e97e1bc47c3ae0eddab7de0c01a9c51f15342a5b19";

INSTANTIATE_TEST_SUITE_P(
    , checksum_matches,
    testing::Values(checksum_case{"sha_256", "sha-256=" + sha256}, checksum_case{"sha_512", sha512},
                    checksum_case{"sha_1", "sha-1=2938dcc2e3aa77987c7e5d4a0f26966706d06782"},
                    checksum_case{"md5_in_capitals", "md5=8A7319DBF6544A7422C9E25452580EA5"},
                    // As sha256sum and OpenSSL name them.
                    checksum_case{"sha256_undashed", "sha256=" + sha256},
                    checksum_case{"sha_256_in_capitals", "SHA-256=" + sha256},
                    checksum_case{"sha1_in_capitals_undashed",
                                  "SHA1=2938dcc2e3aa77987c7e5d4a0f26966706d06782"},
                    checksum_case{"sha_256_over_four_connections", "sha-256=" + sha256, true},
                    checksum_case{"sha_512_over_four_connections", sha512, true}),
    case_name());

// Over several connections the bytes join the digest in order as they become final, and a
// mismatch saves nothing; into a stream it is told at the end.
TEST(checksum, over_four_connections_a_mismatch_saves_nothing) {
    for (const std::string output : {"item.mp4", "-"}) {
        for (const std::string& digest : {sha256, wrong_sha256}) {
            SCOPED_TRACE(output + " " + digest);
            const range_server server = media_in_ranges();
            temp_dir dir;
            const run_result result = run_wsd(
                dir.path(),
                four_connections(server, {"-o", output, "--checksum", "sha-256=" + digest}));

            EXPECT_EQ(result.exit_status, digest == sha256 ? 0 : 8) << result.err;
            EXPECT_EQ(server.requests().size(), 3U);
            if (output == "-")
                EXPECT_EQ(result.out, media);
            else if (digest == sha256)
                EXPECT_EQ(directory_contents(dir.path()), (directory_listing{{"item.mp4", media}}));
            else
                EXPECT_EQ(directory_contents(dir.path()), directory_listing{});
            if (digest != sha256) {
                // Into a stream the report goes to standard error too.
                if (output != "-")
                    expect_one_diagnostic(result.err);
                EXPECT_THAT(result.err,
                            HasSubstr(sha256 + " received, " + wrong_sha256 + " expected"));
            }
        }
    }
}

TEST(checksum, mismatch_saves_no_file_and_names_both_digests) {
    scripted_server server{three_answers()};
    temp_dir dir;
    const run_result result =
        run_wsd(dir.path(), with(download_args(server), {"--checksum", "sha-256=" + wrong_sha256}));

    EXPECT_EQ(result.exit_status, 8);
    expect_one_diagnostic(result.err);
    EXPECT_EQ(result.err, std::string("wsd: error: the downloaded bytes do not match --checksum; "
                                      "nothing saved as item.mp4: sha-256 " +
                                      sha256 + " received, " + wrong_sha256 + " expected\n"));
    EXPECT_EQ(directory_contents(dir.path()), directory_listing{});
}

// To standard output the bytes are out before the digest is known: the status tells.
TEST(checksum, to_standard_output_is_told_at_the_end) {
    for (const std::string& digest : {sha256, wrong_sha256}) {
        scripted_server server{three_answers()};
        temp_dir dir;
        const run_result result =
            run_wsd(dir.path(),
                    with(download_args(server), {"-o", "-", "--checksum", "sha-256=" + digest}));

        EXPECT_EQ(result.out, media);
        EXPECT_EQ(result.exit_status, digest == sha256 ? 0 : 8) << result.err;
        if (digest != sha256) {
            EXPECT_THAT(result.err, HasSubstr("the bytes written to standard output do not match"));
        }
    }
}

// With -c the kept part of an interrupted run joins the digest on continuing; a mismatch leaves
// every byte in the partial file.
TEST(checksum, with_continue_hashes_the_kept_part_across_a_kill) {
    for (const std::string& digest : {sha256, wrong_sha256}) {
        temp_dir dir;
        std::vector<std::string> checked = {"-c", "--checksum", "sha-256=" + digest};
        {
            scripted_server first{{.replies = {{text(wsd_peer::size_reply(15, 5))},
                                               answer("abcde"),
                                               {segment("fghij"), stall()}}}};
            wsd_run run(dir.path(), with(download_args(first), checked));
            ASSERT_TRUE(first.await_messages(3, 10s)) << "wsd never asked for offset 5";
            run.signal(SIGTERM);
            EXPECT_EQ(run.finish().exit_status, 128 + SIGTERM);
        }
        scripted_server second{
            {.replies = {{text(wsd_peer::size_reply(15, 5))}, answer("fghij"), answer("klmno")}}};
        const run_result result = run_wsd(dir.path(), with(download_args(second), checked));

        if (digest == sha256) {
            EXPECT_EQ(result.exit_status, 0) << result.err;
            EXPECT_EQ(directory_contents(dir.path()), (directory_listing{{"item.mp4", media}}));
        } else {
            EXPECT_EQ(result.exit_status, 8);
            EXPECT_THAT(result.err, HasSubstr("the bytes kept in item.mp4.part"));
            EXPECT_EQ(file_bytes(dir / "item.mp4.part"), media);
            EXPECT_FALSE(std::filesystem::exists(dir / "item.mp4"));
        }
    }
}

// An answer cut short and asked for again leaves the digest where the last complete answer had it.
TEST(checksum, holds_across_a_retry_inside_an_answer) {
    for (const std::string output : {"item.mp4", "-"}) {
        const script cut{.replies = {{text(wsd_peer::size_reply(15, 5))},
                                     answer("abcde"),
                                     {segment("fghij"), drop()}}};
        const script rest{
            .replies = {{text(wsd_peer::size_reply(15, 5))}, answer("fghij"), answer("klmno")}};
        scripted_server server{{.connections = {cut, rest}}};
        temp_dir dir;
        const run_result result = run_wsd(
            dir.path(), with(download_args(server), {"-o", output, "--retry", "1", "--retry-delay",
                                                     "0", "--checksum", "sha-256=" + sha256}));

        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(output == "-" ? result.out : file_bytes(dir / "item.mp4").value_or(""), media);
    }
}

// A file that an earlier -c run saved whole, stopped before it could remove the state, is checked
// without connecting.
TEST(checksum, of_a_file_saved_whole_by_an_earlier_run_is_checked_there) {
    for (const std::string& digest : {sha256, wrong_sha256}) {
        temp_dir dir;
        write_file(dir / "item.mp4", media);
        struct stat saved {};
        ASSERT_EQ(::stat((dir / "item.mp4").c_str(), &saved), 0);
        const std::string uri = "ws://127.0.0.1:" + std::to_string(unused_port()) + "/";
        const nlohmann::json state = {
            {"format", "wsd partial download 1"},
            {"uri", uri},
            {"item", "item"},
            {"total_size", 15},
            {"segment_size", 5},
            {"next_frame", 15},
            {"bytes", 15},
            {"boot_id", ""},
            {"durable_next_frame", 15},
            {"durable_bytes", 15},
            {"saved", {{"device", saved.st_dev}, {"inode", saved.st_ino}, {"bytes", 15}}}};
        write_file(dir / "item.mp4.part.state", state.dump());
        const run_result result = run_wsd(dir.path(), {"-u", uri, "-m", "item", "-g", origin, "-c",
                                                       "--checksum", "sha-256=" + digest});

        EXPECT_EQ(result.exit_status, digest == sha256 ? 0 : 8) << result.err;
        EXPECT_THAT(result.err, HasSubstr("item.mp4 is complete: an earlier run saved it"));
        if (digest != sha256) {
            EXPECT_THAT(result.err, HasSubstr("the bytes of item.mp4, saved whole by an earlier "
                                              "run, do not match --checksum"));
        }
        EXPECT_EQ(file_bytes(dir / "item.mp4"), media);
    }
}

TEST(checksum, malformed_values_are_refused_before_connecting) {
    temp_dir dir;
    for (const std::string& value : std::vector<std::string>{
             "sha-256", "sha-3=" + sha256, "sha--256=" + sha256, "md-5=" + std::string(32, 'a'),
             "md5=" + std::string(31, 'a'), "md5=" + std::string(31, 'a') + "g"}) {
        const run_result result =
            run_wsd(dir.path(), {"-u", "ws://127.0.0.1:" + std::to_string(unused_port()) + "/",
                                 "-m", "item", "-g", origin, "--checksum", value});
        EXPECT_EQ(result.exit_status, 2) << value;
        EXPECT_THAT(result.err, HasSubstr("--checksum")) << value;
    }
}

TEST(max_filesize, an_announced_size_above_it_ends_the_run_before_any_request) {
    scripted_server server{three_answers()};
    temp_dir dir;
    const run_result result =
        run_wsd(dir.path(), with(download_args(server), {"--max-filesize", "14"}));

    EXPECT_EQ(result.exit_status, 9);
    expect_one_diagnostic(result.err);
    EXPECT_THAT(result.err,
                HasSubstr("announced total_size 15, more than --max-filesize 14 bytes"));
    EXPECT_EQ(server.finish().front().messages, (std::vector<message>{{true, "item"}}));
    EXPECT_EQ(directory_contents(dir.path()), directory_listing{});
}

// Over several connections: the announcement before any request, and the bytes every range holds,
// counted as they arrive.
TEST(max_filesize, over_four_connections_ends_the_run_at_once) {
    struct limit_case {
        segment_habit habit;
        std::string limit;
        std::string said;
    };
    for (const limit_case& c :
         {limit_case{segment_habit::honest, "14",
                     "announced total_size 15, more than --max-filesize 14 bytes"},
          limit_case{segment_habit::long_segments, "15",
                     "bytes, more than --max-filesize 15 bytes: cut off there"}}) {
        SCOPED_TRACE(c.said);
        const range_server server = media_in_ranges(c.habit);
        temp_dir dir;
        const run_result result =
            run_wsd(dir.path(), four_connections(server, {"--max-filesize", c.limit}));

        EXPECT_EQ(result.exit_status, 9) << result.err;
        expect_one_diagnostic(result.err);
        EXPECT_THAT(result.err, HasSubstr(c.said));
        EXPECT_EQ(directory_contents(dir.path()), directory_listing{});
        if (c.habit == segment_habit::honest) {
            for (const auto& asked : server.requests())
                EXPECT_EQ(asked, std::vector<std::int64_t>{});
        }
    }
}

TEST(max_filesize, a_server_sending_more_is_cut_off_there) {
    scripted_server server{
        {.replies = {{text(wsd_peer::size_reply(10, 5))}, answer("abcde", "fghij", "klmno")}}};
    temp_dir dir;
    const run_result result =
        run_wsd(dir.path(), with(download_args(server), {"--max-filesize", "12"}));

    EXPECT_EQ(result.exit_status, 9);
    expect_one_diagnostic(result.err);
    EXPECT_THAT(result.err, HasSubstr("sent 15 bytes, more than --max-filesize 12 bytes"));
    EXPECT_EQ(directory_contents(dir.path()), directory_listing{});
}

TEST(limit_rate, keeps_a_large_download_under_the_rate) {
    constexpr std::size_t segment_size = 1 << 20;
    const std::string large = patterned(10 * segment_size);
    script played{.replies = {{text(wsd_peer::size_reply(large.size(), segment_size))}}};
    for (std::size_t at = 0; at < large.size(); at += 2 * segment_size)
        played.replies.push_back(
            answer(large.substr(at, segment_size), large.substr(at + segment_size, segment_size)));
    scripted_server server{played};
    temp_dir dir;
    const run_result result =
        run_wsd(dir.path(), with(download_args(server), {"--limit-rate", "8M", "-q"}));

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(file_bytes(dir / "item.mp4"), large);
    // 10 MiB at 8 MiB/s take 1.25 s at least; the bound is loose, the figure is the benchmark's.
    EXPECT_GE(result.elapsed.count(), 1.0);
}

TEST(speed_limit, a_trickling_server_times_out_and_is_retried_as_timeouts_are) {
    const script trickling{.replies = {{text(wsd_peer::size_reply(15, 5))},
                                       {trickle(frame_bytes("h_h_abcde"), 300ms)}}};
    scripted_server server{{.connections = {trickling, trickling}}};
    temp_dir dir;
    const run_result result =
        run_wsd(dir.path(), with(download_args(server), {"--speed-limit", "1k", "--speed-time", "1",
                                                         "--retry", "1", "--retry-delay", "0"}));

    EXPECT_EQ(result.exit_status, 6) << result.err;
    EXPECT_THAT(result.err, HasSubstr("slower than --speed-limit 1024 bytes/s for 1 s"));
    EXPECT_THAT(result.err, HasSubstr("retry 1 of 1"));
    EXPECT_EQ(server.finish().size(), 2u);
}

} // namespace
