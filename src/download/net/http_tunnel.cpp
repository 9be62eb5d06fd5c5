/*
 * Sends CONNECT over the channel's connected socket and reads the header of the proxy's answer,
 * returning only when the status is 2xx and nothing was read past that header. Both steps go
 * through the channel's run_step; a step's error or a refusal is thrown as what cannot_connect
 * makes of it. After a return the socket carries the tunnel, and the next bytes read from it are
 * the server's.
 */
#include "download/net/http_tunnel.hpp"

#include "download/net/error_text.hpp"
#include "download/net/retry_advice.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sstream>

namespace wsd::net {

namespace http = beast::http;

void open_http_tunnel(channel& over, const proxy_endpoint& proxy, const endpoint& where,
                      clock::time_point deadline) {
    // CONNECT takes the authority alone as its target, with no path; 11 is Beast's number for
    // HTTP/1.1.
    http::request<http::empty_body> request{http::verb::connect, where.authority, 11};
    request.set(http::field::host, where.authority);
    if (proxy.has_credentials)
        request.set(http::field::proxy_authorization,
                    basic_credentials(proxy.user, proxy.password));
    if (over.trace != nullptr) {
        over.trace->info("Asking the proxy " + proxy.shown + " for a tunnel to " + where.authority);
        std::ostringstream header;
        header << request.base();
        over.trace->header_sent(header.str(), {});
    }
    const std::string stage = "waiting for the proxy " + proxy.shown + " to open a tunnel to";
    // The write and the read share one point in time, so a slow write leaves less time for the
    // answer.
    error_code error = over.run_step(
        deadline, stage, [&](auto done) { http::async_write(over.socket(), request, done); });
    if (error)
        throw over.cannot_connect("sending CONNECT to the proxy failed: " +
                                      error_text(error, "proxy"),
                                  advice_for(error));
    // A read can take in more than the header. The surplus stays in this buffer and would be lost
    // to whoever reads the socket next, so it must be empty at the end.
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    // A tunnel's answer has no body, whatever its fields say.
    parser.skip(true);
    error = over.run_step(
        deadline, stage, [&](auto done) { http::async_read(over.socket(), buffer, parser, done); });
    if (error)
        throw over.cannot_connect("the proxy's answer to CONNECT: " + error_text(error, "proxy"),
                                  advice_for(error));
    const auto& answer = parser.get();
    if (over.trace != nullptr) {
        std::ostringstream header;
        header << answer.base();
        over.trace->header_received(header.str());
    }
    // Whether credentials went with the request tells what is to be mended.
    std::string wanted;
    if (answer.result() == http::status::proxy_authentication_required)
        wanted = proxy.has_credentials
                     ? " (proxy authentication required; the credentials sent were refused)"
                     : " (proxy authentication required; no credentials were sent)";
    // Integer division keeps the class of the status: 200 and 204 give 2 and pass, 407 gives 4 and
    // throws.
    if (answer.result_int() / 100 != 2)
        throw over.cannot_connect("the proxy answered CONNECT with HTTP " +
                                      std::to_string(answer.result_int()) + " " +
                                      std::string(answer.reason()) + wanted,
                                  advice_for(answer.result()));
    // The server speaks only when spoken to: anything more came from the proxy.
    if (buffer.size() != 0)
        throw over.cannot_connect("the proxy sent more than its answer to CONNECT");
}

} // namespace wsd::net
