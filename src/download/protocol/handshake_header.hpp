// Header lines that the command line adds to the opening handshake, checked before connecting so
// that no line can break the request apart or replace the handshake's own fields.
#pragma once

#include "download/connection_settings.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wsd {

// "Name: value" as -H gives it: a name that is an HTTP token and none of the handshake's own
// fields, and a value without control characters (tabs aside), space around it dropped. Throws
// failure (command_line) naming `option`, the line and the reason; of a `secret` line only its
// name.
std::pair<std::string, std::string> header_from_option(std::string_view option,
                                                       std::string_view line, bool secret = false);

// A value given alone, as -A gives the User-Agent; checked as above.
std::string header_value_from_option(std::string_view option, std::string_view value);

// Whether `text` is an HTTP token (RFC 9110), as a header name or a subprotocol's name is.
bool is_token(std::string_view text);

// Adds the line to the set; a User-Agent replaces the one there, so that the last one given wins.
void add_header(extra_header& headers, std::pair<std::string, std::string> line);

// The lines of a file of header lines (-H @FILE), each a secret option of its own named `given`
// and its line number ("-H @FILE:3"): blank lines and lines starting with '#' are skipped, a CR
// before the line feed is dropped.
std::vector<header_option> header_file_lines(const std::string& given, std::string_view text);

// `headers` with `cookies` (a Cookie line's value) added: to the first Cookie line, so that the
// server sees one, or as a line of their own. Nothing is added for none.
extra_header with_cookies(extra_header headers, const std::string& cookies);

// `headers` with the -H lines and -A values added in the order given, so that the last
// User-Agent wins; throws failure (command_line) at the first that is refused.
extra_header with_header_options(extra_header headers, const std::vector<header_option>& given);

} // namespace wsd
