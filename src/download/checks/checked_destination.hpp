// The checks made on the bytes as they arrive: a largest size (--max-filesize) and a known digest
// (--checksum). They wrap the destination the bytes go to, whatever it is.
#pragma once

#include "download/targets/destination.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace wsd {

// A digest the bytes must have: the algorithm's name as given (sha-256, sha-512, sha-1, md5) and
// the digest in lowercase hexadecimal.
struct expected_digest {
    std::string algorithm;
    std::string hex;
};

// --checksum's value, ALGORITHM=HEX; nothing when it is none, with the reason in `why`.
std::optional<expected_digest> digest_option(const std::string& text, std::string& why);

struct download_checks {
    std::optional<expected_digest> checksum = {};
    // More bytes than this, announced or sent, end the run.
    std::optional<std::int64_t> max_filesize = {};

    bool any() const { return checksum || max_filesize; }
};

// `inner` with the checks made on the bytes that stay. `kept_file` holds the bytes that a
// continued download starts with (the -c partial file); `streamed` says that the bytes are written
// out as they come, so that the digest can only be compared once they are. Throws failure
// (too_large, checksum) where a check fails.
// The file an earlier -c run saved whole checked against `expected`; throws failure (checksum).
void check_saved_file(const std::string& path, const expected_digest& expected);

std::unique_ptr<destination> checked_destination(std::unique_ptr<destination> inner,
                                                 const download_checks& checks,
                                                 std::string kept_file, bool streamed);

} // namespace wsd
