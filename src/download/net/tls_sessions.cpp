#include "download/net/tls_sessions.hpp"

#include <openssl/ssl.h>

#include <memory>

namespace wsd::net {

namespace {

// A server gives a connection a couple of tickets at most: a few cover the connections to come.
constexpr std::size_t most_kept = 4;

// Where a connection's new sessions go, held by the connection itself.
struct destined {
    tls_sessions* store;
    std::string server;
};

void forget_destined(void*, void* held, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<destined*>(held);
}

int destined_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, forget_destined);
    return index;
}

} // namespace

tls_sessions::tls_sessions(boost::asio::ssl::context& context) {
    SSL_CTX* handle = context.native_handle();
    // This store holds them, for whichever connection comes next.
    SSL_CTX_set_session_cache_mode(handle,
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(handle, keep_new);
}

void tls_sessions::resume(SSL* connection, const std::string& server) {
    auto where = std::make_unique<destined>(destined{this, server});
    // Once set, the connection owns it: forget_destined frees it with the connection.
    if (SSL_set_ex_data(connection, destined_index(), where.get()) == 1)
        (void)where.release();
    const std::string der = take(server);
    if (der.empty())
        return;
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    SSL_SESSION* session = d2i_SSL_SESSION(nullptr, &bytes, static_cast<long>(der.size()));
    if (session == nullptr)
        return;
    SSL_set_session(connection, session);
    SSL_SESSION_free(session);
}

int tls_sessions::keep_new(SSL* connection, SSL_SESSION* session) {
    const auto* where = static_cast<destined*>(SSL_get_ex_data(connection, destined_index()));
    const int size = i2d_SSL_SESSION(session, nullptr);
    if (where == nullptr || SSL_SESSION_is_resumable(session) != 1 || size <= 0)
        return 0;
    std::string der(static_cast<std::size_t>(size), '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(der.data());
    i2d_SSL_SESSION(session, &bytes);
    where->store->keep(where->server, {std::move(der), SSL_SESSION_get_protocol_version(session) >=
                                                           TLS1_3_VERSION});
    // Not held on to: OpenSSL frees the session when its connection is done with it.
    return 0;
}

void tls_sessions::keep(const std::string& server, kept session) {
    const std::lock_guard lock(guard_);
    std::vector<kept>& sessions = kept_[server];
    sessions.push_back(std::move(session));
    if (sessions.size() > most_kept)
        sessions.erase(sessions.begin());
}

std::string tls_sessions::take(const std::string& server) {
    const std::lock_guard lock(guard_);
    const auto found = kept_.find(server);
    if (found == kept_.end() || found->second.empty())
        return "";
    std::vector<kept>& sessions = found->second;
    std::string der = sessions.back().der;
    // A TLS 1.3 ticket is used once while another is left; the last is offered again rather than
    // none, so that connections opened at one moment all resume where the server takes a ticket
    // twice (OpenSSL's servers do), and a server that does not makes a full handshake.
    if (sessions.back().single_use && sessions.size() > 1)
        sessions.pop_back();
    return der;
}

} // namespace wsd::net
