/*
 * Splits the server's URI and the proxy URL into the parts that connecting needs, resolves
 * redirects, and makes the texts in which a URL may be shown. Boost.URL parses; its views point
 * into the caller's string, so whatever is returned is copied out of them. split_uri and
 * parse_proxy check one part after another and throw failure at the first that cannot be used,
 * naming the URL in a form without its password. The functions share no state and can be called in
 * any order.
 */
#include "download/net/uri.hpp"

#include "download/failure.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <string_view>

namespace wsd::net {

namespace urls = boost::urls;

namespace {

// The port of a URL, when it names one from 1 to 65535; Boost.URL takes any digits.
std::optional<std::string> valid_port(const urls::url_view& url, unsigned default_port) {
    unsigned port = default_port;
    if (url.has_port() && !url.port().empty()) {
        const std::string_view digits = url.port();
        const auto [end, error] = std::from_chars(digits.begin(), digits.end(), port);
        // Digits too many for an unsigned come back as an error from from_chars, while 70000
        // parses and is refused by the range. The end check refuses a number followed by anything
        // else.
        if (error != std::errc() || end != digits.end() || port == 0 || port > 65535)
            return std::nullopt;
    }
    // Written again from the number, so "0080" becomes "80" and split_uri can compare the result
    // with the default port as text.
    return std::to_string(port);
}

// The URL with its password (and the ':' before it) left out.
std::string without_password(const urls::url_view& url) {
    // The view cannot be edited, so the password is removed from a copy that owns its text.
    urls::url shown(url);
    shown.remove_password();
    return std::string(shown.buffer());
}

// A URI that does not parse, as diagnostics show it: whatever stands before an '@' may be a
// password, and no parser can tell where it ends, so all of it is left out.
std::string shown_unparsed(const std::string& uri) {
    const auto at = uri.rfind('@');
    if (at == std::string::npos)
        return uri;
    const auto scheme_end = uri.find("://");
    // A "://" found after the '@' does not end a scheme, so then everything from the start is left
    // out. One before it ends at the '@' at the latest, which keeps the count for substr from
    // going wrong.
    const std::size_t from =
        scheme_end != std::string::npos && scheme_end < at ? scheme_end + 3 : 0;
    return uri.substr(0, from) + "..." + uri.substr(at);
}

// What the user may have meant by a URI that is not one: "ws://" before one without a scheme,
// brackets around an IPv6 address; as "; did you mean ...?", or nothing.
std::string meant(const std::string& shown) {
    const auto scheme_end = shown.find("://");
    if (scheme_end == std::string::npos)
        return shown.find_first_of(" \t") == std::string::npos
                   ? "; did you mean ws://" + shown + "?"
                   : "";
    const std::size_t authority_start = scheme_end + 3;
    // Without a '/', find gives npos, the largest value, and min turns it into the end of the
    // text.
    const std::size_t authority_end = std::min(shown.find('/', authority_start), shown.size());
    const std::string authority = shown.substr(authority_start, authority_end - authority_start);
    // Fewer than two colons is an ordinary host or host:port. Brackets are there already in the
    // one case, and in the other the colons may belong to the user information.
    if (authority.find('[') != std::string::npos || authority.find('@') != std::string::npos ||
        std::count(authority.begin(), authority.end(), ':') < 2)
        return "";
    // "::1:80": the last colon stands before the port when digits follow it.
    const std::size_t last = authority.rfind(':');
    const std::string port = authority.substr(last + 1);
    // For "::1:80" two colons stand before the last one, so 80 is taken as the port and the hint
    // reads "[::1]:80". For "fe80::1" there is only one, so the final 1 stays in the address:
    // "[fe80::1]".
    const bool has_port =
        !port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
        std::count(authority.begin(), authority.begin() + std::ptrdiff_t(last), ':') >= 2;
    const std::string host = has_port ? authority.substr(0, last) : authority;
    return "; an IPv6 address goes in brackets: " + shown.substr(0, authority_start) + "[" + host +
           "]" + (has_port ? ":" + port : "") + shown.substr(authority_end);
}

} // namespace

// Works from the scheme to the host, the port and the target, filling `result` on the way. The
// order matters for the messages: `shown` is set first because the later failures quote it, and
// the scheme is settled before the port because it decides the default.
endpoint split_uri(const std::string& uri) {
    const auto parsed = urls::parse_uri(uri);
    const auto not_a_uri = [](const std::string& shown) {
        return failure(failure_kind::connect,
                       shown + " is not a valid WebSocket URI" + meant(shown));
    };
    // The raw text is shortened before it reaches the message, and meant() builds its suggestion
    // from that shortened text too.
    if (!parsed)
        throw not_a_uri(shown_unparsed(uri));
    const urls::url_view& url = *parsed;
    endpoint result;
    result.shown = without_password(url);
    // Holds `result` by reference and reads `shown` when called, so it must not be called before
    // `shown` is set.
    const auto cannot_connect = [&](const std::string& reason) {
        return failure(failure_kind::connect, "cannot connect to " + result.shown + ": " + reason);
    };
    if (url.scheme_id() == urls::scheme::http || url.scheme_id() == urls::scheme::https)
        throw cannot_connect("the scheme \"" + std::string(url.scheme()) +
                             "\" is not ws or wss; did you mean " +
                             (url.scheme_id() == urls::scheme::https ? "wss" : "ws") +
                             result.shown.substr(result.shown.find(':')) + "?");
    const bool tls = url.scheme_id() == urls::scheme::wss;
    if (!tls && url.scheme_id() != urls::scheme::ws)
        throw cannot_connect("the scheme \"" + std::string(url.scheme()) + "\" is not ws or wss");
    // Asked before the plain "no host" failure, so that an address lacking its brackets gets the
    // more helpful message.
    if (url.encoded_host().empty() && !meant(result.shown).empty())
        throw not_a_uri(result.shown);
    if (url.encoded_host().empty())
        throw cannot_connect("the URI has no host");
    result.tls = tls;
    // Percent-decoded and without brackets, which is why the bytes of a name are checked below,
    // after decoding.
    result.host = url.host_address();
    // A name holds letters, digits, hyphens, dots and underscores only: a percent-encoded NUL or
    // control byte would have the name looked up and checked differ from the one sent as Host.
    constexpr std::string_view name_bytes = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789-._";
    if (url.host_type() == urls::host_type::ipvfuture ||
        (url.host_type() == urls::host_type::name &&
         result.host.find_first_not_of(name_bytes) != std::string::npos))
        throw not_a_uri(result.shown);
    const unsigned default_port = tls ? 443 : 80;
    const auto port = valid_port(url, default_port);
    if (!port)
        throw cannot_connect("the port \"" + std::string(url.port()) + "\" is not valid");
    result.port = *port;
    const bool explicit_port = result.port != std::to_string(default_port);
    // A name is used as decoded, the same one that is looked up; an address keeps the form of the
    // URI, with the brackets an IPv6 address needs before a port: "[::1]:9000".
    const std::string host =
        url.host_type() == urls::host_type::name ? result.host : std::string(url.encoded_host());
    result.host_header = host + (explicit_port ? ":" + result.port : "");
    result.authority = host + ":" + result.port;
    if (!url.encoded_path().empty() && !url.encoded_path().starts_with("/"))
        throw not_a_uri(result.shown);
    result.target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
    if (url.has_query())
        result.target.append("?").append(url.encoded_query());
    result.host_is_address =
        url.host_type() == urls::host_type::ipv4 || url.host_type() == urls::host_type::ipv6;
    result.has_credentials = url.has_userinfo();
    result.user = url.user();
    result.password = url.password();
    return result;
}

// Like curl, a proxy without a port is taken to listen on 1080.
std::optional<proxy_endpoint> parse_proxy(const std::string& url_text) {
    if (url_text.empty())
        return std::nullopt;
    const auto parsed = urls::parse_uri(url_text);
    // This message does not quote the text given, which may hold a password that could not be
    // located.
    if (!parsed)
        throw failure(failure_kind::command_line,
                      "--proxy: not a URL such as http://HOST:PORT or socks5h://HOST:PORT");
    const urls::url_view& url = *parsed;
    const std::string shown = without_password(url);
    // The kind given here is a placeholder that the scheme replaces below; the port stays empty
    // until it has been checked.
    proxy_endpoint proxy{proxy_kind::http, url.host_address(), "",   url.has_userinfo(),
                         url.user(),       url.password(),     shown};
    if (url.scheme() == "http")
        proxy.kind = proxy_kind::http;
    else if (url.scheme() == "socks5")
        proxy.kind = proxy_kind::socks5;
    else if (url.scheme() == "socks5h")
        proxy.kind = proxy_kind::socks5h;
    else
        throw bad_setting("--proxy", shown, "the scheme is not http, socks5 or socks5h");
    if (url.encoded_host().empty())
        throw bad_setting("--proxy", shown, "the URL names no host");
    const auto port = valid_port(url, 1080);
    if (!port)
        throw bad_setting("--proxy", shown, "the port is not valid");
    proxy.port = *port;
    if (!url.encoded_path().empty() && url.encoded_path() != "/")
        throw bad_setting("--proxy", shown, "a proxy URL has no path");
    // RFC 1929 carries each in at most 255 bytes.
    const bool socks = proxy.kind == proxy_kind::socks5 || proxy.kind == proxy_kind::socks5h;
    // The sizes are those of the decoded text, so "%41" counts as one byte.
    if (socks && (proxy.user.size() > 255 || proxy.password.size() > 255))
        throw bad_setting("--proxy", shown, "a SOCKS5 user name or password is 255 bytes at most");
    return proxy;
}

std::string basic_credentials(const std::string& user, const std::string& password) {
    const std::string plain = user + ":" + password;
    // Base64 makes 4 characters of each 3 bytes begun, and EVP_EncodeBlock adds a NUL, hence the
    // 1. "a:b" is 3 bytes: room for 5, a returned length of 4, and "YTpi" once the NUL is cut off.
    std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(plain.data()),
                                       static_cast<int>(plain.size()));
    encoded.resize(static_cast<std::size_t>(length));
    return "Basic " + encoded;
}

