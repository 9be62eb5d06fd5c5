#include "download/net/plan.hpp"

#include "download/net/tls.hpp"

#include <boost/url/parse.hpp>

namespace wsd::net {

namespace {

// A ws:// server is never verified: loading the system's trusted certificates for it took a tenth
// of a second. The files given are checked all the same.
bool surely_plain(const std::string& uri) {
    const auto parsed = boost::urls::parse_uri(uri);
    return parsed && parsed->scheme_id() == boost::urls::scheme::ws;
}

} // namespace

plan::plan(const connection_settings& settings)
    : settings(settings), proxy(parse_proxy(settings.proxy)) {
    configure_tls(tls, settings.tls, !surely_plain(settings.uri));
}

const endpoint& plan::server() const {
    // A failed split leaves the flag unset: the next connection fails alike.
    std::call_once(split_, [this] { server_ = split_uri(settings.uri); });
    return *server_;
}

} // namespace wsd::net
