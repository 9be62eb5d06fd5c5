#include "download/net/plan.hpp"

#include "download/net/tls.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <utility>

namespace wsd::net {

namespace {

// A ws:// server is never verified: loading the system's trusted certificates for it took a tenth
// of a second. The files given are checked all the same.
bool surely_plain(const std::string& uri) {
    const auto parsed = boost::urls::parse_uri(uri);
    return parsed && parsed->scheme_id() == boost::urls::scheme::ws;
}

} // namespace

tls_state::tls_state(const tls_settings& settings, bool system_trust) : settings_(settings) {
    const bool files_given = !settings.ca_file.empty() || !settings.ca_path.empty() ||
                             !settings.certificate.empty() || !settings.private_key.empty();
    if (system_trust || files_given)
        load(system_trust);
}

// A connection speaking TLS where none was foreseen trusts the system, as a wss:// URI would have.
boost::asio::ssl::context& tls_state::context() {
    return load(true).context;
}

tls_sessions& tls_state::sessions() {
    return load(true).sessions;
}

tls_state::loaded& tls_state::load(bool system_trust) {
    // A fault leaves the flag unset: the next call fails alike.
    std::call_once(made_, [&] {
        auto made = std::make_unique<loaded>();
        configure_tls(made->context, settings_, system_trust);
        loaded_ = std::move(made);
    });
    return *loaded_;
}

plan::plan(const connection_settings& settings, std::shared_ptr<tls_state> shared)
    : plan(settings, std::move(shared), !surely_plain(settings.uri)) {}

plan::plan(const connection_settings& settings, const std::vector<std::string>& uris)
    : plan(settings, nullptr, !std::all_of(uris.begin(), uris.end(), surely_plain)) {}

plan::plan(const connection_settings& settings, std::shared_ptr<tls_state> shared,
           bool system_trust)
    : settings(settings), proxy(parse_proxy(settings.proxy)),
      tls_shared(shared ? std::move(shared)
                        : std::make_shared<tls_state>(settings.tls, system_trust)) {}

const endpoint& plan::server() const {
    // A failed split leaves the flag unset: the next connection fails alike.
    std::call_once(split_, [this] { server_ = split_uri(settings.uri); });
    return *server_;
}

} // namespace wsd::net
