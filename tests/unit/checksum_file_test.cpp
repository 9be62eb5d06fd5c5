// The lines of a --checksum-file: the forms of sha256sum and its kin read or refused with their
// number, and which line a target takes.
#include "download/checks/checksum_file.hpp"
#include "download/failure.hpp"
#include "support/case_names.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using wsd_test::PrintTo;

// Each sample digest repeats one hexadecimal digit, a different one per algorithm, so a digest
// filed under the wrong name shows in the comparison. The lengths are what tells the algorithms
// apart on lines without a tag: 32, 40, 64 and 128 digits. These strings stay above the case
// table, which is built from them when the program starts.
const std::string md5 = std::string(32, 'a');
const std::string sha1 = std::string(40, 'b');
const std::string sha256 = std::string(64, 'c');
const std::string sha512 = std::string(128, 'd');

// Each name read, with its algorithm and digest.
using digests = std::map<std::string, std::pair<std::string, std::string>>;

// A case fills either `read` or `refused`. With both empty, as in no_lines, the text must be
// accepted and yield no digests.
struct parse_case {
    std::string name;
    std::string text;
    // Keyed by the name after unescaping and path normalisation, not as the line spells it:
    // "./d//a.mp4" is expected as "d/a.mp4".
    digests read = {};
    // For a refusal, its diagnostic.
    std::string refused = "";
};

class checksum_file_lines : public testing::TestWithParam<parse_case> {};

TEST_P(checksum_file_lines, are_read_or_refused_with_their_number) {
    const parse_case& c = GetParam();
    try {
        const wsd::listed_digests listed = wsd::parse_checksum_file(c.text, "SUMS");
        // Fails a case that expected a refusal. Without it, a bad text accepted with no digests
        // would match the empty `read` of that case and pass.
        EXPECT_EQ(c.refused, "") << "accepted";
        digests read;
        // Reduced to plain strings, so that the comparison covers the name, algorithm and digits
        // and nothing else the parser keeps.
        for (const auto& [name, digest] : listed.by_name)
            read[name] = {digest.algorithm, digest.hex};
        EXPECT_EQ(read, c.read);
        // The second argument of the parser comes back here behind the option's name, and in
        // diagnostics before the line number, as in "SUMS:2:".
        EXPECT_EQ(listed.given, "--checksum-file SUMS");
    } catch (const wsd::failure& refusal) {
        EXPECT_EQ(refusal.kind(), wsd::failure_kind::command_line);
        // Also catches a good text that was refused: its `refused` is empty and so differs from
        // the message.
        EXPECT_EQ(refusal.what(), c.refused);
    }
}

