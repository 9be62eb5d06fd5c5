/*
 * Sorts Boost error codes for diagnostics: whether the peer ended the stream, what words tell an
 * error, and whether a failed handshake met a peer without TLS.
 */
#include "download/net/error_text.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace wsd::net {

namespace asio = boost::asio;

bool closed_by_peer(const boost::system::error_code& error) {
    // Asio gives eof on a plain read, Beast end_of_stream where an HTTP message should have begun.
    return error == asio::error::eof || error == boost::beast::http::error::end_of_stream;
}

std::string error_text(const boost::system::error_code& error, const std::string& peer) {
    if (closed_by_peer(error))
        return "the " + peer + " closed the connection";
    if (error == asio::ssl::error::stream_truncated)
        return "the TLS stream ended without close_notify";
    return error.message();
}

bool speaks_no_tls(const boost::system::error_code& error) {
    if (error == asio::error::eof || error == asio::ssl::error::stream_truncated)
        return true;
    // Only a code of OpenSSL's category packs a reason for ERR_GET_REASON to take out;
    // stream_truncated belongs to another category and is tested before.
    if (error.category() != asio::error::get_ssl_category())
        return false;
    const int reason = ERR_GET_REASON(static_cast<unsigned long>(error.value()));
    return reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_HTTP_REQUEST ||
           reason == SSL_R_PACKET_LENGTH_TOO_LONG || reason == SSL_R_RECORD_LENGTH_MISMATCH;
}

} // namespace wsd::net
