// A segment frame's media bytes are the suffix after its second underscore, or the whole
// payload when it holds fewer than two; a payload of at most one byte ends the answer.
#include "download/segment_protocol.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    if (wsd::is_end_marker(payload.size()) != (payload.size() <= 1))
        std::abort();
    const auto underscores = std::count(payload.begin(), payload.end(), '_');
    const auto offset = wsd::media_offset(payload);
    if (!offset) {
        if (underscores >= 2)
            std::abort();
        return 0;
    }
    // The media is a suffix of the payload, right after the second underscore.
    if (*offset < 2 || *offset > payload.size() || payload[*offset - 1] != '_' ||
        std::count(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(*offset), '_') !=
            2)
        std::abort();
    return 0;
}
