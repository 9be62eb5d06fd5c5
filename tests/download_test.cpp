// Downloads that succeed: what wsd sends, prints and saves.
#include "support/download.hpp"

#include <gtest/gtest.h>

using namespace wsd_test;

namespace {

// The handshake test passes no user agent on its command line, so this is the value wsd must send
// by default, byte for byte.
const std::string chrome_user_agent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/90.0.4430.212 Safari/537.36";

// The opening message, then one offset request per progress line ended by "\r".
std::vector<message> requests_shown_in(const std::string& progress) {
    std::vector<message> requests{{true, "item"}};
    for (std::size_t start = 0, end; (end = progress.find('\r', start)) != std::string::npos;
         start = end + 1) {
        requests.push_back({true, progress.substr(start, progress.find('/', start) - start)});
    }
    return requests;
}

// One scripted conversation and what must come of it. The script drives the server, the next four
// strings build the expected report, and the last is the saved media. Rows fill the members by
// position, so their order matters.
struct exchange_case {
    std::string name;
    script played;
    // The size reply as printed, which can differ from the bytes played: an ESC byte on the wire
    // appears here as the four characters \x1b.
    std::string shown_reply;
    // Sizes as printed after parsing, so a field of " +0004 " in the reply is expected as "4".
    std::string total;
    std::string segment;
    // Holds one figure per media request, giving its offset, then a last one giving the bytes
    // saved. The figures are separated by \r and closed by \n.
    std::string progress;
    std::string file;
};

void PrintTo(const exchange_case& c, std::ostream* os) {
    *os << c.name;
}

class exchange : public testing::TestWithParam<exchange_case> {};

TEST_P(exchange, SavesTheMediaAndReportsEachRequest) {
    const exchange_case& c = GetParam();
    scripted_server server{c.played};
    temp_dir dir;

    const run_result result = run_wsd(dir.path(), download_args(server));

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out,
              report_head(c.shown_reply, c.total, c.segment) + c.progress + "saved as item.mp4\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(directory_contents(dir.path()),
              (std::map<std::string, std::string>{{"item.mp4", c.file}}));
    const auto& connections = server.finish();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].messages, requests_shown_in(c.progress));
}

// The length is given because a plain literal would end at the first NUL and leave just "a". The
// sixth byte is the literal's own terminator, so the media ends in two NULs.
const std::string media_with_nul_bytes{"a_\0_b\0", 6};

const exchange_case exchanges[] = {
    {"OneSegmentPerAnswer",
     {.replies = {{text("0_10_4")}, answer("abcd"), answer("efgh"), answer("ij")}},
     "0_10_4",
     "10",
     "4",
     "0/10\r4/10\r8/10\r10/10\n",
     "abcdefghij"},
    {"SeveralSegmentsPerAnswer",
     {.replies = {{text("0_10_2")}, answer("ab", "cd", "ef"), answer("gh", "ij")}},
     "0_10_2",
     "10",
     "2",
     "0/10\r6/10\r10/10\n",
     "abcdefghij"},
    {"TotalSizeZeroSavesAnEmptyFileWithoutRequests",
     {.replies = {{text("0_0_5")}}},
     "0_0_5",
     "0",
     "5",
     "0/0\n",
     ""},
    {"NegativeTotalSizeSavesAnEmptyFileWithoutRequests",
     {.replies = {{text("0_-5_5")}}},
     "0_-5_5",
     "-5",
     "5",
     "0/-5\n",
     ""},
    {"ShortSegmentsStillAdvanceAWholeSegment",
     {.replies = {{text("0_10_5")}, answer("ab"), answer("cd")}},
     "0_10_5",
     "10",
     "5",
     "0/10\r5/10\r4/10\n",
     "abcd"},
    {"MediaBeyondTotalSizeIsKept",
     {.replies = {{text("0_4_4")}, answer("abcdefgh")}},
     "0_4_4",
     "4",
     "4",
     "0/4\r8/4\n",
     "abcdefgh"},
    {"MediaKeepsUnderscoresAndNulBytes",
     {.replies = {{text("0_3_3")}, answer(media_with_nul_bytes)}},
     "0_3_3",
     "3",
     "3",
     "0/3\r6/3\n",
     media_with_nul_bytes},
    {"SegmentFrameWithEmptyMediaCounts",
     {.replies = {{text("0_6_3")}, {binary("a_b_"), segment("xyz"), end_marker()}}},
     "0_6_3",
     "6",
     "3",
     "0/6\r3/6\n",
     "xyz"},
    {"TwoByteFrameWithOneUnderscoreIsAllMedia",
     {.replies = {{text("0_2_2")}, {binary("x_"), end_marker()}}},
     "0_2_2",
     "2",
     "2",
     "0/2\r2/2\n",
     "x_"},
    {"OneByteFramesAreEndMarkers",
     {.replies = {{text("0_4_2")},
                  {segment("ab"), end_marker("_")},
                  {segment("cd"), end_marker("e")}}},
     "0_4_2",
     "4",
     "2",
     "0/4\r2/4\r4/4\n",
     "abcd"},
    {"FragmentedMessagesCountAsOne",
     {.replies = {{text("0_6_6", 3)}, {binary("h_h_abcdef", 4), binary("", 2)}}},
     "0_6_6",
     "6",
     "6",
     "0/6\r6/6\n",
     "abcdef"},
    {"TextAndBinaryOpcodesAreAlike",
     {.replies = {{binary("0_4_2")}, {text("h_h_ab"), text("")}, {binary("h_h_cd"), text("_")}}},
     "0_4_2",
     "4",
     "2",
     "0/4\r2/4\r4/4\n",
     "abcd"},
    {"PingsAreNotFrames",
     {.replies = {{ping(), text("0_4_2")},
                  {ping(), segment("ab"), ping(), end_marker()},
                  answer("cd")}},
     "0_4_2",
     "4",
     "2",
     "0/4\r2/4\r4/4\n",
     "abcd"},
    {"SizeReplyWithTrailingNewlineIsShownRaw",
     {.replies = {{text("0_4_4\n")}, answer("abcd")}},
     "0_4_4\n",
     "4",
     "4",
     "0/4\r4/4\n",
     "abcd"},
    {"SizeReplyControlCharactersAreShownEscaped",
     {.replies = {{text("\x1b[2J\x01_4_4")}, answer("abcd")}},
     "\\x1b[2J\\x01_4_4",
     "4",
     "4",
     "0/4\r4/4\n",
     "abcd"},
    {"SizeFieldsAllowSpacesSignsAndLeadingZeros",
     {.replies = {{text("item_ +0004 _ 02 _more_fields")}, answer("ab"), answer("cd")}},
     "item_ +0004 _ 02 _more_fields",
     "4",
     "2",
     "0/4\r2/4\r4/4\n",
     "abcd"},
    {"DroppedConnectionAfterTheLastEndMarkerKeepsTheFile",
     {.replies = {{text("0_4_4")}, {segment("abcd"), end_marker(), drop()}}},
     "0_4_4",
     "4",
     "4",
     "0/4\r4/4\n",
     "abcd"},
    {"CloseFrameAfterTheLastEndMarkerKeepsTheFile",
     {.replies = {{text("0_4_4")}, {segment("abcd"), end_marker(), close_frame()}}},
     "0_4_4",
     "4",
     "4",
     "0/4\r4/4\n",
     "abcd"},
};

