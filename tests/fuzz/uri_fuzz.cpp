// Any text either fails as a URI that cannot be connected to, or yields an endpoint that the
// connection can use: a host, a port in range, a request target that starts with a slash. As the
// Location of a move, it resolves to a ws:// or wss:// URI without a fragment, or to nothing.
#include "download/failure.hpp"
#include "download/net/uri.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string uri(reinterpret_cast<const char*>(data), size);
    try {
        const wsd::net::endpoint where = wsd::net::split_uri(uri);
        const unsigned long port = std::stoul(where.port);
        if (where.host_header.empty() || port == 0 || port > 65535 || where.target.empty() ||
            where.target.front() != '/' || (where.host_is_address && where.host.empty()))
            std::abort();
        // The scheme decides TLS, and the default port is left out of the Host header.
        const std::string default_port = where.tls ? "443" : "80";
        if (where.port == default_port && where.host_header.ends_with(":" + default_port))
            std::abort();
    } catch (const wsd::failure& failure) {
        if (failure.kind() != wsd::failure_kind::connect)
            std::abort();
    }
    if (const auto moved = wsd::net::moved_uri("wss://user:pw@media.example.com/a/b?q", uri))
        if (!(moved->starts_with("ws:") || moved->starts_with("wss:")) ||
            moved->find('#') != std::string::npos)
            std::abort();
    return 0;
}
