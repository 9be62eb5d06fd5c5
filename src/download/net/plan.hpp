// The inside of a connect plan: what each connection reads of it.
#pragma once

#include "download/connection_settings.hpp"
#include "download/net/tls_sessions.hpp"
#include "download/net/uri.hpp"
#include "download/pace.hpp"

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wsd::net {

// One TLS context with the files of the TLS settings loaded, and the sessions its connections
// were given, kept by server: what the plans of one run share.
struct tls_state {
    // `system_trust`: the system's trusted certificates are loaded too, unless others are given.
    tls_state(const tls_settings& settings, bool system_trust);

    boost::asio::ssl::context context{boost::asio::ssl::context::tls_client};
    tls_sessions sessions{context};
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

    const connection_settings settings;
    const std::optional<proxy_endpoint> proxy;
    const std::shared_ptr<tls_state> tls_shared;
    // Each TLS stream is made from it, which Asio takes as mutable; OpenSSL lets threads share it.
    boost::asio::ssl::context& tls;
    // What the connections made from `tls` were given, for the next ones to resume.
    tls_sessions& sessions;
    // --limit-rate over every connection of the download.
    mutable rate_limit rates{settings.pace.limit_rate};

  private:
    plan(const connection_settings& settings, std::shared_ptr<tls_state> shared, bool system_trust);

    mutable std::once_flag split_;
    mutable std::optional<endpoint> server_;
};

} // namespace wsd::net
