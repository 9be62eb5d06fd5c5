// Amounts of bytes on the command line: suffixes, decimals, and what is refused.
#include "download/byte_count.hpp"

#include <gtest/gtest.h>

namespace {

TEST(byte_count, reads_suffixes_and_decimals_and_refuses_the_rest) {
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"500", 500},
        {"64k", 65536},
        {"64K", 65536},
        {"1.5M", 1572864},
        {"2G", 2147483648},
        {"0.5k", 512},
        {"", std::nullopt},
        {"k", std::nullopt},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"5T", std::nullopt},
        {"inf", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"9999999999G", std::nullopt},
        // Whole numbers are exact past a double's 53 bits, up to 2^62.
        {"9007199254740993", 9007199254740993},
        {"4611686018427387904", 4611686018427387904},
        {"4611686018427387905", std::nullopt},
        {"4294967296G", 4611686018427387904},
        {"4294967297g", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(wsd::byte_count(text), expected) << text;
}

} // namespace
