#include "download/protocol/handshake_header.hpp"

#include "download/console/console_text.hpp"
#include "download/failure.hpp"
#include "download/protocol/text_parts.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace wsd {

namespace {

bool same_name(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

// RFC 9110 tchar.
bool is_token_character(unsigned char c) {
    return std::isalnum(c) != 0 ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Names the library or the program sets, with why they cannot be given.
struct reserved_name {
    std::string_view name;
    std::string_view reason;
};
constexpr std::string_view handshake_sets = "the WebSocket handshake sets it";
constexpr std::array<reserved_name, 11> reserved_names = {{
    {"Host", "it is taken from the URI"},
    {"Origin", "-g, --origin gives it"},
    {"Upgrade", handshake_sets},
    {"Connection", handshake_sets},
    {"Sec-WebSocket-Key", handshake_sets},
    {"Sec-WebSocket-Version", handshake_sets},
    {"Sec-WebSocket-Extensions", handshake_sets},
    {"Sec-WebSocket-Protocol", "--subprotocol gives it"},
    {"Sec-WebSocket-Accept", "it belongs to the server's answer"},
    {"Content-Length", "the handshake request has no body"},
    {"Transfer-Encoding", "the handshake request has no body"},
}};

failure rejected(std::string_view option, std::string_view given, std::string_view reason) {
    return failure(failure_kind::command_line, std::string(option) + " \"" + printable_line(given) +
                                                   "\": " + std::string(reason));
}

// A line of a file as a refusal shows it: its name, where it has one that is a name, and the
// rest redacted.
std::string secret_shown(std::string_view line) {
    const std::string_view name = line.substr(0, line.find(':'));
    const bool named = name.size() < line.size() && !name.empty() &&
                       std::all_of(name.begin(), name.end(), is_token_character);
    return (named ? std::string(name) + ": " : "") + "[redacted]";
}

std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// CR, LF and NUL would end the line or the string early; no other control character belongs in
// a field value either.
std::string checked_value(std::string_view option, std::string_view given, std::string_view value) {
    const bool control = std::any_of(value.begin(), value.end(), [](unsigned char c) {
        return (c < 0x20 && c != '\t') || c == 0x7f;
    });
    if (control)
        throw rejected(option, given,
                       "the value holds a control character (CR, LF or NUL among them)");
    return std::string(trimmed(value));
}

} // namespace

std::pair<std::string, std::string> header_from_option(std::string_view option,
                                                       std::string_view line, bool secret) {
    const std::string shown = secret ? secret_shown(line) : std::string(line);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
        throw rejected(option, shown, "expected \"Name: value\"");
    const std::string_view name = line.substr(0, colon);
    if (name.empty())
        throw rejected(option, shown, "the header has no name");
    if (!is_token(name))
        throw rejected(option, shown,
                       "a header name holds only letters, digits and !#$%&'*+-.^_`|~");
    for (const reserved_name& reserved : reserved_names) {
        if (same_name(name, reserved.name))
            throw rejected(option, shown,
                           std::string(reserved.name) +
                               " cannot be set: " + std::string(reserved.reason));
    }
    return {std::string(name), checked_value(option, shown, line.substr(colon + 1))};
}

bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_token_character);
}

std::string header_value_from_option(std::string_view option, std::string_view value) {
    return checked_value(option, value, value);
}

void add_header(extra_header& headers, std::pair<std::string, std::string> line) {
    const auto user_agent = std::find_if(headers.begin(), headers.end(), [](const auto& header) {
        return same_name(header.first, "User-Agent");
    });
    if (same_name(line.first, "User-Agent") && user_agent != headers.end())
        user_agent->second = std::move(line.second);
    else
        headers.push_back(std::move(line));
}

extra_header with_header_options(extra_header headers, const std::vector<header_option>& given) {
    for (const header_option& option : given) {
        if (option.option == "-A")
            add_header(headers,
                       {"User-Agent", header_value_from_option(option.option, option.text)});
        else
            add_header(headers, header_from_option(option.option, option.text, option.secret));
    }
    return headers;
}

std::vector<header_option> header_file_lines(const std::string& given, std::string_view text) {
    std::vector<header_option> lines;
    for (int number = 1; !text.empty(); ++number) {
        const std::string_view line = take_line(text);
        if (trimmed(line).empty() || line.starts_with('#'))
            continue;
        lines.push_back({given + ":" + std::to_string(number), std::string(line), true});
    }
    return lines;
}

extra_header with_cookies(extra_header headers, const std::string& cookies) {
    if (cookies.empty())
        return headers;
    const auto given = std::find_if(headers.begin(), headers.end(), [](const auto& header) {
        return same_name(header.first, "Cookie");
    });
    if (given == headers.end())
        headers.emplace_back("Cookie", cookies);
    else
        given->second += (given->second.empty() ? "" : "; ") + cookies;
    return headers;
}

} // namespace wsd
