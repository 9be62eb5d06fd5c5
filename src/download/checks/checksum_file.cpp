/*
 * Reads a list of digests into a map from file name to digest, and finds the entry for a path.
 * Each line is tried first as digits followed by a name; if it does not start with digits, it must
 * have the tagged form. digest_option() then checks the digest from either form. Names pass
 * through name_key() both when stored and when looked up, so the two must keep using the same key.
 * The first bad line ends the parse with a failure that gives the file's name and the line's
 * number.
 */
#include "download/checks/checksum_file.hpp"

#include "download/failure.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <utility>

namespace wsd {

namespace {

// The names sha256sum --tag and its kin write, and the algorithm each is to --checksum.
constexpr std::array<std::pair<std::string_view, const char*>, 4> tags = {{
    {"MD5", "md5"},
    {"SHA1", "sha-1"},
    {"SHA256", "sha-256"},
    {"SHA512", "sha-512"},
}};

// The algorithm that a digest of `digits` hexadecimal digits is.
const char* algorithm_of_length(std::size_t digits) {
    // Two digits stand for one byte, so 32 digits are a digest of 16 bytes. Null for any other
    // length, which gnu_line() turns into a failure.
    switch (digits) {
    case 32:
        return "md5";
    case 40:
        return "sha-1";
    case 64:
        return "sha-256";
    case 128:
        return "sha-512";
    default:
        return nullptr;
    }
}

bool all_hex(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789abcdefABCDEF") == text.npos;
}

// The key a name is found by: "./a.mp4" and "a.mp4" are one file.
std::string name_key(const std::string& name) {
    // Works on the text alone, without looking at the disk: d/../a.mp4 becomes a.mp4, and symbolic
    // links are not followed.
    return std::filesystem::path(name).lexically_normal().string();
}

// NAME of an escaped line: sha256sum writes \\, \n and \r for a backslash, line feed and CR.
std::string unescaped(std::string_view name, const std::string& where) {
    std::string plain;
    for (std::size_t at = 0; at < name.size(); ++at) {
        if (name[at] != '\\') {
            plain += name[at];
            continue;
        }
        // A backslash at the very end yields a zero character, which the test below refuses like
        // any unknown escape.
        const char next = at + 1 < name.size() ? name[++at] : '\0';
        if (next != '\\' && next != 'n' && next != 'r')
            throw failure(failure_kind::command_line,
                          where + ": the name holds a backslash that is none of the escapes "
                                  "\\\\, \\n and \\r");
        plain += next == 'n' ? '\n' : next == 'r' ? '\r' : '\\';
    }
    return plain;
}

struct digest_line {
    std::string algorithm;
    std::string hex;
    std::string name;
};

// "HEX  NAME" or "HEX *NAME"; nullopt where `line` does not start with hexadecimal digits.
std::optional<digest_line> gnu_line(std::string_view line, const std::string& where) {
    const std::size_t blank = line.find(' ');
    // A tagged line leaves here: SHA256 and MD5 hold letters that are not hexadecimal, so the
    // caller can try the other form.
    if (blank == line.npos || !all_hex(line.substr(0, blank)))
        return std::nullopt;
    // For md5 the blank is at 32, the second mark at 33 and the name from 34 on, so the line must
    // be longer than 34 characters.
    if (blank + 2 >= line.size() || (line[blank + 1] != ' ' && line[blank + 1] != '*'))
        throw failure(failure_kind::command_line,
                      where + ": the digest is followed by neither two blanks nor \" *\", and "
                              "a name");
    const char* algorithm = algorithm_of_length(blank);
    if (algorithm == nullptr)
        throw failure(failure_kind::command_line,
                      where + ": " + std::to_string(blank) +
                          " hexadecimal digits are the digest of no algorithm that wsd checks "
                          "(32 md5, 40 sha-1, 64 sha-256, 128 sha-512)");
    return digest_line{algorithm, std::string(line.substr(0, blank)),
                       std::string(line.substr(blank + 2))};
}

// "ALG (NAME) = HEX", as sha256sum --tag writes it; the name ends at the line's last ')'.
digest_line tagged_line(std::string_view line, const std::string& where) {
    const std::size_t open = line.find(" (");
    // Searching from the end lets the name itself hold brackets, as in "MD5 (a (1).mp4) = ...".
    const std::size_t close = line.rfind(')');
    const std::string_view after = close == line.npos ? "" : line.substr(close + 1);
    // The name starts at open + 2, so a close at or before that means an empty name. In "MD5 (a) =
    // ..." open is 3 and close is 6, which leaves 6 - 3 - 2 = 1 character.
    if (open == line.npos || close == line.npos || close <= open + 2 || !after.starts_with(" = ") ||
        !all_hex(after.substr(3)))
        throw failure(failure_kind::command_line,
                      where + ": not HEX  NAME, HEX *NAME or ALG (NAME) = HEX");
    const std::string_view tag = line.substr(0, open);
    const auto found = std::find_if(tags.begin(), tags.end(),
                                    [&](const auto& known) { return known.first == tag; });
    if (found == tags.end())
        throw failure(failure_kind::command_line,
                      where + ": " + std::string(tag) +
                          " is no algorithm that wsd checks (MD5, SHA1, SHA256, SHA512)");
    // The number of digits is not checked against the tag here; digest_option() does that for the
    // caller.
    return {found->second, std::string(after.substr(3)),
            std::string(line.substr(open + 2, close - open - 2))};
}

} // namespace

listed_digests parse_checksum_file(std::string_view text, const std::string& name) {
    listed_digests listed{"--checksum-file " + name};
    // Counts blank lines and comments too, so the number in a message is the line's place in the
    // file.
    for (int number = 1; !text.empty(); ++number) {
        // The last line may lack its line feed: the end of the text then stands in, here and in
        // the removal below.
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        const std::string where = name + ":" + std::to_string(number);
        // A file written on Windows ends its lines with CR LF.
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        // A line of blanks alone finds no other character, is removed whole and is then skipped as
        // empty.
        line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
        if (line.empty() || line.starts_with('#'))
            continue;
        // The mark stands before the digest, so it must be removed before either form is tried;
        // only the name is unescaped later.
        const bool escaped = line.starts_with('\\');
        if (escaped)
            line.remove_prefix(1);
        std::optional<digest_line> read = gnu_line(line, where);
        if (!read)
            read = tagged_line(line, where);
        if (escaped)
            read->name = unescaped(read->name, where);
        std::string why;
        std::optional<expected_digest> digest =
            digest_option(read->algorithm + "=" + read->hex, why);
        if (!digest)
            throw failure(failure_kind::command_line, where + ": " + why);
        digest->source = "--checksum-file " + where;
        // An earlier entry for the same name stays as it is. Repeating a name with the same digest
        // is accepted, and capitals make no difference, since digest_option() has lowered both.
        const auto [before, first] = listed.by_name.try_emplace(name_key(read->name), *digest);
        if (!first &&
            (before->second.algorithm != digest->algorithm || before->second.hex != digest->hex))
            throw failure(failure_kind::command_line,
                          where + ": " + read->name + " is listed before with another digest (" +
                              before->second.source + ")");
    }
    return listed;
}

// The pointer leads into `listed`, which must outlive its use.
const expected_digest* listed_digest(const listed_digests& listed, const std::string& path) {
    // The whole path comes first: out/a.mp4 takes an entry of that name before one for a.mp4
    // alone.
    for (const std::string& key :
         {name_key(path), std::filesystem::path(path).filename().string()}) {
        if (const auto found = listed.by_name.find(key); found != listed.by_name.end())
            return &found->second;
    }
    return nullptr;
}

} // namespace wsd
