// Digests per item: a list item's checksum= key and --checksum-file, checked as --checksum is,
// over one connection and four; --save-session lists an item's checksum= again.
#include "support/case_names.hpp"
#include "support/download.hpp"
#include "support/range_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace wsd_test;
using testing::HasSubstr;

namespace {

using wsd_test::PrintTo;

// 15 bytes, which the range_server below cuts into three segments of 5. The digests that follow
// are of exactly these bytes and must be computed anew if they change.
const std::string media = "abcdefghijklmno";
const std::string sha256 = "41c7760c50efde99bf574ed8fffc7a6dd3405d546d3da929b214c8945acf8a97";
const std::string md5 = "8a7319dbf6544a7422c9e25452580ea5";
const std::string sha512 = "db723f341a042d8de1aa813efd5e02fc1745ccbe259486257514804e2ec4bcebb2a46f"
                           "1e4ad442154943f9e97e1bc47c3ae0eddab7de0c01a9c51f15342a5b19";
// As long as a real SHA-256 digest, so it gets through the parsing of options and lists and fails
// only when compared with the bytes received.
const std::string wrong = std::string(64, '0');

// The split size is lowered to one segment of the server, as the media is only 15 bytes long.
const std::vector<std::string> four_connections = {"-x", "4", "--min-split-size", "5"};

// One command line with the files it reads, and what must be left on disk and on standard error
// afterwards.
struct digest_case {
    std::string name;
    // The files "list" and "SUMS", each given (-i, --checksum-file) where it is not empty.
    std::string list;
    std::string sums;
    // Added after the options for the list and the sums. Cases without a list name their items
    // here with -m.
    std::vector<std::string> more_args;
    // 0 when all is saved, 8 when a digest does not match, and 2 when the command line or a file
    // it names is refused.
    int exit_status;
    // Whether each path holds the media afterwards.
    std::map<std::string, bool> saved;
    // What standard error says: all of it where `err_is` is given, else these pieces of it.
    std::vector<std::string> err_has = {};
    // Leaving it out and giving "" differ: without a value the whole text is not compared, while
    // "" demands that standard error be empty.
    std::optional<std::string> err_is = {};
};

// Instantiated twice below, as `list` for checksum= keys and as `file` for --checksum-file; both
// go through the same test body.
class item_digests : public testing::TestWithParam<digest_case> {};

// Writes the files that the case asks for, runs once, then compares the exit status, the files
// left and the messages. A case may use the list, the sums or both, which is how the tests of
// precedence are made.
TEST_P(item_digests, are_checked_as_checksum_is) {
    const digest_case& c = GetParam();
    // One segment per answer means that an item takes three answers, so its digest has to be
    // computed across several of them.
    const range_server server({.media = media, .segment_size = 5, .segments_per_answer = 1});
    temp_dir dir;
    // Serves as the target of out=sub/ and -o sub/, and as the directory that one case passes to
    // --checksum-file to have it refused.
    std::filesystem::create_directory(dir / "sub");
    // Names no item: those come from the list or from more_args.
    std::vector<std::string> args = {"-u", server.uri(), "-g", origin};
    // For an empty text neither the file nor its option exists. That lets the "a_directory" case
    // pass a --checksum-file of its own without a second one beside it.
    if (!c.list.empty()) {
        write_file(dir / "list", c.list);
        args = with(args, {"-i", "list"});
    }
    if (!c.sums.empty()) {
        write_file(dir / "SUMS", c.sums);
        args = with(args, {"--checksum-file", "SUMS"});
    }

    const run_result result = run_wsd(dir.path(), with(args, c.more_args));

    EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
    // `false` asks for no file at the path at all, which is stricter than a file with other bytes.
    // Under -c a mismatch leaves a.mp4 absent while a.mp4.part holds the media, and the case lists
    // both.
    for (const auto& [path, saved] : c.saved)
        EXPECT_EQ(file_bytes(dir / path), saved ? std::optional(media) : std::nullopt) << path;
    // Used where the whole output is known, which also shows that nothing else was printed; the
    // pieces in err_has suit runs that print more.
    if (c.err_is) {
        EXPECT_EQ(result.err, *c.err_is);
    }
    for (const std::string& piece : c.err_has)
        EXPECT_THAT(result.err, HasSubstr(piece));
    // A refused command line connects to nothing.
    if (c.exit_status == 2) {
        // Shows that the digests are parsed before any connection is made: a bad key under the
        // second item also keeps the first from being fetched.
        EXPECT_TRUE(server.requests().empty());
    }
}

// The mismatch of `name`'s bytes, after what they are ("the downloaded bytes").
std::string mismatch(const std::string& source, const std::string& name,
                     const std::string& expected = wrong) {
    return " do not match " + source + "; nothing saved as " + name + ": sha-256 " + sha256 +
           " received, " + expected + " expected";
}

// checksum= under a list's items.
INSTANTIATE_TEST_SUITE_P(
    list, item_digests,
    testing::Values(
        digest_case{"matching",
                    "a\n  checksum=sha-256=" + sha256 +
                        "\nb\n  checksum=md5=8A7319DBF6544A7422C9E25452580EA5\n",
                    "",
                    {},
                    0,
                    {{"a.mp4", true}, {"b.mp4", true}},
                    {},
                    "wsd: 2 items: 2 saved, 0 skipped, 0 failed\n"},
        digest_case{"a_mismatch_fails_its_item_alone",
                    "a\n  checksum=sha-256=" + wrong + "\nb\n  checksum=md5=" + md5 + "\nc\n",
                    "",
                    {},
                    8,
                    {{"a.mp4", false}, {"b.mp4", true}, {"c.mp4", true}},
                    {"wsd: error: a: the downloaded bytes" +
                         mismatch("checksum= of list:2", "a.mp4") + "\n",
                     "wsd: 3 items: 2 saved, 0 skipped, 1 failed (a: status 8)\n"}},
        digest_case{"a_mismatch_under_continue_keeps_the_partial_file",
                    "a\n  checksum=sha-256=" + wrong + "\n",
                    "",
                    {"-c"},
                    8,
                    {{"a.mp4", false}, {"a.mp4.part", true}},
                    {"wsd: error: the bytes kept in a.mp4.part" +
                     mismatch("checksum= of list:2", "a.mp4") +
                     "; a.mp4.part is kept: run the same command again to continue\n"}},
        digest_case{"over_four_connections",
                    "a\n  checksum=sha-512=" + sha512 + "\nb\n  checksum=sha-256=" + wrong + "\n",
                    "",
                    four_connections,
                    8,
                    {{"a.mp4", true}, {"b.mp4", false}},
                    {"wsd: error: b: the downloaded bytes" +
                     mismatch("checksum= of list:4", "b.mp4") + "\n"}},
        digest_case{"the_items_own_over_the_command_lines",
                    "a\n  checksum=sha-256=" + wrong + "\n",
                    "",
                    {"--checksum", "sha-256=" + sha256},
                    8,
                    {{"a.mp4", false}},
                    {mismatch("checksum= of list:2", "a.mp4")}},
        digest_case{"an_unknown_algorithm",
                    "a\nb\n  checksum=sha-384=" + sha512.substr(0, 96) + "\n",
                    "",
                    {},
                    2,
                    {{"a.mp4", false}},
                    {},
                    "wsd: error: list:3: checksum=\"sha-384=" + sha512.substr(0, 72) +
                        "...\": the algorithm is none of sha-256, sha-512, sha-1 and md5\n"},
        digest_case{"a_digest_too_short",
                    "a\n  checksum=md5=abc\n",
                    "",
                    {},
                    2,
                    {{"a.mp4", false}},
                    {},
                    "wsd: error: list:2: checksum=\"md5=abc\": md5 takes 32 hexadecimal digits\n"},
        digest_case{"no_algorithm",
                    "a\n  checksum=" + sha256 + "\n",
                    "",
                    {},
                    2,
                    {{"a.mp4", false}},
                    {},
                    "wsd: error: list:2: checksum=\"" + sha256 + "\": not ALGORITHM=HEX\n"}),
    case_name());

// --checksum-file in each form, matched on the target's path or file name.
INSTANTIATE_TEST_SUITE_P(
    file, item_digests,
    testing::Values(
        digest_case{"text_mode",
                    "",
                    "# sha256sum\n" + sha256 + "  a.mp4\n",
                    {"-m", "a"},
                    0,
                    {{"a.mp4", true}},
                    {},
                    ""},
        digest_case{"binary_mode_mismatch",
                    "",
                    wrong + " *a.mp4\n",
                    {"-m", "a"},
                    8,
                    {{"a.mp4", false}},
                    {},
                    "wsd: error: the downloaded bytes" +
                        mismatch("--checksum-file SUMS:1", "a.mp4") + "\n"},
        digest_case{"tagged",
                    "",
                    "MD5 (b.mp4) = " + md5 + "\nSHA512 (a.mp4) = " + sha512 + "\n",
                    {"-m", "a", "-m", "b"},
                    0,
                    {{"a.mp4", true}, {"b.mp4", true}},
                    {},
                    "wsd: 2 items: 2 saved, 0 skipped, 0 failed\n"},
        digest_case{"tagged_mismatch_over_four_connections",
                    "",
                    "SHA256 (a.mp4) = " + wrong + "\n",
                    with({"-m", "a"}, four_connections),
                    8,
                    {{"a.mp4", false}},
                    {mismatch("--checksum-file SUMS:1", "a.mp4")}},
        digest_case{"an_item_not_listed_is_saved_unchecked",
                    "",
                    sha256 + "  b.mp4\n",
                    {"-m", "a"},
                    0,
                    {{"a.mp4", true}},
                    {},
                    "wsd: a.mp4 is not listed in --checksum-file SUMS: not checked\n"},
        digest_case{"by_its_path_before_its_file_name",
                    "a\n  out=sub/\n",
                    sha256 + "  a.mp4\n" + wrong + "  ./sub/a.mp4\n",
                    {},
                    8,
                    {{"sub/a.mp4", false}},
                    {mismatch("--checksum-file SUMS:2", "sub/a.mp4")}},
        digest_case{"by_its_file_name",
                    "",
                    wrong + "  a.mp4\n",
                    {"-m", "a", "-o", "sub/"},
                    8,
                    {{"sub/a.mp4", false}},
                    {mismatch("--checksum-file SUMS:1", "sub/a.mp4")}},
        digest_case{"an_escaped_name",
                    "",
                    "\\" + wrong + "  a\\\\b.mp4\n",
                    {"-m", "a\\b"},
                    8,
                    {{"a\\b.mp4", false}},
                    {mismatch("--checksum-file SUMS:1", "a\\b.mp4")}},
        digest_case{"the_items_checksum_over_the_file",
                    "a\n  checksum=sha-256=" + sha256 + "\nb\n",
                    wrong + "  a.mp4\n" + wrong + "  b.mp4\n",
                    {},
                    8,
                    {{"a.mp4", true}, {"b.mp4", false}},
                    {mismatch("--checksum-file SUMS:2", "b.mp4"), "(b: status 8)"}},
        digest_case{"checksum_over_the_file",
                    "",
                    wrong + "  a.mp4\n",
                    {"-m", "a", "--checksum", "sha-256=" + sha256},
                    0,
                    {{"a.mp4", true}},
                    {},
                    ""},
        digest_case{"a_bad_line",
                    "",
                    sha256 + "  a.mp4\n\nSHA384 (b.mp4) = " + sha512.substr(0, 96) + "\n",
                    {"-m", "a"},
                    2,
                    {{"a.mp4", false}},
                    {},
                    "wsd: error: SUMS:3: SHA384 is no algorithm that wsd checks (MD5, SHA1, "
                    "SHA256, SHA512)\n"},
        digest_case{"a_directory",
                    "",
                    "",
                    {"-m", "a", "--checksum-file", "sub"},
                    2,
                    {{"a.mp4", false}},
                    {},
                    "wsd: error: --checksum-file sub: a directory, not a regular file: not "
                    "read\n"}),
    case_name());

// An item's checksum= is listed again with it, and the session's -i checks it again.
TEST(save_session, lists_an_items_checksum_for_the_next_run_to_check) {
    // Two runs share one directory: the first cannot connect and saves a session, and the second
    // reads that session with a server present.
    temp_dir dir;
    // Laid out just as wsd writes a session, one item per line with its keys indented by two
    // spaces, because the session is compared with this text byte for byte. The digest of a is
    // wrong and that of b is right, so the second run must treat them differently.
    const std::string keys = "a\n  checksum=sha-256=" + wrong + "\nb\n  checksum=md5=" + md5 + "\n";
    write_file(dir / "list", keys);
    // Both runs save to the same file. The second also reads it through -i, so it has to take in
    // the old session before writing the new one.
    const std::vector<std::string> options = {"-g", origin, "--save-session", "session"};

    // Nothing is expected to listen on port 1 of the local host, so the connection fails and both
    // items are left undone.
    const run_result refused =
        run_wsd(dir.path(), with(options, {"-u", "ws://127.0.0.1:1/", "-i", "list"}));

    EXPECT_EQ(refused.exit_status, 3) << refused.err;
    const std::string head = "# what wsd left undone: wsd -i session does the rest\n";
    // Both items are listed in their order with their checksums, under one comment line that tells
    // how to go on.
    EXPECT_EQ(file_bytes(dir / "session"), head + keys);

    // Started only after the first run, which is given another address and must fail without it.
    const range_server server({.media = media, .segment_size = 5, .segments_per_answer = 1});
    const run_result again =
        run_wsd(dir.path(), with(options, {"-u", server.uri(), "-i", "session"}));

    // 8 and no longer 3: the second run connects and downloads, and the digest of a is what fails.
    EXPECT_EQ(again.exit_status, 8) << again.err;
    EXPECT_THAT(again.err, HasSubstr(mismatch("checksum= of session:3", "a.mp4")));
    EXPECT_EQ(file_bytes(dir / "b.mp4"), media);
    // The bytes received were the right media, yet no file may appear, because the digest listed
    // for them does not match.
    EXPECT_FALSE(file_bytes(dir / "a.mp4").has_value());
    // The session is written again with what is still undone: b was saved and is gone from it,
    // while a stays with its checksum, so a further run would check it again.
    EXPECT_EQ(file_bytes(dir / "session"), head + "a\n  checksum=sha-256=" + wrong + "\n");
}

} // namespace
