#include "download/net/retry_advice.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <ares.h>

#include <iterator>

namespace wsd::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

retry_advice advice_for(const boost::system::error_code& error) {
    const bool network =
        error == asio::error::connection_refused || error == asio::error::connection_reset ||
        error == asio::error::connection_aborted || error == asio::error::broken_pipe ||
        error == asio::error::eof || error == asio::error::host_not_found_try_again ||
        error == asio::ssl::error::stream_truncated || error == beast::error::timeout ||
        error == http::error::end_of_stream || error == http::error::partial_message;
    return network ? retry_advice::try_again : retry_advice::give_up;
}

// The server (or proxy) is busy, overloaded or restarting.
retry_advice advice_for(http::status status) {
    const unsigned code = static_cast<unsigned>(status);
    const bool passing = status == http::status::request_timeout ||
                         status == http::status::too_many_requests || (code >= 500 && code < 600);
    return passing ? retry_advice::try_again : retry_advice::give_up;
}

// No answer, or a name server that failed: another attempt may get one.
retry_advice lookup_advice(int status) {
    const bool passing =
        status == ARES_ETIMEOUT || status == ARES_ECONNREFUSED || status == ARES_ESERVFAIL;
    return passing ? retry_advice::try_again : retry_advice::give_up;
}

// A broken frame is the server breaking the protocol: connecting again would meet it again. So is
// a frame length beyond what RFC 6455 allows, the one message too big for the read's bound.
retry_advice exchange_advice(const boost::system::error_code& error) {
    const bool broken = error == beast::websocket::condition::protocol_violation ||
                        error == beast::websocket::error::message_too_big;
    return broken ? retry_advice::give_up : retry_advice::try_again;
}

namespace {

// The reply codes from 0x01 on (RFC 1928).
const socks_reply_meaning socks_refusals[] = {
    {"general SOCKS server failure", retry_advice::try_again},
    {"connection not allowed by ruleset", retry_advice::give_up},
    {"network unreachable", retry_advice::try_again},
    {"host unreachable", retry_advice::try_again},
    {"connection refused", retry_advice::try_again},
    {"TTL expired", retry_advice::try_again},
    {"command not supported", retry_advice::give_up},
    {"address type not supported", retry_advice::give_up},
};

} // namespace

socks_reply_meaning socks_reply(unsigned char code) {
    if (code >= 1 && code <= std::size(socks_refusals))
        return socks_refusals[code - 1];
    return {"reply code " + std::to_string(code), retry_advice::give_up};
}

} // namespace wsd::net
