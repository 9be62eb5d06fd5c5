#include "download/net/channel.hpp"

#include "download/time_value.hpp"

#include <openssl/ssl.h>

namespace wsd::net {

namespace {

std::variant<plain_websocket, tls_websocket> make_websocket(asio::io_context& io,
                                                            ssl::context* tls) {
    if (tls != nullptr)
        return std::variant<plain_websocket, tls_websocket>(std::in_place_type<tls_websocket>, io,
                                                            *tls);
    return std::variant<plain_websocket, tls_websocket>(std::in_place_type<plain_websocket>, io);
}

} // namespace

channel::channel(const std::string& uri, std::chrono::milliseconds timeout, ssl::context* tls)
    : uri(uri), timeout(timeout), websocket(make_websocket(io, tls)) {}

tcp::socket& channel::socket() {
    return std::visit([](auto& ws) -> tcp::socket& { return beast::get_lowest_layer(ws); },
                      websocket);
}

bool channel::is_open() {
    return std::visit([](auto& ws) { return ws.is_open(); }, websocket);
}

std::string channel::first_bytes() const {
    const auto* ws = std::get_if<plain_websocket>(&websocket);
    return ws != nullptr ? ws->next_layer().first_bytes() : "";
}

void channel::forgo_close_notify() {
    if (auto* ws = std::get_if<tls_websocket>(&websocket)) {
        SSL* session = ws->next_layer().native_handle();
        SSL_set_shutdown(session, SSL_get_shutdown(session) | SSL_RECEIVED_SHUTDOWN);
    }
}

failure channel::cannot_connect(const std::string& reason, retry_advice advice) const {
    return failure(failure_kind::connect, "cannot connect to " + uri + through + ": " + reason,
                   advice);
}

failure channel::timed_out(const std::string& stage) const {
    return failure(failure_kind::timeout,
                   "timed out after " + seconds_text(static_cast<double>(timeout.count()) / 1000) +
                       " s " + stage,
                   retry_advice::try_again);
}

clock::time_point channel::deadline() const {
    return clock::now() + timeout;
}

} // namespace wsd::net
