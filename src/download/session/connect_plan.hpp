// What every connection of a run is made from, prepared once from the connection settings: the
// URI split, the proxy URL parsed, one TLS context with its files loaded, and the TLS sessions of
// the server kept for the next connection to resume. Connections on several threads may share it.
#pragma once

#include "download/connection_settings.hpp"

#include <memory>
#include <string>
#include <vector>

namespace wsd {

namespace net {
struct plan;
}

class connect_plan {
  public:
    // Throws failure (command_line) when the proxy URL names no proxy that can be used, a TLS file
    // cannot be used or the key does not fit the certificate. A URI that cannot be connected to
    // fails each connection instead, as it begins.
    explicit connect_plan(const connection_settings& settings);
    // The same, with the TLS context and kept sessions of `tls_of`, a plan made with the same TLS
    // settings: connections to one server, whichever plan they come from, resume each other's
    // sessions.
    connect_plan(const connection_settings& settings, const connect_plan& tls_of);
    // The same as the first, for connections to every one of `uris` (a batch's items, with the
    // TLS settings of `settings`): the system's trusted certificates are loaded when any of them
    // may be wss://.
    connect_plan(const connection_settings& settings, const std::vector<std::string>& uris);
    ~connect_plan();
    // Its connections take from the --limit-rate budget of `other`'s, as connections of one
    // download do; `other` outlives it.
    void share_budget_of(const connect_plan& other);
    connect_plan(const connect_plan&) = delete;
    connect_plan& operator=(const connect_plan&) = delete;

  private:
    friend class connection;
    std::unique_ptr<net::plan> plan_;
};

} // namespace wsd
