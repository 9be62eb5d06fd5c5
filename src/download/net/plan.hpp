// The inside of a connect plan: what each connection reads of it.
#pragma once

#include "download/connection_settings.hpp"
#include "download/net/pace.hpp"
#include "download/net/tls_sessions.hpp"
#include "download/net/uri.hpp"

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wsd::net {

// One TLS context with the files of the TLS settings loaded, and the sessions its connections
// were given, kept by server: what the plans of one run share. OpenSSL's first context takes some
// 5 ms to make, a quarter of a small download over ws://, so where no file is given and no
// connection is to speak TLS it is made only when one does.
class tls_state {
  public:
    // `system_trust`: the system's trusted certificates are loaded too, unless others are given.
    // The context is made now where they are or a file is given: its faults are told first.
    tls_state(const tls_settings& settings, bool system_trust);

    // Each TLS stream is made from it, which Asio takes as mutable; OpenSSL lets threads share it.
    boost::asio::ssl::context& context();
    // What the connections made from the context were given, for the next ones to resume.
    tls_sessions& sessions();

  private:
    struct loaded {
        boost::asio::ssl::context context{boost::asio::ssl::context::tls_client};
        tls_sessions sessions{context};
    };
    loaded& load(bool system_trust);

    const tls_settings settings_;
    std::once_flag made_;
    std::unique_ptr<loaded> loaded_;
};

struct plan {
    // Parses the proxy URL, then loads the TLS files, in the order their faults are told; or,
    // given `shared`, takes its TLS context and sessions instead of loading them again.
    explicit plan(const connection_settings& settings, std::shared_ptr<tls_state> shared = {});
    // The same, for connections to every one of `uris` (a batch's items, whose TLS settings are
    // those of `settings`): the system's trust is loaded unless each of them is plainly ws://.
    plan(const connection_settings& settings, const std::vector<std::string>& uris);

    // The server's endpoint, split at the first connection so that the command line's other
    // faults are told before it; a URI that cannot be connected to fails every connection.
    const endpoint& server() const;

    // Where the next connection goes, with the URI text that a move's Location is resolved
    // against: the URI's server, or where -L has moved the handshake since.
    std::pair<endpoint, std::string> destination() const;

    // -L: records a move of the handshake to `to`, split from `uri`, so that every connection
    // after it goes straight there; or says why it is not followed: a place visited already, or
    // more moves than --max-redirs.
    enum class move_refusal { none, loop, too_many };
    move_refusal record_move(const endpoint& to, const std::string& uri) const;

    const connection_settings settings;
    const std::optional<proxy_endpoint> proxy;
    const std::shared_ptr<tls_state> tls_shared;
    // --limit-rate over every connection of the download.
    mutable rate_limit rates{settings.pace.limit_rate, settings.stop};
    // The budget its connections take from: its own, or that of the plan of another source of
    // the same download.
    rate_limit* budget = &rates;

  private:
    plan(const connection_settings& settings, std::shared_ptr<tls_state> shared, bool system_trust);

    mutable std::once_flag split_;
    mutable std::optional<endpoint> server_;
    // The moves followed, under moves_guard_: the last one's endpoint and URI, and the places
    // visited, as place_of() names them.
    mutable std::mutex moves_guard_;
    mutable std::optional<std::pair<endpoint, std::string>> moved_to_;
    mutable std::vector<std::string> visited_;
};

} // namespace wsd::net
