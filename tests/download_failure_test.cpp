// Downloads that fail: the exit status, the one diagnostic, and a directory left as it was.
#include "support/download.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace wsd_test;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

namespace {

void expect_one_diagnostic(const std::string& err) {
    EXPECT_THAT(err, StartsWith("wsd: error: "));
    EXPECT_THAT(err, Not(HasSubstr("\nwsd: error: "))) << "more than one diagnostic";
}

// Runs wsd into an empty directory and over an earlier file of the target name: both runs fail
// with `exit_status` after printing `out`, and leave the directory as it was.
void expect_failure(const std::vector<std::string>& args, int exit_status, const std::string& out,
                    const run_options& options = {}) {
    for (const bool earlier_file : {false, true}) {
        SCOPED_TRACE(earlier_file ? "over an earlier file" : "into an empty directory");
        temp_dir dir;
        if (earlier_file) {
            write_file(dir / "item.mp4", "an earlier download\n");
        }
        const auto before = directory_contents(dir.path());

        const run_result result = run_wsd(dir.path(), args, options);

        EXPECT_EQ(result.exit_status, exit_status) << result.err;
        EXPECT_EQ(result.out, out);
        expect_one_diagnostic(result.err);
        EXPECT_EQ(directory_contents(dir.path()), before);
    }
}

struct failure_case {
    std::string name;
    script played;
    int exit_status;
    std::string out;
    std::size_t messages_received;
    std::vector<std::string> more_args = {};
};

void PrintTo(const failure_case& c, std::ostream* os) {
    *os << c.name;
}

class failed_exchange : public testing::TestWithParam<failure_case> {};

TEST_P(failed_exchange, ExitsWithItsStatusAndLeavesTheDirectoryAsItWas) {
    const failure_case& c = GetParam();
    scripted_server server{c.played};
    std::vector<std::string> args = download_args(server);
    args.insert(args.end(), c.more_args.begin(), c.more_args.end());

    expect_failure(args, c.exit_status, c.out);

    const auto& connections = server.finish();
    ASSERT_EQ(connections.size(), 2u);
    for (const connection_record& connection : connections) {
        EXPECT_EQ(connection.messages.size(), c.messages_received) << connection.ended_by;
    }
}

const std::string sent_only = "sent message: item\n";
const std::string first_request = report_head("0_10_5", "10", "5") + "0/10\r";
const std::vector<std::string> one_second = {"--timeout", "1"};

const failure_case failures[] = {
    {"SizeReplyWithTooFewFields", {.replies = {{text("0_10")}}}, 4, report_head("0_10"), 1},
    {"SizeReplyEmpty", {.replies = {{text("")}}}, 4, report_head(""), 1},
    {"SizeReplyWithNonIntegerTotal",
     {.replies = {{text("0_ten_5")}}},
     4,
     report_head("0_ten_5"),
     1},
    {"SizeReplyWithEmptyTotal", {.replies = {{text("0__5")}}}, 4, report_head("0__5"), 1},
    {"SizeReplyWithEmptySegmentSize", {.replies = {{text("0_10_")}}}, 4, report_head("0_10_"), 1},
    {"SizeReplyWithThirtyDigitTotal",
     {.replies = {{text("0_123456789012345678901234567890_5")}}},
     4,
     report_head("0_123456789012345678901234567890_5"),
     1},
    // A further answer is scripted so that a client which asks again gets it and shows.
    {"AnswerWithoutSegmentsMakesNoProgress",
     {.replies = {{text("0_10_5")}, {end_marker()}, answer("abcdefghij")}},
     4,
     first_request,
     2},
    {"SegmentSizeZeroMakesNoProgress",
     {.replies = {{text("0_10_0")}, answer("abcde"), answer("fghij")}},
     4,
     report_head("0_10_0", "10", "0") + "0/10\r",
     2},
    {"CloseFrameBeforeTheSizeReply", {.replies = {{close_frame()}}}, 5, sent_only, 1},
    {"DroppedBeforeTheSizeReply", {.replies = {{drop()}}}, 5, sent_only, 1},
    {"CloseFrameMidAnswer",
     {.replies = {{text("0_10_5")}, {segment("abcde"), close_frame()}}},
     5,
     first_request,
     2},
    {"DroppedMidAnswer",
     {.replies = {{text("0_10_5")}, {segment("abcde"), drop()}}},
     5,
     first_request,
     2},
    {"DroppedMidFrame",
     {.replies = {{text("0_10_5")}, {drop_mid_frame("h_h_abcde")}}},
     5,
     first_request,
     2},
    {"DroppedBetweenAnswers",
     {.replies = {{text("0_10_5")}, answer("abcde"), {drop()}}},
     5,
     first_request + "5/10\r",
     3},
    {"HandshakeRefusedWithForbidden", {.refuse_status = 403}, 3, "", 0},
    {"StallBeforeTheSizeReply", {.replies = {{stall()}}}, 6, sent_only, 1, one_second},
    {"StallMidAnswer",
     {.replies = {{text("0_10_5")}, {segment("abcde"), stall()}}},
     6,
     first_request,
     2,
     one_second},
    {"StallMidFrame",
     {.replies = {{text("0_10_5")}, {raw("\x82\x09h_h_a"), stall()}}},
     6,
     first_request,
     2,
     one_second},
};

INSTANTIATE_TEST_SUITE_P(Download, failed_exchange, testing::ValuesIn(failures),
                         [](const auto& info) { return info.param.name; });

TEST(FailedDownload, ConnectionRefusedExits3) {
    const std::string uri = "ws://127.0.0.1:" + std::to_string(unused_port()) + "/";
    expect_failure({"-u", uri, "-m", "item", "-g", origin}, 3, "");
}

TEST(FailedDownload, HttpUriIsNotAccepted) {
    scripted_server server{{.replies = {{text("0_2_2")}, answer("ab")}}};
    const std::string uri = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    expect_failure({"-u", uri, "-m", "item", "-g", origin}, 3, "");
}

TEST(FailedDownload, UntrustedCertificateExits3) {
    scripted_server server{{.replies = {{text("0_2_2")}, answer("ab")}, .tls = true}};
    scripted_server stranger{{.tls = true}};
    temp_dir certificates;

    expect_failure(download_args(server), 3, "", trusting(stranger, certificates.path()));

    for (const connection_record& connection : server.finish()) {
        EXPECT_TRUE(connection.messages.empty());
    }
}

TEST(FailedDownload, MissingDirectoryExits7AfterTheWholeExchange) {
    scripted_server server{{.replies = {{text("0_4_2")}, answer("ab"), answer("cd")}}};

    expect_failure(download_args(server, "nodir/x"), 7,
                   report_head("0_4_2", "4", "2", "nodir/x") + "0/4\r2/4\r");

    for (const connection_record& connection : server.finish()) {
        EXPECT_EQ(connection.messages.size(), 3u);
    }
}

TEST(FailedDownload, WriteFailingPartWayExits7) {
    const std::string segment_media(16384, 'm');
    scripted_server server{{.replies = {{text("0_65536_16384")},
                                        answer(segment_media),
                                        answer(segment_media),
                                        answer(segment_media),
                                        answer(segment_media)}}};

    expect_failure(download_args(server), 7,
                   report_head("0_65536_16384", "65536", "16384") +
                       "0/65536\r16384/65536\r32768/65536\r49152/65536\r",
                   {.file_size_limit = 4096});
}

TEST(FailedDownload, StdoutWriteErrorExits1AndKeepsTheFile) {
    scripted_server server{{.replies = {{text("0_4_2")}, answer("ab"), answer("cd")}}};
    temp_dir dir;

    const run_result result =
        run_wsd(dir.path(), download_args(server), {.stdout_to_dev_full = true});

    EXPECT_EQ(result.exit_status, 1) << result.err;
    expect_one_diagnostic(result.err);
    EXPECT_EQ(directory_contents(dir.path()),
              (std::map<std::string, std::string>{{"item.mp4", "abcd"}}));
}

} // namespace
