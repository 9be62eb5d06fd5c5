// What the bytes of a download are checked against, as the command line gives it: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace wsd {

// A digest the bytes must have: the algorithm's name as given (sha-256, sha-512, sha-1, md5) and
// the digest in lowercase hexadecimal.
struct expected_digest {
    std::string algorithm;
    std::string hex;
    // Where it was given, as a mismatch names it: "--checksum", "checksum= of list:3".
    std::string source = "--checksum";
};

// The digests of --checksum-file by the names its lines give, lexically normal; `given` names the
// file as notes do.
struct listed_digests {
    std::string given;
    std::map<std::string, expected_digest> by_name = {};
};

// --checksum's value, ALGORITHM=HEX (sha-256, sha256 or SHA-256 alike, the algorithm shown as
// sha-256); nothing when it is none, with the reason in `why`.
std::optional<expected_digest> digest_option(const std::string& text, std::string& why);

struct download_checks {
    std::optional<expected_digest> checksum = {};
    // More bytes than this, announced or sent, end the run.
    std::optional<std::int64_t> max_filesize = {};
    // --checksum-file, whose digest an item takes where it has none of its own.
    std::shared_ptr<const listed_digests> checksum_file = {};

    bool any() const { return checksum || max_filesize; }
};

} // namespace wsd
