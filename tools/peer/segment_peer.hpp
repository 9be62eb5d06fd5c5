// The server's half of the segment protocol, written once for every peer of wsd: the example
// server and the tests' scripted servers. It lives apart from wsd's own code so that the tests
// check the client against an independent reading of the protocol.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace wsd_peer {

// The reply to the opening message, "<first>_<total_size>_<segment_size>", with each field
// written as given. A client reads the second and third fields; the first is the server's own.
std::string size_reply_of_fields(std::string_view first, std::string_view total_size,
                                 std::string_view segment_size);

// The size reply in plain decimal: "0_<total_size>_<segment_size>".
template <std::integral total, std::integral segment>
std::string size_reply(total total_size, segment segment_size) {
    return size_reply_of_fields("0", std::to_string(total_size), std::to_string(segment_size));
}

// What comes before the media in a segment frame's payload: two fields, each ended by an
// underscore. A client skips them; a server usually writes the media's offset and length.
std::string segment_header(std::string_view first, std::string_view second);

// The payload of the frame that ends an answer: a client takes any payload of at most one byte
// for it.
inline constexpr std::string_view end_marker = "";

// The offset a client asks for, a decimal number, white space around it allowed. Throws
// std::invalid_argument for anything else.
std::uint64_t parse_offset_request(std::string_view text);

} // namespace wsd_peer
