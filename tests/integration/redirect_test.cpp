// -L: a handshake answered with a move made again where the Location points (each code, relative
// and absolute, http(s):// taken as ws(s)://), one note each; moves refused (wss:// to ws://, a
// loop, past --max-redirs, a code that is no move); credentials kept from another host; retries
// and -x connections at the last place moved to.
#include "support/case_names.hpp"
#include "support/download.hpp"
#include "support/range_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace wsd_test;
using testing::HasSubstr;
using testing::Not;

namespace {

using wsd_test::PrintTo;

// The location goes in as it is, so that a case can also send one that has to be refused. The zero
// Content-Length and the blank line end the answer without a body.
std::string moved(const std::string& status_line, const std::string& location) {
    return "HTTP/1.1 " + status_line + "\r\nLocation: " + location +
           "\r\nContent-Length: 0\r\n\r\n";
}

// `text` with "{A}" and "{B}" standing for 127.0.0.1 and the port of `a` and of `b`.
std::string filled(std::string text, unsigned short a, unsigned short b) {
    for (const auto& [name, port] : {std::pair{"{A}", a}, std::pair{"{B}", b}}) {
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) {
            text.replace(at, 3, "127.0.0.1:" + std::to_string(port));
        }
    }
    return text;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // The search goes on one character after each match, so overlapping matches count too: "aa" is
    // found twice in "aaa". An empty `part` would be found once more than the text has characters.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The trailing defaults suit a move that starts at "/" with both servers plain; a case names them
// only to start elsewhere or to use TLS.
struct move_case {
    std::string name;
    std::string status_line;
    // "{B}" stands for the other server; a relative one points to the first server again, whose
    // second connection serves the item.
    std::string location;
    // Where the download is moved to, "{A}" standing for the first server.
    std::string final_uri;
    std::string given_target = "/";
    bool first_tls = false;
    bool other_tls = false;
};

class followed_move : public testing::TestWithParam<move_case> {};

TEST_P(followed_move, downloads_from_where_the_location_points_with_one_note) {
    const move_case& c = GetParam();
    // The other server has to exist before the first one's script is made, because the Location
    // holds its port.
    scripted_server other{{.replies = whole_item().replies, .tls = c.other_tls}};
    // The first server has no port yet, so 0 is passed for "{A}". A `location` in the table may
    // therefore use "{B}" or be relative, but not name "{A}".
    const script moving{.handshake_reply =
                            moved(c.status_line, filled(c.location, 0, other.port()))};
    // The connections are scripted in order: the first is answered with the move, the second
    // serves the item. A move to the other server leaves the second one unused.
    scripted_server first{{.connections = {moving, whole_item()}, .tls = c.first_tls}};
    const std::string given = first.uri(c.given_target);
    const std::string final_uri = filled(c.final_uri, first.port(), other.port());
    temp_dir dir;

    const run_result result =
        run_wsd(dir.path(), {"-u", given, "-m", "item", "-g", origin, "-L", "-k"});

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(file_bytes(dir / "item.mp4"), "abcd");
    EXPECT_THAT(result.err, HasSubstr("wsd: HTTP " + c.status_line + ": following the move from " +
                                      given + " to " + final_uri + "\n"));
    // The check above finds the note with its exact text; this one makes sure that it is not said
    // again, in whatever form.
    EXPECT_EQ(count_of(result.err, "following the move"), 1u) << result.err;
    // The unfilled location tells where the item must come from: with "{B}" each server gets one
    // connection, without it the first gets two and the other none.
    const bool to_other = c.location.find("{B}") != std::string::npos;
    const auto& at_first = first.finish();
    const auto& at_other = other.finish();
    // These two are asserted because the record picked next is reached by index.
    ASSERT_EQ(at_first.size(), to_other ? 1u : 2u);
    ASSERT_EQ(at_other.size(), to_other ? 1u : 0u);
    const connection_record& served = to_other ? at_other[0] : at_first[1];
    // The URI is put together again from what the server received, so Host and target are both
    // checked against the place moved to. The scheme comes from `other_tls`, which fits the
    // relative moves as well because they start from a plain server.
    EXPECT_EQ("ws" + std::string(c.other_tls ? "s" : "") + "://" +
                  served.header_values("Host").at(0) + served.target,
              final_uri);
    // One message names the item and one asks for the offset of its only answer.
    EXPECT_EQ(served.messages.size(), 2u);
}

// "live" is taken relative to /media/start, which replaces the last segment and gives /media/live.
// "//{B}/net#part" keeps the scheme of the given URI, and its fragment appears neither in the note
// nor in the request.
const move_case move_cases[] = {
    {"moved_permanently_relative", "301 Moved Permanently", "/moved?x=1", "ws://{A}/moved?x=1"},
    {"found_absolute", "302 Found", "ws://{B}/live", "ws://{B}/live"},
    {"see_other_to_a_sibling", "303 See Other", "live", "ws://{A}/media/live", "/media/start"},
    {"temporary_redirect_without_host", "307 Temporary Redirect", "//{B}/net#part", "ws://{B}/net"},
    {"permanent_redirect", "308 Permanent Redirect", "ws://{B}/", "ws://{B}/"},
    {"http_form", "301 Moved Permanently", "http://{B}/plain", "ws://{B}/plain"},
    {"https_form", "302 Found", "https://{B}/secure", "wss://{B}/secure", "/", false, true},
    {"wss_to_wss", "307 Temporary Redirect", "wss://{B}/", "wss://{B}/", "/", true, true},
};

INSTANTIATE_TEST_SUITE_P(, followed_move, testing::ValuesIn(move_cases), case_name());

// Each case lists the moves up to the one refused, so the number of answers is also the number of
// connections expected.
struct refused_move_case {
    std::string name;
    // What the first server's connections answer, one after the other; "{B}" stands for a plain
    // server elsewhere.
    std::vector<std::string> answers;
    std::vector<std::string> more_args;
    // "{A}" and "{B}" stand for the servers.
    std::string said;
    bool first_tls = false;
};

class refused_move : public testing::TestWithParam<refused_move_case> {};

TEST_P(refused_move, ends_with_3_naming_it) {
    const refused_move_case& c = GetParam();
    // This server would serve the whole item, so a move followed by mistake would end in a good
    // download and be noticed.
    scripted_server other{whole_item()};
    script played{.tls = c.first_tls};
    // One connection is scripted for each answer, in the table's order. Only "{B}" can be filled
    // in, as the first server is not started yet; `said` is filled later, when both ports are
    // known.
    for (const std::string& answer : c.answers) {
        played.connections.push_back({.handshake_reply = filled(answer, 0, other.port())});
    }
    scripted_server first{played};
    temp_dir dir;

    const run_result result = run_wsd(
        dir.path(), with({"-u", first.uri(), "-m", "item", "-g", origin, "-L", "-k"}, c.more_args));

    EXPECT_EQ(result.exit_status, 3) << result.err;
    EXPECT_THAT(result.err,
                HasSubstr("wsd: error: " + filled(c.said, first.port(), other.port()) + "\n"));
    // As many connections as answers means that the moves before the last were followed and that
    // nothing was tried again after the refusal.
    EXPECT_EQ(first.finish().size(), c.answers.size());
    EXPECT_TRUE(other.finish().empty());
}

// The diagnostic names the place that sent the refused move, not the URI given. In the loop the
// run goes from / to /b to /c, and /c points back to /. With --max-redirs 2 the moves to /1 and /2
// are followed and the one to /3 is refused; with 0 the very first is. A 300 is refused as a plain
// failure although it has a Location.
const refused_move_case refused_moves[] = {
    {"wss_to_ws",
     {moved("301 Moved Permanently", "ws://{B}/")},
     {},
     "cannot connect to wss://{A}/: the server moved the handshake to ws://{B}/, which wsd does "
     "not follow: it would leave TLS",
     true},
    {"a_loop",
     {moved("302 Found", "/b"), moved("302 Found", "/c"), moved("302 Found", "/")},
     {},
     "cannot connect to ws://{A}/c: the server moved the handshake to ws://{A}/, where it was "
     "before: a loop"},
    {"past_max_redirs",
     {moved("307 Temporary Redirect", "/1"), moved("307 Temporary Redirect", "/2"),
      moved("307 Temporary Redirect", "/3")},
     {"--max-redirs", "2"},
     "cannot connect to ws://{A}/2: the server moved the handshake to ws://{A}/3, one move more "
     "than --max-redirs 2 allows"},
    {"max_redirs_0",
     {moved("308 Permanent Redirect", "/1")},
     {"--max-redirs", "0"},
     "cannot connect to ws://{A}/: the server moved the handshake to ws://{A}/1, one move more "
     "than --max-redirs 0 allows"},
    {"no_websocket_scheme",
     {moved("301 Moved Permanently", "ftp://{B}/")},
     {},
     "cannot connect to ws://{A}/: the server moved the handshake to \"ftp://{B}/\", which is no "
     "ws://, wss://, http:// or https:// URI"},
    {"a_code_that_is_no_move",
     {moved("300 Multiple Choices", "/other")},
     {},
     "cannot connect to ws://{A}/: the server refused the WebSocket handshake with HTTP 300 "
     "Multiple Choices (it points to /other, which wsd does not follow)"},
};

INSTANTIATE_TEST_SUITE_P(, refused_move, testing::ValuesIn(refused_moves), case_name());

// The Location carries a user and a password, which the diagnostic has to leave out. Nothing needs
// to listen at the place it names, since without -L the run ends at the first answer.
TEST(move_without_location_option, is_named_with_the_option_that_follows_it) {
    scripted_server server{
        {.handshake_reply = moved("301 Moved Permanently", "ws://user:secret@127.0.0.1:9/x")}};
    temp_dir dir;

    const run_result result = run_wsd(dir.path(), download_args(server));

    EXPECT_EQ(result.exit_status, 3) << result.err;
    EXPECT_THAT(result.err, HasSubstr("HTTP 301 Moved Permanently (it points to "
                                      "ws://127.0.0.1:9/x, which wsd follows with -L)\n"));
    EXPECT_EQ(server.finish().size(), 1u);
}

struct credentials_case {
    std::string name;
    // The other host is the same address at another port: that alone is enough for credentials to
    // be kept back.
    bool to_other_host;
    // An Authorization line besides the URI's credentials, which it wins over.
    bool authorization_line;
};

class moved_credentials : public testing::TestWithParam<credentials_case> {};

TEST_P(moved_credentials, go_along_to_the_same_host_only) {
    const credentials_case& c = GetParam();
    scripted_server other{whole_item()};
    const std::string location =
        c.to_other_host ? "ws://127.0.0.1:" + std::to_string(other.port()) + "/there" : "/there";
    // The second connection is used only by a move to the same host; otherwise the item comes from
    // `other`.
    scripted_server first{
        {.connections = {{.handshake_reply = moved("302 Found", location)}, whole_item()}}};
    const std::string uri = "ws://user:pw@127.0.0.1:" + std::to_string(first.port()) + "/";
    temp_dir dir;
    // A cookie of the file for the first host, which another port does not get either.
    const std::filesystem::path cookies = dir.path() / "cookies.txt";
    // The fields of a cookie file's line are separated by tabs: domain, whether subdomains count,
    // path, whether TLS is required, expiry, name and value.
    write_file(cookies, "127.0.0.1\tFALSE\t/\tFALSE\t0\tk\tv\n");
    std::filesystem::permissions(cookies, std::filesystem::perms::owner_read |
                                              std::filesystem::perms::owner_write);
    // Cookie and X-Kept are given in the same way, so the difference in what arrives after the
    // move comes from the header's name and not from how it was set.
    std::vector<std::string> args = {"-u",
                                     uri,
                                     "-m",
                                     "item",
                                     "-g",
                                     origin,
                                     "-L",
                                     "-H",
                                     "Cookie: c=1",
                                     "-H",
                                     "X-Kept: 1",
                                     "--cookie-file",
                                     cookies.string()};
    if (c.authorization_line) {
        args.insert(args.end(), {"-H", "Authorization: Bearer token"});
    }

    const run_result result = run_wsd(dir.path(), args);

    EXPECT_EQ(result.exit_status, 0) << result.err;
    // The notes name the URIs without their user part, so not even the user's name may show up.
    EXPECT_THAT(result.err, Not(HasSubstr("user")));
    const auto& at_first = first.finish();
    const auto& at_other = other.finish();
    // The URI's user and password are sent in Basic form unless an Authorization line is given.
    // The list has one entry, so sending both would fail.
    const std::vector<std::string> authorization = {c.authorization_line ? "Bearer token"
                                                                         : "Basic dXNlcjpwdw=="};
    // The first request has to carry the credentials in every case; otherwise their absence after
    // a move would prove nothing.
    EXPECT_EQ(at_first.at(0).header_values("Authorization"), authorization);
    const connection_record& served = c.to_other_host ? at_other.at(0) : at_first.at(1);
    EXPECT_EQ(served.header_values("X-Kept"), std::vector<std::string>{"1"});
    const std::vector<std::string> none;
    // On the same host the cookie of the option and the one of the file arrive joined in a single
    // line; at another port neither does.
    EXPECT_EQ(served.header_values("Cookie"),
              c.to_other_host ? none : std::vector<std::string>{"c=1; k=v"});
    EXPECT_EQ(served.header_values("Authorization"), c.to_other_host ? none : authorization);
}

// The four cases are all the combinations of the two flags.
INSTANTIATE_TEST_SUITE_P(
    , moved_credentials,
    testing::Values(credentials_case{"same_host", false, true},
                    credentials_case{"another_port", true, true},
                    credentials_case{"of_the_uri_to_the_same_host", false, false},
                    credentials_case{"of_the_uri_to_another_port", true, false}),
    case_name());

// Once moved, the next connections go straight to the new place: another -x connection, and a
// connection cut and tried again.
TEST(moved_download, takes_retries_and_every_connection_to_the_last_place) {
    const std::string media = patterned(40500);
    range_server final_place({.media = media, .cut_at = {21000}});
    // Only one handshake is scripted here, and it sends the run away: the media is to be had at
    // `final_place` alone.
    scripted_server first{{.handshake_reply = moved("307 Temporary Redirect", final_place.uri())}};
    temp_dir dir;

    // The small --min-split-size lets media of 40500 bytes be shared among four connections, and
    // the zero delay keeps the retry after the cut from slowing the test.
    const run_result result = run_wsd(
        dir.path(), {"-u", first.uri(), "-m", "item", "-g", origin, "-L", "-x", "4",
                     "--min-split-size", "1k", "--retry", "2", "--retry-delay", "0", "-c", "-v"});

    EXPECT_EQ(result.exit_status, 0) << result.err;
    // With -c a partial file and its state exist during the run; the listing must show that both
    // are gone at the end.
    expect_same_contents(directory_contents(dir.path()),
                         {{"item.mp4", final_place.expected_file()}});
    // A retry or a further connection that started again from the given URI would appear here as a
    // second connection.
    EXPECT_EQ(first.finish().size(), 1u);
    // Four connections and one made again after the cut come to five; more are allowed.
    EXPECT_GE(final_place.requests().size(), 5u);
    // One note, and one line of -v.
    const std::string told = "HTTP 307 Temporary Redirect: following the move from " + first.uri() +
                             " to " + final_place.uri() + "\n";
    // The text is the same in both forms and only the prefix differs, so each is counted with its
    // own. The total of two below rules out a further note naming other places.
    EXPECT_EQ(count_of(result.err, "wsd: " + told), 1u) << result.err;
    EXPECT_EQ(count_of(result.err, "* " + told), 1u) << result.err;
    EXPECT_EQ(count_of(result.err, "following the move"), 2u) << result.err;
}

} // namespace
