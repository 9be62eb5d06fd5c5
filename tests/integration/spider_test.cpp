// --spider (table): one item, its JSON object, --max-filesize under the announced size, and a
// catalogue whose items fail in another order than the list's; no file made, no offset asked for.
#include "support/case_names.hpp"
#include "support/download.hpp"

#include "peer/segment_peer.hpp"

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>

using namespace wsd_test;
using namespace std::chrono_literals;

namespace {

using wsd_test::PrintTo;

// Runs wsd with --spider against scripted servers, one per item, and checks its exit status, both
// output streams, the directory it ran in and what each server was sent. A spider_case holds the
// items and the expected results, and the single TEST_P body turns it into servers, arguments and
// checks. Server addresses exist only once the servers do, so expected texts carry placeholders
// that with_uris() fills in before comparing. Order is left out of the output checks because the
// items of a catalogue run at the same time.
struct spider_item {
    std::string identifier;
    script served;
    // Whether the server takes the handshake, and so the opening message.
    bool opened = true;
};

// Announces a total size of 8 in segments of 4. It has to be defined above catalogue, which reads
// it through announced() while this file's globals are initialized in order.
const std::string reply = wsd_peer::size_reply(8, 4);

spider_item announced(const std::string& identifier) {
    return {identifier, {.replies = {{text(reply)}}}};
}

// An err left out means standard error must be empty, not that it goes unchecked.
struct spider_case {
    std::string name;
    std::vector<spider_item> items;
    std::vector<std::string> more_args;
    int exit_status;
    // Standard output, as these pieces whole in any order; URI0, URI1... stand for the items'
    // servers.
    std::vector<std::string> out;
    // The lines of standard error, in any order.
    std::vector<std::string> err = {};
};

// URI1 would also match the start of URI10, so this holds for up to ten servers.
std::string with_uris(std::string text, const std::vector<std::unique_ptr<scripted_server>>& at) {
    for (std::size_t i = 0; i < at.size(); ++i)
        for (const std::string name = "URI" + std::to_string(i);
             text.find(name) != std::string::npos;)
            text.replace(text.find(name), name.size(), at[i]->uri());
    return text;
}

// Repeated lines are kept, so a message printed twice does not compare equal to one expected once.
// A final newline adds no empty line.
std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream read(text);
    for (std::string line; std::getline(read, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

class spider : public testing::TestWithParam<spider_case> {};

TEST_P(spider, shows_the_announcement_and_asks_for_no_byte) {
    const spider_case& c = GetParam();
    // Held by pointer, so each server stays in place while the vector grows.
    std::vector<std::unique_ptr<scripted_server>> servers;
    for (const spider_item& item : c.items)
        servers.push_back(std::make_unique<scripted_server>(item.served));
    temp_dir dir;
    std::vector<std::string> args = {"-u", servers[0]->uri(), "-g", origin, "--spider"};
    if (c.items.size() == 1) {
        args.insert(args.end(), {"-m", c.items[0].identifier});
    } else {
        // Each item's uri= line names its own server, which lets one item fail while another
        // succeeds.
        std::string list;
        for (std::size_t i = 0; i < c.items.size(); ++i)
            list += c.items[i].identifier + "\n  uri=" + servers[i]->uri() + "\n";
        write_file(dir / "list", list);
        args.insert(args.end(), {"-i", "list"});
    }

    const run_result result = run_wsd(dir.path(), with(args, c.more_args));

    EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
    std::size_t shown = 0;
    for (const std::string& piece : c.out) {
        EXPECT_THAT(result.out, testing::HasSubstr(with_uris(piece, servers)));
        shown += with_uris(piece, servers).size();
    }
    // Finding each piece does not rule out extra output; the total length does. Lengths are taken
    // after with_uris(), as an address and its placeholder differ in size.
    EXPECT_EQ(result.out.size(), shown) << result.out;
    std::string err;
    for (const std::string& line : c.err)
        err += with_uris(line, servers) + "\n";
    EXPECT_EQ(sorted_lines(result.err), sorted_lines(err)) << result.err;
    // No target, partial file or state: the list alone.
    directory_listing listing = directory_contents(dir.path());
    listing.erase("list");
    EXPECT_EQ(listing, directory_listing{});
    for (std::size_t i = 0; i < c.items.size(); ++i) {
        const auto& connections = servers[i]->finish();
        // Also shows that a failed item was not tried again. It is an ASSERT because
        // connections[0] is read next.
        ASSERT_EQ(connections.size(), 1u) << c.items[i].identifier;
        // The opening message alone: no offset request.
        const std::vector<message> sent = {{true, c.items[i].identifier}};
        EXPECT_EQ(connections[0].messages, c.items[i].opened ? sent : std::vector<message>{})
            << c.items[i].identifier;
    }
}

// A catalogue of three: a known, b unknown to its server (a reply that is no size reply, slow to
// come, so that it fails after c), c refused at the handshake.
const std::vector<spider_item> catalogue = {
    announced("a"),
    {"b", {.replies = {{trickle(frame_bytes("unknown item", 1), 40ms)}}}},
    {"c", {.handshake_reply = http_refusal("404 Not Found")}, false},
};
const std::string b_error = "malformed size reply: 1 field where at least 3 are needed";
// URI2 because c is the third item, counting from 0. The prefix of standard error is added
// separately below, since the JSON objects carry the bare message.
const std::string c_error =
    "cannot connect to URI2: the server refused the WebSocket handshake with HTTP 404 Not Found";
const std::string b_failed = "wsd: error: b: " + b_error;
const std::string c_failed = "wsd: error: c: " + c_error;

// The limit of 7 is just under the announced 8, yet the announcement is still printed before
// status 9. In the catalogue c fails first, with status 3, but the run ends with b's 4: the first
// failure in list order decides. As text, c adds nothing to standard output, having exchanged no
// message; with --json it gets an object, and the summary moves from standard error to standard
// output.
INSTANTIATE_TEST_SUITE_P(
    , spider,
    testing::Values(
        spider_case{"one_item", {announced("item")}, {}, 0, {report_head(reply, "8", "4")}},
        spider_case{"one_item_in_json",
                    {announced("item")},
                    {"--json"},
                    0,
                    {R"({"item":"item","uri":"URI0","status":0,"total_size":8,"segment_size":4})"
                     "\n"}},
        spider_case{"announced_over_max_filesize",
                    {announced("item")},
                    {"--max-filesize", "7"},
                    9,
                    {report_head(reply, "8", "4")},
                    {"wsd: error: the server announced total_size 8, more than --max-filesize 7 "
                     "bytes"}},
        spider_case{"catalogue_failing_out_of_list_order",
                    catalogue,
                    {"-j", "3"},
                    4,
                    {report_head(reply, "8", "4", "a"),
                     "sent message: b\nrecieved message: unknown item\n"},
                    {b_failed, c_failed, "wsd: 3 items: 1 checked, 2 failed (b: status 4)"}},
        spider_case{"catalogue_in_json",
                    catalogue,
                    {"-j", "3", "--json"},
                    4,
                    {R"({"item":"a","uri":"URI0","status":0,"total_size":8,"segment_size":4})"
                     "\n",
                     R"({"item":"b","uri":"URI1","status":4,"total_size":null,"segment_size":null,)"
                     R"("error":")" +
                         b_error + "\"}\n",
                     R"({"item":"c","uri":"URI2","status":3,"total_size":null,"segment_size":null,)"
                     R"("error":")" +
                         c_error + "\"}\n",
                     R"({"items":3,"checked":1,"failed":2,"status":4})"
                     "\n"},
                    {b_failed, c_failed}}),
    case_name());

} // namespace
