// --progress=json: every line of standard error a JSON object of the schema or a text line of the
// program's own, the lines of each item moving forward and ending once with all its bytes, over
// one connection, four and two items side by side; standard output without progress lines.
#include "support/case_names.hpp"
#include "support/download.hpp"
#include "support/range_server.hpp"

#include "peer/segment_peer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

using namespace wsd_test;
using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

using wsd_test::PrintTo;

// What standard output carries beside the JSON lines.
enum class shown { report, nothing, json_objects };

struct progress_case {
    std::string name;
    std::vector<std::string> items;
    std::vector<std::string> more_args;
    std::size_t media_size;
    // The most connections a line may tell.
    int connections;
    shown out = shown::report;
};

// The JSON lines of standard error by item, in the order written; every other line is one of the
// program's text lines.
std::map<std::string, std::vector<nlohmann::json>> json_lines_of(const std::string& err) {
    std::map<std::string, std::vector<nlohmann::json>> lines;
    std::istringstream read(err);
    for (std::string line; std::getline(read, line);) {
        if (!line.starts_with("{")) {
            EXPECT_TRUE(line.starts_with("wsd: ")) << "neither JSON nor a text line: " << line;
            continue;
        }
        const nlohmann::json object = nlohmann::json::parse(line);
        EXPECT_EQ(object.at("v"), 1) << line;
        lines[object.at("item").get<std::string>()].push_back(object);
    }
    return lines;
}

// The lines of one item: moving forward, named and counted as the schema says, and ended once
// with every byte.
void expect_lines_of_a_saved_item(const std::vector<nlohmann::json>& lines, const std::string& uri,
                                  std::int64_t total, int connections) {
    ASSERT_GE(lines.size(), 2u) << "a progress line before the end line";
    std::int64_t bytes = 0;
    std::int64_t next_frame = 0;
    double seconds = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const nlohmann::json& line = lines[i];
        EXPECT_EQ(line.at("event"), i + 1 == lines.size() ? "end" : "progress") << line;
        EXPECT_EQ(line.at("uri"), uri) << line;
        EXPECT_GE(line.at("bytes").get<std::int64_t>(), bytes) << line;
        EXPECT_GE(line.at("next_frame").get<std::int64_t>(), next_frame) << line;
        EXPECT_LE(line.at("next_frame").get<std::int64_t>(), total) << line;
        EXPECT_GE(line.at("seconds").get<double>(), seconds) << line;
        EXPECT_GE(line.at("rate").get<std::int64_t>(), 0) << line;
        EXPECT_LE(line.at("connections").get<int>(), connections) << line;
        EXPECT_TRUE(line.at("total_size").is_null() || line.at("total_size") == total) << line;
        bytes = line.at("bytes");
        next_frame = line.at("next_frame");
        seconds = line.at("seconds");
    }
    const nlohmann::json& end = lines.back();
    EXPECT_EQ(end.at("bytes"), total) << end;
    EXPECT_EQ(end.at("next_frame"), total) << end;
    EXPECT_EQ(end.at("total_size"), total) << end;
    EXPECT_EQ(end.at("connections"), 0) << end;
    EXPECT_EQ(end.at("status"), 0) << end;
    EXPECT_GT(end.at("rate").get<std::int64_t>(), 0) << end;
    EXPECT_FALSE(end.contains("error")) << end;
    // Several connections at once show while they work.
    const bool several = std::any_of(lines.begin(), lines.end(), [&](const nlohmann::json& line) {
        return line.at("connections") == connections;
    });
    EXPECT_TRUE(several) << "no line with " << connections << " connections";
}

class json_progress : public testing::TestWithParam<progress_case> {};

TEST_P(json_progress, tells_each_item_in_lines_of_the_schema_and_ends_each_once) {
    const progress_case& c = GetParam();
    // Answers of four segments, each 150 ms late: a second or more, so that lines come meanwhile.
    range_server server{{.media = patterned(c.media_size),
                         .segment_size = 1000,
                         .delay = [](std::int64_t) { return 150ms; }}};
    temp_dir dir;
    // The password never shows: the lines name the URI without it.
    std::string uri = server.uri();
    uri.insert(uri.find("//") + 2, "user:secret@");
    std::vector<std::string> args = {"-u", uri, "-g", origin, "--progress=json"};
    for (const std::string& item : c.items)
        args.insert(args.end(), {"-m", item});

    const run_result result = run_wsd(dir.path(), with(args, c.more_args));

    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_THAT(result.err, testing::Not(HasSubstr("secret")));
    const auto lines = json_lines_of(result.err);
    ASSERT_EQ(lines.size(), c.items.size()) << result.err;
    const auto total = static_cast<std::int64_t>(c.media_size);
    for (const std::string& item : c.items) {
        SCOPED_TRACE(item);
        ASSERT_EQ(lines.count(item), 1u) << result.err;
        expect_lines_of_a_saved_item(lines.at(item), server.uri(), total, c.connections);
        EXPECT_EQ(file_bytes(dir / (item + ".mp4")), server.expected_file());
    }
    const std::string reply = wsd_peer::size_reply(total, 1000);
    switch (c.out) {
    case shown::report:
        // Each item's report whole, without its progress lines.
        for (const std::string& item : c.items)
            EXPECT_THAT(result.out,
                        HasSubstr(report_head(reply, std::to_string(total), "1000", item) +
                                  saved_lines(c.media_size, total, item)));
        EXPECT_EQ(result.out.find('\r'), std::string::npos) << result.out;
        break;
    case shown::nothing:
        EXPECT_EQ(result.out, "");
        break;
    case shown::json_objects: {
        const nlohmann::json object = nlohmann::json::parse(result.out);
        EXPECT_EQ(object.at("bytes"), total) << result.out;
        EXPECT_FALSE(object.contains("v")) << result.out;
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(
    , json_progress,
    testing::Values(
        progress_case{"one_connection", {"item"}, {}, 32000, 1},
        progress_case{
            "four_connections", {"item"}, {"-x", "4", "--min-split-size", "1k"}, 96000, 4},
        progress_case{"two_items_side_by_side", {"a", "b"}, {"-j", "2"}, 32000, 1},
        progress_case{"quiet", {"item"}, {"-q"}, 32000, 1, shown::nothing},
        progress_case{
            "beside_the_json_object", {"item"}, {"--json"}, 32000, 1, shown::json_objects}),
    case_name());

// An item that fails ends its lines with its status and diagnostic, after the text line.
TEST(json_progress_of_a_failure, ends_with_the_status_and_the_diagnostic) {
    scripted_server server{
        {.replies = {{text(wsd_peer::size_reply(8, 4))}, {segment("abcd"), drop()}}}};
    temp_dir dir;

    const run_result result = run_wsd(dir.path(), with(download_args(server), {"--progress=json"}));

    EXPECT_EQ(result.exit_status, 5) << result.err;
    const auto lines = json_lines_of(result.err);
    ASSERT_EQ(lines.count("item"), 1u) << result.err;
    const nlohmann::json& end = lines.at("item").back();
    EXPECT_EQ(end.at("event"), "end");
    EXPECT_EQ(end.at("status"), 5);
    EXPECT_EQ(end.at("total_size"), 8);
    EXPECT_THAT(end.at("error").get<std::string>(), HasSubstr("closed the connection"));
    EXPECT_LT(result.err.find("wsd: error: "), result.err.find("\"event\":\"end\"")) << result.err;
    EXPECT_EQ(result.out, report_head(wsd_peer::size_reply(8, 4), "8", "4"));
}

} // namespace