const parse_case parse_cases[] = {
    {"text_mode", sha256 + "  a.mp4\n", {{"a.mp4", {"sha-256", sha256}}}},
    {"binary_mode", sha256 + " *a.mp4\n", {{"a.mp4", {"sha-256", sha256}}}},
    {"each_length_its_algorithm",
     md5 + "  m\n" + sha1 + "  s1\n" + sha512 + "  s5\n",
     {{"m", {"md5", md5}}, {"s1", {"sha-1", sha1}}, {"s5", {"sha-512", sha512}}}},
    {"tagged",
     "MD5 (m) = " + md5 + "\nSHA1 (s1) = " + sha1 + "\nSHA256 (s2) = " + sha256 +
         "\nSHA512 (s5) = " + sha512 + "\n",
     {{"m", {"md5", md5}},
      {"s1", {"sha-1", sha1}},
      {"s2", {"sha-256", sha256}},
      {"s5", {"sha-512", sha512}}}},
    {"capitals_read_in_lowercase",
     std::string(64, 'C') + "  a\nSHA1 (b) = " + std::string(40, 'B'),
     {{"a", {"sha-256", sha256}}, {"b", {"sha-1", sha1}}}},
    {"names_with_blanks_and_parentheses",
     sha256 + "   a b \nSHA256 (x (1).mp4) = " + sha256 + "\n",
     {{" a b ", {"sha-256", sha256}}, {"x (1).mp4", {"sha-256", sha256}}}},
    {"escaped_names",
     "\\" + sha256 + "  a\\\\b\\nc\\r\n\\SHA1 (d\\\\e) = " + sha1 + "\n",
     {{"a\\b\nc\r", {"sha-256", sha256}}, {"d\\e", {"sha-1", sha1}}}},
    {"backslash_unescaped_without_the_mark",
     sha256 + "  a\\nb\n",
     {{"a\\nb", {"sha-256", sha256}}}},
    {"paths_made_lexically_normal", sha256 + "  ./d//a.mp4\n", {{"d/a.mp4", {"sha-256", sha256}}}},
    {"comments_blank_lines_crlf_indent",
     "# made by sha256sum\r\n\r\n \t\n  " + sha256 + "  a\r\n#" + md5 + "  b\n",
     {{"a", {"sha-256", sha256}}}},
    {"the_same_line_twice", sha256 + "  a\n" + sha256 + " *./a\n", {{"a", {"sha-256", sha256}}}},
    {"no_lines", "", {}},
    {"a_length_of_no_algorithm",
     md5 + "  a\n" + std::string(56, 'e') + "  b\n",
     {},
     "SUMS:2: 56 hexadecimal digits are the digest of no algorithm that wsd checks (32 md5, 40 "
     "sha-1, 64 sha-256, 128 sha-512)"},
    {"sha384_tagged",
     "SHA384 (a) = " + std::string(96, 'e'),
     {},
     "SUMS:1: SHA384 is no algorithm that wsd checks (MD5, SHA1, SHA256, SHA512)"},
    {"one_blank",
     sha256 + " a\n",
     {},
     "SUMS:1: the digest is followed by neither two blanks nor "
     "\" *\", and a name"},
    {"no_name",
     sha256 + "  \n",
     {},
     "SUMS:1: the digest is followed by neither two blanks nor "
     "\" *\", and a name"},
    {"no_digest_line", "a.mp4\n", {}, "SUMS:1: not HEX  NAME, HEX *NAME or ALG (NAME) = HEX"},
    {"tagged_without_equals",
     "SHA256 (a) " + sha256,
     {},
     "SUMS:1: not HEX  NAME, HEX *NAME or ALG (NAME) = HEX"},
    {"tagged_of_the_wrong_length",
     "SHA256 (a) = " + md5,
     {},
     "SUMS:1: sha-256 takes 64 hexadecimal digits"},
    {"an_unknown_escape",
     "\\" + sha256 + "  a\\tb\n",
     {},
     "SUMS:1: the name holds a backslash that is none of the escapes \\\\, \\n and \\r"},
    {"a_name_listed_with_another_digest",
     sha256 + "  a\n# b\nMD5 (./a) = " + md5 + "\n",
     {},
     "SUMS:3: ./a is listed before with another digest (--checksum-file SUMS:1)"},
};

INSTANTIATE_TEST_SUITE_P(, checksum_file_lines, testing::ValuesIn(parse_cases),
                         wsd_test::case_name());

// `listed_as` is a key of the parsed map, so it is written in normalised form even where `target`
// is not.
struct match_case {
    std::string name;
    std::string target;
    // The line's name the target takes; empty: none.
    std::string listed_as;
};

class checksum_file_match : public testing::TestWithParam<match_case> {};

TEST_P(checksum_file_match, takes_the_path_then_the_file_name) {
    // Two lines end in a.mp4, so a lookup by file name alone could not tell "d/a.mp4" from
    // "a.mp4".
    const std::string text = "SHA256 (a.mp4) = " + sha256 +
                             "\nSHA256 (d/a.mp4) = " + std::string(64, '1') +
                             "\nSHA256 (e/b.mp4) = " + std::string(64, '2') +
                             "\nSHA256 (/abs/c.mp4) = " + std::string(64, '3') + "\n";
    const wsd::listed_digests listed = wsd::parse_checksum_file(text, "SUMS");
    // The result points into `listed`, which has to outlive it.
    const wsd::expected_digest* found = wsd::listed_digest(listed, GetParam().target);
    if (GetParam().listed_as.empty()) {
        EXPECT_EQ(found, nullptr);
        // Leaves before the lookup below, where at() would throw for an empty name.
        return;
    }
    ASSERT_NE(found, nullptr);
    // Compares addresses, not digests: the very entry of the map must be returned, not an equal
    // copy.
    EXPECT_EQ(found, &listed.by_name.at(GetParam().listed_as));
}

// "x/y/a.mp4" is listed under no such path and falls back to the bare name "a.mp4". "f/b.mp4" gets
// nothing, because b.mp4 is listed only as "e/b.mp4", and a line with a folder does not serve
// another folder.
INSTANTIATE_TEST_SUITE_P(, checksum_file_match,
                         testing::Values(match_case{"its_path", "a.mp4", "a.mp4"},
                                         match_case{"its_path_in_a_folder", "d/a.mp4", "d/a.mp4"},
                                         match_case{"its_path_not_normal", "./d//a.mp4", "d/a.mp4"},
                                         match_case{"its_file_name", "x/y/a.mp4", "a.mp4"},
                                         match_case{"an_absolute_path", "/abs/c.mp4", "/abs/c.mp4"},
                                         match_case{"another_folder_of_a_path_listed", "f/b.mp4",
                                                    ""},
                                         match_case{"unlisted", "z.mp4", ""}),
                         wsd_test::case_name());

} // namespace
