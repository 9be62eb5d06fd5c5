// The cookies of a Netscape cookies.txt, as browsers' exporters write it, and those of them that
// go to one URI, chosen as a browser chooses them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wsd {

struct cookie {
    std::string domain; // lowercase, without a leading dot
    bool subdomains;    // sent to the domain's subdomains as well
    std::string path;
    bool secure;          // sent over wss:// only
    std::int64_t expires; // seconds since 1970; 0: a session cookie, which never expires here
    std::string name;
    std::string value;
    bool operator==(const cookie&) const = default;
};

// One cookie a line of seven fields separated by tabs: domain, subdomains flag (TRUE or FALSE),
// path, secure flag, expiry, name, value. Blank lines and lines starting with '#' are skipped,
// but for "#HttpOnly_", which starts a cookie's line; a CR before the line feed is dropped; a
// domain starting with '.' takes its subdomains. Throws failure (command_line) at the first line
// that is none, as "`name`:LINE: reason", never showing a value.
std::vector<cookie> parse_cookie_file(std::string_view text, const std::string& name);

// The cookies for `host` (a name or an IP address) and `path` that have not expired at `now`:
// the host is the domain, or one of its subdomains where the cookie takes them (never for an
// address); the path is the cookie's, or below it; a secure cookie only where `secure`. Those
// with longer paths first, as RFC 6265 sends them, otherwise in the file's order.
std::vector<cookie> matching_cookies(const std::vector<cookie>& cookies, std::string_view host,
                                     std::string_view path, bool secure, std::int64_t now);

// "NAME=VALUE; NAME=VALUE", the value of one Cookie line.
std::string cookie_line(const std::vector<cookie>& cookies);

} // namespace wsd
