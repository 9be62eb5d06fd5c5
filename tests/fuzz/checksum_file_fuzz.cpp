// Any bytes as a --checksum-file are either refused at a line, naming the file, or read into
// digests --checksum takes: one of its algorithms, lowercase, of that algorithm's length. Written
// back escaped, as sha256sum writes them and as its --tag does, they read the same.
#include "download/checks/checksum_file.hpp"
#include "download/failure.hpp"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

namespace {

// Keyed by the algorithm name a parsed digest carries; the pair holds its count of hex digits,
// four bits each, so 256 bits give 64, and the name written in tagged lines.
const std::map<std::string, std::pair<std::size_t, std::string>> algorithms = {
    {"md5", {32, "MD5"}},
    {"sha-1", {40, "SHA1"}},
    {"sha-256", {64, "SHA256"}},
    {"sha-512", {128, "SHA512"}}};

// Turns a backslash, newline or carriage return into two characters, so that a name holding one
// still fits on a single line.
std::string escaped(const std::string& name) {
    std::string text;
    for (const char c : name)
        text += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : std::string(1, c);
    return text;
}

// With equal sizes, finding each name of a in b is enough. The source is left out, because it
// holds the name of the list, which differs between the two readings.
bool same_digests(const wsd::listed_digests& a, const wsd::listed_digests& b) {
    if (a.by_name.size() != b.by_name.size())
        return false;
    for (const auto& [name, digest] : a.by_name) {
        const auto other = b.by_name.find(name);
        if (other == b.by_name.end() || other->second.algorithm != digest.algorithm ||
            other->second.hex != digest.hex)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    wsd::listed_digests listed;
    try {
        listed = wsd::parse_checksum_file(text, "SUMS");
    } catch (const wsd::failure& refusal) {
        if (refusal.kind() != wsd::failure_kind::command_line ||
            !std::string_view(refusal.what()).starts_with("SUMS:"))
            std::abort();
        return 0;
    }
    std::string plain;
    std::string tagged;
    for (const auto& [name, digest] : listed.by_name) {
        const auto algorithm = algorithms.find(digest.algorithm);
        // The lookup result is tested first, as the next test dereferences it. The last one
        // compares addresses: looking a name up must give the very entry in the map, not an equal
        // copy.
        if (algorithm == algorithms.end() || digest.hex.size() != algorithm->second.first ||
            digest.hex.find_first_not_of("0123456789abcdef") != std::string::npos ||
            !digest.source.starts_with("--checksum-file SUMS:") ||
            wsd::listed_digest(listed, name) != &digest)
            std::abort();
        plain += "\\" + digest.hex + "  " + escaped(name) + "\n";
        tagged +=
            "\\" + algorithm->second.second + " (" + escaped(name) + ") = " + digest.hex + "\n";
    }
    // These readings stand outside the try, so a refusal of the written text escapes and ends the
    // run too.
    if (!same_digests(wsd::parse_checksum_file(plain, "again"), listed) ||
        !same_digests(wsd::parse_checksum_file(tagged, "again"), listed))
        std::abort();
    return 0;
}
