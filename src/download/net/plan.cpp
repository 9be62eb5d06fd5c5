#include "download/net/plan.hpp"

#include "download/net/tls.hpp"

namespace wsd::net {

plan::plan(const connection_settings& settings)
    : settings(settings), proxy(parse_proxy(settings.proxy)) {
    configure_tls(tls, settings.tls);
}

const endpoint& plan::server() const {
    // A failed split leaves the flag unset: the next connection fails alike.
    std::call_once(split_, [this] { server_ = split_uri(settings.uri); });
    return *server_;
}

} // namespace wsd::net
