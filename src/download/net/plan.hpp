// The inside of a connect plan: what each connection reads of it.
#pragma once

#include "download/connection_settings.hpp"
#include "download/net/tls_sessions.hpp"
#include "download/net/uri.hpp"
#include "download/pace.hpp"

#include <boost/asio/ssl/context.hpp>

#include <mutex>
#include <optional>

namespace wsd::net {

struct plan {
    // Parses the proxy URL, then loads the TLS files, in the order their faults are told.
    explicit plan(const connection_settings& settings);

    // The server's endpoint, split at the first connection so that the command line's other
    // faults are told before it; a URI that cannot be connected to fails every connection.
    const endpoint& server() const;

    const connection_settings settings;
    const std::optional<proxy_endpoint> proxy;
    // Each TLS stream is made from it, which Asio takes as mutable; OpenSSL lets threads share it.
    mutable boost::asio::ssl::context tls{boost::asio::ssl::context::tls_client};
    // What the connections made from `tls` were given, for the next ones to resume.
    mutable tls_sessions sessions{tls};
    // --limit-rate over every connection of the download.
    mutable rate_limit rates{settings.pace.limit_rate};

  private:
    mutable std::once_flag split_;
    mutable std::optional<endpoint> server_;
};

} // namespace wsd::net