INSTANTIATE_TEST_SUITE_P(Download, exchange, testing::ValuesIn(exchanges),
                         [](const auto& info) { return info.param.name; });

TEST(Download, HandshakeCarriesTargetHostOriginAndOneUserAgent) {
    scripted_server server{{.replies = {{text("0_0_1")}}}};
    temp_dir dir;

    const run_result result = run_wsd(
        dir.path(), {"-u", server.uri("/media/live?id=7&name=a%20b"), "-m", "item", "-g", origin});

    EXPECT_EQ(result.exit_status, 0) << result.err;
    const auto& connections = server.finish();
    ASSERT_EQ(connections.size(), 1u);
    const connection_record& handshake = connections[0];
    EXPECT_EQ(handshake.target, "/media/live?id=7&name=a%20b");
    EXPECT_EQ(handshake.header_values("Host"),
              std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
    EXPECT_EQ(handshake.header_values("Origin"), std::vector<std::string>{origin});
    EXPECT_EQ(handshake.header_values("User-Agent"), std::vector<std::string>{chrome_user_agent});
}

TEST(Download, LargeSegmentsAreRequestedByDecimalOffsetsInBinaryMessages) {
    const std::string first(65536, 'a');
    const std::string second(65536, 'b');
    const std::string third(1000, 'c');
    scripted_server server{
        {.replies = {{text("0_132072_65536")}, answer(first), answer(second), answer(third)}}};
    temp_dir dir;

    const run_result result = run_wsd(dir.path(), download_args(server, "item_1234"));

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out,
              report_head("0_132072_65536", "132072", "65536", "item_1234") +
                  "0/132072\r65536/132072\r131072/132072\r132072/132072\nsaved as item_1234.mp4\n");
    EXPECT_EQ(file_bytes(dir / "item_1234.mp4"), first + second + third);
    EXPECT_EQ(server.finish()[0].messages,
              (std::vector<message>{
                  {true, "item_1234"}, {true, "0"}, {true, "65536"}, {true, "131072"}}));
}

TEST(Download, ReplacesAnExistingFile) {
    scripted_server server{{.replies = {{text("0_2_2")}, answer("ab")}}};
    temp_dir dir;
    write_file(dir / "item.mp4", "an earlier, longer download\n");

    const run_result result = run_wsd(dir.path(), download_args(server));

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(directory_contents(dir.path()),
              (std::map<std::string, std::string>{{"item.mp4", "ab"}}));
}

TEST(Download, OverTlsWithATrustedCertificate) {
    scripted_server server{{.replies = {{text("0_4_2")}, answer("ab"), answer("cd")}, .tls = true}};
    temp_dir dir;

    const run_result result =
        run_wsd(dir.path(), download_args(server), trusting(server, dir.path()));

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, report_head("0_4_2", "4", "2") + "0/4\r2/4\r4/4\nsaved as item.mp4\n");
    EXPECT_EQ(file_bytes(dir / "item.mp4"), "abcd");
}

} // namespace
