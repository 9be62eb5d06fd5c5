#include "download/net/plan.hpp"

#include "download/net/tls.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <utility>

namespace wsd::net {

namespace {

// A ws:// server is never verified: loading the system's trusted certificates for it took a tenth
// of a second. The files given are checked all the same.
bool surely_plain(const std::string& uri) {
    const auto parsed = boost::urls::parse_uri(uri);
    return parsed && parsed->scheme_id() == boost::urls::scheme::ws;
}

// Where a connection goes, as a loop is told by: the scheme, host (in either case) and port, and
// the target; user information aside.
std::string place_of(const endpoint& where) {
    std::string host = where.host;
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return (where.tls ? "wss://" : "ws://") + host + ":" + where.port + where.target;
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
    : plan(settings, std::move(shared),
           !surely_plain(settings.uri) ||
               !std::all_of(settings.mirrors.begin(), settings.mirrors.end(), surely_plain)) {}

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

std::pair<endpoint, std::string> plan::destination() const {
    {
        const std::lock_guard lock(moves_guard_);
        if (moved_to_)
            return *moved_to_;
    }
    return {server(), settings.uri};
}

plan::move_refusal plan::record_move(const endpoint& to, const std::string& uri) const {
    const std::lock_guard lock(moves_guard_);
    if (visited_.empty())
        visited_.push_back(place_of(server()));
    const std::string place = place_of(to);
    if (std::find(visited_.begin(), visited_.end(), place) != visited_.end())
        return move_refusal::loop;
    if (static_cast<int>(visited_.size()) > settings.max_moves)
        return move_refusal::too_many;
    visited_.push_back(place);
    moved_to_.emplace(to, uri);
    return move_refusal::none;
}

} // namespace wsd::net
