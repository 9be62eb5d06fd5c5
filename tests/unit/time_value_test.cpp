// Times on the command line and as the program shows them.
#include "download/time_value.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(seconds_in, reads_plain_seconds_and_units_and_refuses_the_rest) {
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"30", 30},
        {"2.5", 2.5},
        {"500ms", 0.5},
        {"10s", 10},
        {"2m", 120},
        {"1h", 3600},
        {"1.", 1},
        {"0", 0},
        {"", std::nullopt},
        {"s", std::nullopt},
        {".5", std::nullopt},
        {"-1", std::nullopt},
        {"1e3", std::nullopt},
        {"inf", std::nullopt},
        {"1.2.3", std::nullopt},
        {"5d", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(wsd::seconds_in(text), expected) << text;
}

TEST(seconds_text, says_seconds_to_the_millisecond_however_long) {
    EXPECT_EQ(wsd::seconds_text(60), "60");
    EXPECT_EQ(wsd::seconds_text(0.5), "0.5");
    EXPECT_EQ(wsd::seconds_text(0.0004), "0");
    EXPECT_EQ(wsd::seconds_text(31536000), "31536000");
    // Far past any bound, still every digit: the text reads back as the same time.
    const std::string longest = wsd::seconds_text(1e300);
    EXPECT_EQ(longest.size(), 301u) << longest;
    EXPECT_EQ(wsd::seconds_in(longest), 1e300);
}

} // namespace