std::string shown_uri(const std::string& uri) {
    const auto parsed = urls::parse_uri(uri);
    return parsed ? without_password(*parsed) : uri;
}

// Text that does not parse still loses what stands before its last '@', apart from a leading
// scheme.
std::string uri_without_userinfo(const std::string& uri) {
    const auto parsed = urls::parse_uri(uri);
    if (!parsed)
        return shown_unparsed(uri);
    urls::url named(*parsed);
    named.remove_userinfo();
    return std::string(named.buffer());
}

std::optional<std::string> moved_uri(const std::string& from, std::string_view location) {
    const auto base = urls::parse_uri(from);
    const auto reference = urls::parse_uri_reference(location);
    urls::url moved;
    if (!base || !reference || !urls::resolve(*base, *reference, moved))
        return std::nullopt;
    moved.remove_fragment();
    // The scheme is written again, in lowercase as it is shown.
    const urls::scheme scheme = moved.scheme_id();
    if (scheme == urls::scheme::http || scheme == urls::scheme::ws)
        moved.set_scheme_id(urls::scheme::ws);
    else if (scheme == urls::scheme::https || scheme == urls::scheme::wss)
        moved.set_scheme_id(urls::scheme::wss);
    else
        return std::nullopt;
    return std::string(moved.buffer());
}

void hide_password(std::span<char> url) {
    const auto parsed = urls::parse_uri(std::string_view(url.data(), url.size()));
    if (!parsed || !parsed->has_password())
        return;
    // The view's password lies inside `url` itself.
    const std::string_view password = parsed->encoded_password();
    std::fill_n(url.data() + (password.data() - url.data()), password.size(), '*');
}

} // namespace wsd::net
