// The server's ws:// or wss:// URI and the proxy URL, split into what connecting needs.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wsd::net {

struct endpoint {
    bool tls;
    std::string host;        // for the resolver, SNI and certificate checks: no brackets
    std::string port;        // as given, or the scheme's default
    std::string host_header; // as the Host header carries it: the port only when not the default
    std::string target;      // path and query
    bool host_is_address;    // an IP literal, which takes no SNI
    std::string authority;   // host and port, as a proxy is asked for them
    std::string shown;       // the URI as diagnostics show it: without a password
    // User information of the URI, percent-decoded, sent as Basic authorization.
    bool has_credentials = false;
    std::string user;
    std::string password;
};

// Splits the URI; throws failure (connect) when it is no ws:// or wss:// URI with a host.
endpoint split_uri(const std::string& uri);

// The URI as diagnostics and stored states show it: without a password, as split_uri shows it;
// text that is no URI at all as it is.
std::string shown_uri(const std::string& uri);

// The URI as it names an item wherever it is kept or printed for scripts: without user
// information at all, so that neither a password nor the account shows.
std::string uri_without_userinfo(const std::string& uri);

// Where a handshake answered with a move (-L) goes: the Location resolved against `from` as RFC
// 3986 resolves a reference, http:// and https:// taken as ws:// and wss://, the fragment dropped.
// Nothing where the Location is no URI reference or names another scheme.
std::optional<std::string> moved_uri(const std::string& from, std::string_view location);

// Each kind is tunnelled through by a file of its own: http_tunnel, socks_tunnel.
enum class proxy_kind { http, socks5, socks5h };

struct proxy_endpoint {
    proxy_kind kind;
    std::string host;
    std::string port;
    bool has_credentials;
    std::string user;
    std::string password;
    std::string shown; // the URL without its password
};

// The proxy URL of the command line; nothing when none is given. Throws failure (command_line)
// when it names no proxy that can be used.
std::optional<proxy_endpoint> parse_proxy(const std::string& url_text);

// Overwrites the password of the URL held in `url`, in place, so that it no longer shows where the
// bytes are seen by others (the process's arguments in ps); a URL without one stays as it is.
void hide_password(std::span<char> url);

// "Basic" and user:password in Base64 (RFC 7617), as an Authorization value.
std::string basic_credentials(const std::string& user, const std::string& password);

} // namespace wsd::net
