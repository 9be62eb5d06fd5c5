// Whether a network failure is worth another attempt, in one table: the network or a passing
// refusal may let connecting again get further; a refusal that will stand does not.
#pragma once

#include "download/failure.hpp"

#include <boost/beast/http/status.hpp>
#include <boost/system/error_code.hpp>

#include <string>

namespace wsd::net {

// A step that failed on the socket, TLS or HTTP while connecting.
retry_advice advice_for(const boost::system::error_code& error);

// The HTTP status of a refusal, by the server or an HTTP proxy.
retry_advice advice_for(boost::beast::http::status status);

// A c-ares status of a lookup that failed.
retry_advice lookup_advice(int status);

// A read of the exchange that failed.
retry_advice exchange_advice(const boost::system::error_code& error);

// What a SOCKS5 reply code other than success says, and whether the refusal may pass.
struct socks_reply_meaning {
    std::string text;
    retry_advice advice;
};
socks_reply_meaning socks_reply(unsigned char code);

} // namespace wsd::net
