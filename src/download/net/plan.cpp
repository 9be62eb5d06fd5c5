#include "download/net/plan.hpp"

#include "download/net/tls.hpp"

#include <utility>

namespace wsd::net {

tls_state::tls_state(const tls_settings& settings) {
    configure_tls(context, settings);
}

plan::plan(const connection_settings& settings, std::shared_ptr<tls_state> shared)
    : settings(settings), proxy(parse_proxy(settings.proxy)),
      tls_shared(shared ? std::move(shared) : std::make_shared<tls_state>(settings.tls)),
      tls(tls_shared->context), sessions(tls_shared->sessions) {}

const endpoint& plan::server() const {
    // A failed split leaves the flag unset: the next connection fails alike.
    std::call_once(split_, [this] { server_ = split_uri(settings.uri); });
    return *server_;
}

} // namespace wsd::net
