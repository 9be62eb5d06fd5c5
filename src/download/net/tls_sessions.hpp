// The TLS sessions that servers gave earlier connections, kept so that the next connection to the
// same server resumes one instead of a full handshake. A TLS 1.3 server hands its tickets over
// after the handshake, so they are taken as the context reports each new session. Connections on
// several threads may share it.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace wsd::net {

class tls_sessions {
  public:
    // Has the context report each session that a connection made from it is given.
    explicit tls_sessions(boost::asio::ssl::context& context);
    tls_sessions(const tls_sessions&) = delete;
    tls_sessions& operator=(const tls_sessions&) = delete;

    // Offers a session kept for `server` (host and port) on the coming handshake of `connection`,
    // and keeps for `server` those that the connection is given.
    void resume(SSL* connection, const std::string& server);

  private:
    struct kept {
        std::string der; // serialized: the copy stays resumable whatever becomes of its connection
        bool single_use; // TLS 1.3 tickets are used once, but for the last
    };

    static int keep_new(SSL* connection, SSL_SESSION* session);
    void keep(const std::string& server, kept session);
    // The newest session kept for `server`, taken out when it is used once only and another is
    // left; empty: none.
    std::string take(const std::string& server);

    std::mutex guard_;
    std::map<std::string, std::vector<kept>> kept_; // oldest first
};

} // namespace wsd::net
