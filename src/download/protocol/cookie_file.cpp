/*
 * Reads cookies from a text of tab-separated lines, picks those that belong to a request, and
 * writes them as the value of one Cookie line. parse_cookie_file is strict: the first bad line
 * throws failure with its number, and no cookies are returned. It brings domains to lowercase
 * without a leading dot and refuses bytes that would break the line; matching_cookies and
 * cookie_line rely on both and do not check again.
 */
#include "download/protocol/cookie_file.hpp"

#include "download/failure.hpp"
#include "download/protocol/text_parts.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

namespace wsd {

namespace {

// Begins with '#' like a comment, so it has to be looked for before comments are skipped.
constexpr std::string_view http_only_prefix = "#HttpOnly_";

std::string lowercase(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// A byte that would end the Cookie line or split it into other cookies.
bool breaks_the_line(std::string_view text, std::string_view also) {
    // Taken as unsigned, so that bytes from 0x80 up are not negative and do not count as control
    // characters.
    return std::any_of(text.begin(), text.end(), [&](unsigned char c) {
        return c < 0x20 || c == 0x7f || also.find(static_cast<char>(c)) != std::string_view::npos;
    });
}

// RFC 6265 path-match: the same path, or one below it.
bool path_matches(std::string_view cookie_path, std::string_view path) {
    if (!path.starts_with(cookie_path))
        return false;
    // "/foo" matches "/foo" and "/foo/x" but not "/foobar". The index is in range, since by then
    // `path` is known to be the longer one.
    return path.size() == cookie_path.size() || cookie_path.ends_with('/') ||
           path[cookie_path.size()] == '/';
}

bool is_address(std::string_view host) {
    return host.find(':') != std::string_view::npos ||
           host.find_first_not_of("0123456789.") == std::string_view::npos;
}

bool domain_matches(const cookie& c, const std::string& host) {
    if (host == c.domain)
        return true;
    // The size check comes first and keeps the index from wrapping. For the domain "example.com",
    // "a.example.com" has a '.' at 13 - 11 - 1 = 1 and matches; "badexample.com" has a 'd' at 2
    // and does not.
    return c.subdomains && !is_address(host) && host.size() > c.domain.size() &&
           host.ends_with(c.domain) && host[host.size() - c.domain.size() - 1] == '.';
}

} // namespace

std::vector<cookie> parse_cookie_file(std::string_view text, const std::string& name) {
    std::vector<cookie> cookies;
    // Blank lines and comments are counted too, so the number in a message is the one an editor
    // shows.
    for (int number = 1; !text.empty(); ++number) {
        std::string_view line = take_line(text);
        if (line.starts_with(http_only_prefix))
            line.remove_prefix(http_only_prefix.size());
        else if (line.find_first_not_of(" \t") == std::string_view::npos || line.starts_with('#'))
            continue;
        const auto refused = [&](const std::string& reason) {
            return failure(failure_kind::command_line,
                           name + ":" + std::to_string(number) + ": " + reason);
        };
        const std::vector<std::string_view> fields = split_at(line, '\t');
        if (fields.size() != 7)
            throw refused("a cookie's line has 7 fields separated by tabs (domain, subdomains, "
                          "path, secure, expiry, name, value), not " +
                          std::to_string(fields.size()));
        // Accepts either case, and quotes at most 16 bytes of a wrong field.
        const auto flag = [&](std::string_view field, const char* what) {
            const std::string given = lowercase(field);
            if (given != "true" && given != "false")
                throw refused(std::string("the ") + what + " field is TRUE or FALSE, not \"" +
                              std::string(field.substr(0, 16)) + "\"");
            return given == "true";
        };
        cookie c{.domain = lowercase(fields[0]),
                 .subdomains = flag(fields[1], "subdomains"),
                 .path = std::string(fields[2]),
                 .secure = flag(fields[3], "secure"),
                 .expires = 0,
                 .name = std::string(fields[5]),
                 .value = std::string(fields[6])};
        // A leading dot means subdomains as well, whatever the flag says. It is removed because
        // domain_matches looks for the dot itself.
        if (c.domain.starts_with('.')) {
            c.domain.erase(0, 1);
            c.subdomains = true;
        }
        // Letters, digits, '-', '.' and '_', as host names have them; ':' in IPv6 addresses.
        if (c.domain.empty() || c.domain.starts_with('.') ||
            c.domain.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-._:") !=
                std::string::npos)
            throw refused("the domain \"" + std::string(fields[0]) + "\" is no host name");
        const std::string_view expiry = fields[4];
        if (expiry.empty() || expiry.find_first_not_of("0123456789") != std::string_view::npos)
            throw refused("the expiry is a number of seconds since 1970, not \"" +
                          std::string(expiry.substr(0, 24)) + "\"");
        // Past the year 292 billion: never.
        if (std::from_chars(expiry.data(), expiry.data() + expiry.size(), c.expires).ec !=
            std::errc())
            c.expires = std::numeric_limits<std::int64_t>::max();
        // The name and value are not quoted in these messages, as a value may be a secret.
        if (c.name.empty())
            throw refused("the cookie has no name");
        if (breaks_the_line(c.name, ";= ") || breaks_the_line(c.value, ";"))
            throw refused("the name or value holds a control character, a ';' or a blank or '=' "
                          "in the name, which one Cookie line cannot carry");
        // "/" matches every path that starts with a slash.
        if (c.path.empty())
            c.path.push_back('/');
        cookies.push_back(std::move(c));
    }
    return cookies;
}

// `path` must be the path alone, as it is compared byte by byte. An expiry of 0 never runs out;
// any other must lie after `now`, so a cookie expiring at this very second is left out.
std::vector<cookie> matching_cookies(const std::vector<cookie>& cookies, std::string_view host,
                                     std::string_view path, bool secure, std::int64_t now) {
    const std::string lower_host = lowercase(host);
    std::vector<cookie> matching;
    for (const cookie& c : cookies)
        if (domain_matches(c, lower_host) && path_matches(c.path, path) && (secure || !c.secure) &&
            (c.expires == 0 || c.expires > now))
            matching.push_back(c);
    // Cookies with longer paths go first, as RFC 6265 advises; the stable sort keeps those of
    // equal length in file order. Cookies of the same name are all kept.
    std::stable_sort(matching.begin(), matching.end(), [](const cookie& a, const cookie& b) {
        return a.path.size() > b.path.size();
    });
    return matching;
}

// Gives "a=1; b=2" for two cookies and an empty string for none.
std::string cookie_line(const std::vector<cookie>& cookies) {
    std::string line;
    for (const cookie& c : cookies)
        line += (line.empty() ? "" : "; ") + c.name + "=" + c.value;
    return line;
}

} // namespace wsd
