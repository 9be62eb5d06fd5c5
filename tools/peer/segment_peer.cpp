/*
 * Builds the underscore-separated texts a server sends and reads the decimal offset a client asks
 * for, keeping no state between calls.
 */
#include "peer/segment_peer.hpp"

#include <charconv>
#include <stdexcept>

namespace wsd_peer {

std::string size_reply_of_fields(std::string_view first, std::string_view total_size,
                                 std::string_view segment_size) {
    std::string reply(first);
    reply.append("_").append(total_size).append("_").append(segment_size);
    return reply;
}

std::string segment_header(std::string_view first, std::string_view second) {
    std::string header(first);
    header.append("_").append(second).append("_");
    return header;
}

std::uint64_t parse_offset_request(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    // Text of white space alone is left as it is and refused below, since from_chars skips no
    // leading space.
    if (first != std::string_view::npos) {
        text = text.substr(first, last - first + 1);
    }
    std::uint64_t offset = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), offset);
    // The number must fill the whole text: from_chars alone would take 12 from "12x". A value
    // beyond 64 bits sets `error`.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        throw std::invalid_argument("offset request is not a decimal number: \"" +
                                    std::string(text) + "\"");
    }
    return offset;
}

} // namespace wsd_peer
