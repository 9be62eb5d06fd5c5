// The size reply parses exactly when it is valid UTF-8 with fields 1 and 2 integers of the
// accepted form that fit in 64 bits; checked here against strtoll as an independent reading.
#include "download/failure.hpp"
#include "download/protocol/segment_protocol.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

bool is_space(char c) {
    // strchr also matches the terminating NUL of its set, so a NUL byte has to be ruled out
    // separately.
    return std::strchr(" \t\n\v\f\r", c) != nullptr && c != '\0';
}

std::optional<std::int64_t> expected_field(std::string field) {
    // strtoll skips blanks before a number but stops at those after it, which would fail the end
    // comparison below; " 42 " becomes " 42" here.
    while (!field.empty() && is_space(field.back()))
        field.pop_back();
    std::size_t first = 0;
    while (first < field.size() && is_space(field[first]))
        ++first;
    // strtoll takes what the field must be, but stops quietly at anything else, a NUL included.
    if (first == field.size() || field.find('\0') != std::string::npos)
        return std::nullopt;
    const char sign = field[first];
    const std::size_t digits = first + (sign == '+' || sign == '-' ? 1 : 0);
    // A digit must follow the sign at once, so "-" and "+ 5" give nothing. The size is compared
    // before the index is used.
    if (digits == field.size() || field[digits] < '0' || field[digits] > '9')
        return std::nullopt;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not reset it on success, so an old ERANGE would
    // refuse a good number.
    errno = 0;
    const long long value = std::strtoll(field.c_str(), &end, 10);
    // "12x" stops at the x, short of the end; 9223372036854775808 is one too large and gives
    // ERANGE.
    if (errno == ERANGE || end != field.c_str() + field.size())
        return std::nullopt;
    return value;
}

// Counts from 0: in "a_10_4_b" index 1 gives "10" and index 2 gives "4". With fewer underscores
// than the index there is no field, while "a_" has an empty field 1.
std::optional<std::string> field(std::string_view text, int index) {
    for (int i = 0; i < index; ++i) {
        const auto underscore = text.find('_');
        if (underscore == text.npos)
            return std::nullopt;
        text.remove_prefix(underscore + 1);
    }
    return std::string(text.substr(0, text.find('_')));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    std::string text;
    try {
        text = wsd::decode_size_reply(payload);
    } catch (const wsd::failure&) {
        return 0;
    }
    if (text != payload)
        std::abort();
    const auto total = field(text, 1);
    const auto segment = field(text, 2);
    const auto expected_total = total ? expected_field(*total) : std::nullopt;
    const auto expected_segment = segment ? expected_field(*segment) : std::nullopt;
    try {
        const auto sizes = wsd::parse_size_reply(text);
        if (!expected_total || !expected_segment || sizes.total_size != *expected_total ||
            sizes.segment_size != *expected_segment)
            std::abort();
    } catch (const wsd::failure& failure) {
        // Together with the test above, this checks both directions: success needs both fields
        // readable, refusal needs at least one that is not.
        if (failure.kind() != wsd::failure_kind::protocol || (expected_total && expected_segment))
            std::abort();
    }
    return 0;
}
