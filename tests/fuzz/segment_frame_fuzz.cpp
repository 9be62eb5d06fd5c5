// A segment frame's media bytes are the suffix after its second underscore, or the whole
// payload when it holds fewer than two; a payload of at most one byte ends the answer. Its labels
// are the two header fields that are plain decimal numbers. The finder fed the payload in pieces,
// as a frame's bytes arrive, finds the same media start and labels as on the whole payload.
#include "download/protocol/segment_protocol.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string_view>

namespace {

// A field read plainly as a label: 1 to 19 ASCII digits whose value fits.
std::optional<std::int64_t> plain_number(std::string_view field) {
    if (field.empty() || field.size() > 19 || field.find_first_not_of("0123456789") != field.npos)
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (error != std::errc() || end != field.data() + field.size())
        return std::nullopt;
    return value;
}

wsd::frame_labels plain_labels(std::string_view payload) {
    const auto first = payload.find('_');
    const auto second = first == payload.npos ? first : payload.find('_', first + 1);
    if (second == payload.npos)
        return {};
    return {plain_number(payload.substr(0, first)),
            plain_number(payload.substr(first + 1, second - first - 1))};
}

struct found {
    std::optional<std::size_t> offset;
    wsd::frame_labels labels;
};

// The finder fed `payload` in pieces of 1 to `longest` bytes drawn from `pieces`, and no further
// once it gives the media start.
found in_pieces(std::string_view payload, std::minstd_rand& pieces, std::size_t longest) {
    wsd::media_offset_finder finder;
    std::optional<std::size_t> offset;
    do {
        const std::size_t length = std::min<std::size_t>(payload.size(), 1 + pieces() % longest);
        offset = finder.look_at(payload.substr(0, length));
        payload.remove_prefix(length);
    } while (!offset && !payload.empty());
    return {offset, finder.labels()};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    if (wsd::is_end_marker(payload.size()) != (payload.size() <= 1))
        std::abort();
    const auto underscores = std::count(payload.begin(), payload.end(), '_');
    const auto offset = wsd::media_offset(payload);
    const wsd::frame_labels labels = wsd::labels_of(payload);
    if (labels != plain_labels(payload))
        std::abort();
    // The pieces' lengths follow from the payload, so that each input replays alike.
    std::minstd_rand pieces(
        static_cast<std::uint_fast32_t>(std::hash<std::string_view>{}(payload)));
    for (const std::size_t longest : {1, 2, 7, 300}) {
        const found piecewise = in_pieces(payload, pieces, longest);
        if (piecewise.offset != offset || piecewise.labels != labels)
            std::abort();
    }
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
