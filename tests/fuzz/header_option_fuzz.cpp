// Header lines of the command line go into the opening handshake as given: any -H line or -A
// value is either refused as a mistake on the command line, or taken as a line that holds no byte
// that would end it early, reads back the same, and arrives on the wire as exactly that one field.
#include "download/failure.hpp"
#include "download/protocol/handshake_header.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace {

namespace http = boost::beast::http;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// No byte that ends a line or a C string, no other control but a tab inside, nothing blank at
// either end.
bool is_field_value(std::string_view value) {
    const bool control = std::any_of(value.begin(), value.end(), [](unsigned char c) {
        return (c < 0x20 && c != '\t') || c == 0x7f;
    });
    return !control && (value.empty() || (!is_blank(value.front()) && !is_blank(value.back())));
}

// The line as the handshake sends it, read back by an HTTP parser.
void check_on_the_wire(const std::string& name, const std::string& value) {
    http::request<http::empty_body> request{http::verb::get, "/", 11};
    request.insert(name, value);
    std::ostringstream wire;
    wire << request;
    http::request_parser<http::empty_body> parser;
    boost::beast::error_code error;
    const std::string sent = wire.str();
    parser.put(boost::asio::buffer(sent), error);
    if (error || !parser.is_header_done())
        std::abort();
    const auto& fields = parser.get().base();
    if (std::distance(fields.begin(), fields.end()) != 1 ||
        !boost::beast::iequals(fields.begin()->name_string(), name) ||
        fields.begin()->value() != value)
        std::abort();
}

void check_refusal(const wsd::failure& refusal, std::string_view option) {
    if (refusal.kind() != wsd::failure_kind::command_line ||
        !std::string_view(refusal.what()).starts_with(std::string(option) + " \""))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    try {
        const auto [name, value] = wsd::header_from_option("-H", line);
        if (name.empty() || name != line.substr(0, line.find(':')) || !is_field_value(value) ||
            wsd::header_from_option("-H", name + ": " + value) != std::pair(name, value))
            std::abort();
        check_on_the_wire(name, value);
    } catch (const wsd::failure& refusal) {
        check_refusal(refusal, "-H");
    }
    try {
        const std::string agent = wsd::header_value_from_option("-A", line);
        if (!is_field_value(agent) || wsd::header_value_from_option("-A", agent) != agent)
            std::abort();
        check_on_the_wire("User-Agent", agent);
        // The last User-Agent given wins, whichever option gave it.
        const wsd::extra_header headers = wsd::with_header_options(
            {}, {{"-H", "User-Agent: first"}, {"-A", line}, {"-H", "X-After: 1"}});
        if (headers != wsd::extra_header{{"User-Agent", agent}, {"X-After", "1"}})
            std::abort();
    } catch (const wsd::failure& refusal) {
        check_refusal(refusal, "-A");
    }
    return 0;
}
