// Amounts of bytes as the command line writes them: 500, 64k, 1.5M, 2G.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace wsd {

// A whole or decimal number, then k, M or G for 1024, 1024² or 1024³ (either case); nothing when
// `text` is none of these, or names more than 2^62 bytes or less than one.
std::optional<std::int64_t> byte_count(const std::string& text);

} // namespace wsd
