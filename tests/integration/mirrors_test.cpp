// Several sources of one item (-u given again): a source that is down, refuses, announces other
// sizes, holds other bytes or is cut is left out and the others bring the item; none left fails
// it naming each. -c goes on over the sources reordered, from one that announces the sizes of
// the partial download.
#include "support/case_names.hpp"
#include "support/download.hpp"
#include "support/range_server.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <numeric>
#include <thread>

using namespace wsd_test;
using namespace std::chrono_literals;

namespace {

using wsd_test::PrintTo;

// 40.5 segments of 1000 bytes: four ranges with --min-split-size 1k.
const std::string item_media = patterned(40500);

// A port on 127.0.0.1 that nobody listens on: connecting to it is refused.
std::string closed_port_uri() {
    const loopback_listener listener = listen_on_loopback(1);
    ::close(listener.fd);
    return "ws://127.0.0.1:" + std::to_string(listener.port) + "/";
}

std::vector<std::string> mirror_args(const std::vector<std::string>& uris,
                                     const std::vector<std::string>& more) {
    std::vector<std::string> args;
    for (const std::string& uri : uris)
        args.insert(args.end(), {"-u", uri});
    return with(with(args, {"-m", "item", "-g", origin, "--min-split-size", "1k"}), more);
}

// What the second source is: the first is an honest server of the item.
enum class second { down, refusing, other_sizes, other_bytes, cut, none };

struct mirror_case {
    std::string name;
    second other;
    // The other source is given first.
    bool other_first;
    std::vector<std::string> options;
    // What the one line on stderr says, once the other source is met (over one connection, only
    // where it is first).
    std::string note;
    // That line says that the other source is left out.
    bool left_out = true;
};

std::unique_ptr<range_server> other_server(second other) {
    switch (other) {
    case second::refusing:
        return std::make_unique<range_server>(
            range_item{.media = item_media, .connections_taken = 0});
    case second::other_sizes:
        return std::make_unique<range_server>(range_item{.media = patterned(30500)});
    case second::other_bytes: {
        std::string media = item_media;
        std::reverse(media.begin(), media.end());
        return std::make_unique<range_server>(range_item{.media = media});
    }
    case second::cut:
        return std::make_unique<range_server>(range_item{.media = item_media, .cut_at = {0}});
    default:
        return nullptr;
    }
}

class mirrors : public testing::TestWithParam<mirror_case> {};

TEST_P(mirrors, a_source_that_fails_or_differs_is_left_out) {
    const mirror_case& c = GetParam();
    for (const std::string connections : {"1", "4"}) {
        range_server good({.media = item_media});
        const std::unique_ptr<range_server> other = other_server(c.other);
        const std::string other_uri = other ? other->uri() : closed_port_uri();
        temp_dir dir;

        const run_result result =
            run_wsd(dir.path(), mirror_args(c.other_first ? std::vector{other_uri, good.uri()}
                                                          : std::vector{good.uri(), other_uri},
                                            with({"-x", connections}, c.options)));

        ASSERT_EQ(result.exit_status, 0) << result.err;
        expect_same_contents(directory_contents(dir.path()), {{"item.mp4", good.expected_file()}});
        if (!c.other_first && connections == "1") {
            EXPECT_EQ(result.err, "");
            continue;
        }
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_EQ(result.err.find(other_uri + " is left out of this item ("),
                  c.left_out ? 5 : std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find(c.note), std::string::npos) << result.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    sources, mirrors,
    testing::Values(
        mirror_case{"down", second::down, true, {}, "Connection refused"},
        mirror_case{"refusing", second::refusing, true, {}, "503"},
        mirror_case{"other_sizes", second::other_sizes, false, {}, "none of its bytes are used"},
        mirror_case{"other_bytes", second::other_bytes, false, {}, "other bytes"},
        mirror_case{"cut_without_retry", second::cut, true, {}, "Connection reset by peer"},
        // The cut answer is asked for again from the same source.
        mirror_case{"cut_with_retry",
                    second::cut,
                    true,
                    {"--retry", "2", "--retry-delay", "0"},
                    "retry 1 of 2",
                    false}),
    case_name{});

TEST(mirrors, the_item_fails_once_no_source_is_left_naming_each) {
    const std::string first = closed_port_uri();
    const range_server refusing({.media = item_media, .connections_taken = 0});
    temp_dir dir;

    const run_result result =
        run_wsd(dir.path(), mirror_args({first, refusing.uri()}, {"-x", "2"}));

    // The status of the last failure: both are failures to connect.
    EXPECT_EQ(result.exit_status, 3) << result.err;
    // The first left out with a note, then the diagnostic.
    const std::size_t note_end = result.err.find('\n') + 1;
    EXPECT_NE(result.err.find(first + " is left out of this item ("), std::string::npos);
    expect_one_diagnostic(result.err.substr(note_end));
    EXPECT_NE(result.err.find("no source of the item is left: " + first + " ("), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("; " + refusing.uri() + " ("), std::string::npos) << result.err;
    EXPECT_TRUE(directory_contents(dir.path()).empty());
}

TEST(mirrors, connections_are_spread_over_the_sources) {
    range_server first({.media = item_media, .delay = [](std::int64_t) { return 5ms; }});
    range_server second({.media = item_media, .delay = [](std::int64_t) { return 5ms; }});
    temp_dir dir;

    const run_result result =
        run_wsd(dir.path(), mirror_args({first.uri(), second.uri()}, {"-x", "4", "--json"}));

    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    expect_same_contents(directory_contents(dir.path()), {{"item.mp4", first.expected_file()}});
    for (const range_server* server : {&first, &second}) {
        const auto requests = server->requests();
        EXPECT_GE(std::count_if(requests.begin(), requests.end(),
                                [](const auto& asked) { return !asked.empty(); }),
                  2);
    }
    // The JSON object names each source with what it brought.
    const auto report = nlohmann::json::parse(result.out);
    ASSERT_EQ(report["sources"].size(), 2U) << result.out;
    EXPECT_EQ(report["sources"][0]["uri"], first.uri());
    EXPECT_EQ(report["sources"][1]["uri"], second.uri());
    EXPECT_EQ(report["sources"][0]["bytes"].get<std::size_t>() +
                  report["sources"][1]["bytes"].get<std::size_t>(),
              item_media.size());
}

// On a terminal the meter names the source of each connection's range.
TEST(mirrors, the_meter_names_the_source_of_each_range) {
    range_server first({.media = item_media, .delay = [](std::int64_t) { return 100ms; }});
    range_server second({.media = item_media, .delay = [](std::int64_t) { return 100ms; }});
    temp_dir dir;

    const run_result result = run_wsd(
        dir.path(), mirror_args({first.uri(), second.uri()}, {"-x", "2", "--progress=meter"}),
        {.on_terminal = run_options::terminal::standard_output});

    ASSERT_EQ(result.exit_status, 0) << result.err;
    expect_same_contents(directory_contents(dir.path()), {{"item.mp4", first.expected_file()}});
    EXPECT_NE(result.out.find("\n  #1 " + first.uri() + "  "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\n  #2 " + second.uri() + "  "), std::string::npos) << result.out;
}

// An item's own uri= lines replace -u: both of its sources are tried, -u's never.
TEST(mirrors, uri_lines_of_a_listed_item_are_its_sources) {
    const std::string down = closed_port_uri();
    const std::string never = closed_port_uri();
    range_server good({.media = item_media});
    temp_dir dir;
    write_file(dir / "list", "item\n  uri=" + down + "\n  uri=" + good.uri() + "\n");

    const run_result result = run_wsd(
        dir.path(), {"-u", never, "-i", "list", "-g", origin, "-o", "out/", "--create-dirs"});

    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(file_bytes(dir / "out" / "item.mp4"), good.expected_file());
    EXPECT_NE(result.err.find(down + " is left out of this item ("), std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find(never), std::string::npos) << result.err;
}

std::size_t requests_made(const range_server& server) {
    const auto requests = server.requests();
    return std::accumulate(requests.begin(), requests.end(), std::size_t{0},
                           [](std::size_t sum, const auto& asked) { return sum + asked.size(); });
}

TEST(mirrors, c_goes_on_over_the_sources_reordered) {
    const std::string media = patterned(400000);
    temp_dir dir;
    {
        range_server first({.media = media, .delay = [](std::int64_t) { return 40ms; }});
        range_server second({.media = media, .delay = [](std::int64_t) { return 40ms; }});
        wsd_run run(dir.path(), mirror_args({first.uri(), second.uri()}, {"-x", "4", "-c"}));
        for (int waited = 0; waited < 500 && requests_made(first) + requests_made(second) < 20;
             ++waited)
            std::this_thread::sleep_for(10ms);
        // Past the next write of the state.
        std::this_thread::sleep_for(300ms);
        run.signal(SIGKILL);
        ASSERT_EQ(run.finish().exit_status, 128 + SIGKILL);
        // The state records the sources beside the first.
        const auto state = file_bytes(dir / "item.mp4.part.state");
        ASSERT_TRUE(state);
        EXPECT_NE(state->find("\"mirrors\":[\"" + second.uri() + "\"]"), std::string::npos)
            << *state;
    }
    range_server first({.media = media});
    range_server second({.media = media});
    range_server third({.media = media});
    const run_result result = run_wsd(
        dir.path(), mirror_args({third.uri(), second.uri(), first.uri()}, {"-x", "2", "-c"}));

    ASSERT_EQ(result.exit_status, 0) << result.err;
    expect_same_contents(directory_contents(dir.path()), {{"item.mp4", first.expected_file()}});
    EXPECT_NE(result.err.find("continuing item.mp4.part in "), std::string::npos) << result.err;
    EXPECT_LT(requests_made(first) + requests_made(second) + requests_made(third), 90U);
}

// A -c run goes on from the first source that announces the sizes of the partial download; one
// that announces others is left out once another continues it. Where none does, the download
// starts afresh from the one that announced first, as over one source.
enum class then_source { continues, other_sizes, down };

struct continued_case {
    std::string name;
    // The second source; the first announces other sizes than the partial download's.
    then_source second;
};

class continued_over_sources : public testing::TestWithParam<continued_case> {};

TEST_P(continued_over_sources, from_a_source_that_announces_the_sizes_begun_under) {
    const continued_case& c = GetParam();
    const std::string begun = "total_size 40500 and segment_size 1000";
    const std::string now = "total_size 30500 and segment_size 1000";
    for (const std::string connections : {"1", "4"}) {
        temp_dir dir;
        {
            range_server cut({.media = item_media, .cut_at = {8000}});
            const run_result failed = run_wsd(dir.path(), mirror_args({cut.uri()}, {"-c"}));
            ASSERT_EQ(failed.exit_status, 5) << failed.err;
        }
        range_server other({.media = patterned(30500)});
        std::unique_ptr<range_server> second;
        if (c.second != then_source::down)
            second = std::make_unique<range_server>(range_item{
                .media = c.second == then_source::continues ? item_media : patterned(30500)});
        const std::string second_uri = second ? second->uri() : closed_port_uri();

        const run_result result =
            run_wsd(dir.path(), mirror_args({other.uri(), second_uri}, {"-c", "-x", connections}));

        ASSERT_EQ(result.exit_status, 0) << result.err;
        const std::string left_out = " is left out of this item (";
        const std::string afresh = "wsd: item.mp4.part.state was begun under " + begun +
                                   ", the server now announces " + now +
                                   ": starting from offset 0\n";
        switch (c.second) {
        case then_source::continues:
            expect_same_contents(directory_contents(dir.path()),
                                 {{"item.mp4", second->expected_file()}});
            EXPECT_EQ(result.err, "wsd: " + other.uri() + left_out + "the server at " +
                                      other.uri() + " announced " + now + ", not " + begun +
                                      " as the partial download was begun under): going on with "
                                      "the others\nwsd: continuing item.mp4.part from offset 8000 "
                                      "of 40500 (8000 bytes kept)\n");
            // None of its bytes were asked for.
            for (const auto& asked : other.requests())
                EXPECT_TRUE(asked.empty());
            break;
        case then_source::other_sizes:
            expect_same_contents(directory_contents(dir.path()),
                                 {{"item.mp4", other.expected_file()}});
            EXPECT_EQ(result.err, afresh);
            break;
        case then_source::down:
            expect_same_contents(directory_contents(dir.path()),
                                 {{"item.mp4", other.expected_file()}});
            EXPECT_TRUE(result.err.starts_with("wsd: " + second_uri + left_out)) << result.err;
            EXPECT_TRUE(result.err.ends_with("): going on with the others\n" + afresh))
                << result.err;
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(sources, continued_over_sources,
                         testing::Values(continued_case{"second_continues", then_source::continues},
                                         continued_case{"none_continues", then_source::other_sizes},
                                         continued_case{"the_other_is_down", then_source::down}),
                         case_name{});

// A source left out once a connection's retries on it have run out takes no request after that
// from the other connections on it: each goes on from another source at its next request.
TEST(mirrors, a_source_left_out_is_asked_nothing_more_by_the_others_on_it) {
    const std::string media = patterned(400000);
    // The first range's connection is cut early and refused again; past the first range, each
    // answer waits long.
    range_server failing(
        {.media = media,
         .delay = [](std::int64_t offset) { return offset >= 100000 ? 300ms : 0ms; },
         .connections_taken = 2,
         .cut_at = {4000},
         .cut_after_connections = 2});
    range_server good({.media = media, .delay = [](std::int64_t) { return 20ms; }});
    temp_dir dir;

    const run_result result =
        run_wsd(dir.path(), mirror_args({failing.uri(), good.uri()},
                                        {"-x", "3", "--retry", "1", "--retry-delay", "0"}));

    ASSERT_EQ(result.exit_status, 0) << result.err;
    expect_same_contents(directory_contents(dir.path()), {{"item.mp4", good.expected_file()}});
    const std::string note = failing.uri() + " is left out of this item (";
    EXPECT_NE(result.err.find(note), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find(note, result.err.find(note) + 1), std::string::npos) << result.err;
    // The answer in flight as the source was left out, and no request after it.
    std::size_t slow = 0;
    for (const auto& asked : failing.requests())
        slow += static_cast<std::size_t>(std::count_if(
            asked.begin(), asked.end(), [](std::int64_t at) { return at >= 100000; }));
    EXPECT_EQ(slow, 1U) << result.err;
}

} // namespace
