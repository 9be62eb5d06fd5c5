#include "download/session/connection.hpp"

#include "download/console/trace_log.hpp"
#include "download/failure.hpp"
#include "download/net/address_race.hpp"
#include "download/net/channel.hpp"
#include "download/net/error_text.hpp"
#include "download/net/http_tunnel.hpp"
#include "download/net/plan.hpp"
#include "download/net/retry_advice.hpp"
#include "download/net/route.hpp"
#include "download/net/socks_tunnel.hpp"
#include "download/net/tls.hpp"
#include "download/net/uri.hpp"
#include "download/protocol/handshake_header.hpp"
#include "download/time_value.hpp"

#include <boost/algorithm/string/find.hpp>
#include <boost/algorithm/string/join.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

namespace wsd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using clock = std::chrono::steady_clock;

namespace {

// The words of a refusal where a reason for it may be told: its reason phrase and the start of
// its body.
std::string refusal_text(const websocket::response_type& refusal) {
    constexpr std::size_t looked_at = 4096;
    return std::string(refusal.reason()) + " " + refusal.body().substr(0, looked_at);
}

bool names_word(const std::string& text, const char* word) {
    return !boost::algorithm::ifind_first(text, word).empty();
}

// Whether a refusal's reason or the start of its body says that a client certificate is missing,
// as nginx's 400 "No required SSL certificate was sent" does.
bool names_missing_certificate(const websocket::response_type& refusal) {
    const std::string text = refusal_text(refusal);
    return names_word(text, "certificate") &&
           (names_word(text, "required") || names_word(text, "missing"));
}

// Whether a refusal speaks of a subprotocol, in its words or a header line, as servers that
// require one refuse a client that offers none.
bool names_subprotocol(const websocket::response_type& refusal) {
    std::string text = refusal_text(refusal);
    for (const auto& field : refusal)
        text.append(" ").append(field.name_string()).append(": ").append(field.value());
    return names_word(text, "subprotocol") || names_word(text, "Sec-WebSocket-Protocol");
}

// What to try where the server wants a subprotocol, `named` where it says which.
std::string subprotocol_hint(const std::string& named, const std::vector<std::string>& offered) {
    if (!offered.empty())
        return " (it wants a subprotocol other than those offered: " +
               boost::algorithm::join(offered, ", ") + ")";
    return is_token(named) ? " (it wants a subprotocol: try --subprotocol " + named + ")"
                           : " (it wants a subprotocol: see --subprotocol)";
}
std::string subprotocol_hint(const websocket::response_type& refusal,
                             const std::vector<std::string>& offered) {
    return subprotocol_hint(std::string(refusal[http::field::sec_websocket_protocol]), offered);
}

// The moves -L follows; 300, 304 and 305 are no moves of one resource.
bool followed_move(http::status status) {
    using s = http::status;
    return status == s::moved_permanently || status == s::found || status == s::see_other ||
           status == s::temporary_redirect || status == s::permanent_redirect;
}

// The subprotocol the server agreed on: one of those offered, named alone; none where none was
// offered and none is named. Throws where the answer is otherwise.
std::string agreed_subprotocol(const net::channel& c, const websocket::response_type& answer,
                               const std::vector<std::string>& offered) {
    std::vector<std::string> named;
    const auto [first, last] = answer.equal_range(http::field::sec_websocket_protocol);
    for (auto field = first; field != last; ++field)
        named.emplace_back(field->value());
    if (named.empty() && offered.empty())
        return "";
    std::string shown = boost::algorithm::join(named, ", ");
    if (named.empty())
        throw c.cannot_connect(
            "the server answered the handshake without Sec-WebSocket-Protocol: it agreed to none "
            "of the subprotocols offered (" +
            boost::algorithm::join(offered, ", ") + ")");
    if (named.size() == 1 && std::find(offered.begin(), offered.end(), shown) != offered.end())
        return shown;
    throw c.cannot_connect("the server answered the handshake with Sec-WebSocket-Protocol \"" +
                           shown + "\", which was not offered" +
                           (offered.empty()
                                ? subprotocol_hint(shown, offered)
                                : " (offered: " + boost::algorithm::join(offered, ", ") + ")"));
}

// The lines of a handshake's request or response, as they went.
template <class Message> std::string header_text(const Message& message) {
    std::ostringstream header;
    header << message.base();
    return header.str();
}

// --speed-limit's bound passed: as a timeout, worth another attempt as timeouts are.
failure too_slow(const net::channel& c, const std::string& awaited) {
    const transfer_pace& pace = c.speed->settings();
    return failure(failure_kind::timeout,
                   "slower than --speed-limit " + std::to_string(pace.speed_limit) +
                       " bytes/s for " +
                       seconds_text(std::chrono::duration<double>(pace.speed_time).count()) +
                       " s while " + awaited + " was awaited from " + c.uri,
                   retry_advice::try_again);
}

// How many bytes of the message being read are still to come where its last frame is being
// read; nothing while more frames may follow. Beast tells it through its hint for the next read:
// the bytes left of a final frame, or else at least the size offered.
template <class Stream> std::optional<std::uint64_t> bytes_to_come(const Stream& ws) {
    constexpr std::size_t offered = std::numeric_limits<std::size_t>::max();
    const std::size_t hint = ws.read_size_hint(offered);
    return hint == offered ? std::nullopt : std::optional<std::uint64_t>(hint);
}

// Connects the channel's socket to `to` by `deadline`: directly, or through the plan's proxy.
void connect_by_route(net::channel& c, const net::plan& made, const net::endpoint& to,
                      clock::time_point deadline) {
    const connection_settings& settings = made.settings;
    if (!made.proxy) {
        net::connect_socket(c, to.host, to.port, settings.family, deadline, false);
        return;
    }
    const net::proxy_endpoint& proxy = *made.proxy;
    net::connect_socket(c, proxy.host, proxy.port, settings.family, deadline, true);
    // Each kind of proxy has its tunnel in a file of its own.
    switch (proxy.kind) {
    case net::proxy_kind::http:
        net::open_http_tunnel(c, proxy, to, deadline);
        break;
    case net::proxy_kind::socks5:
    case net::proxy_kind::socks5h:
        net::open_socks_tunnel(c, proxy, to, settings.family, deadline);
        break;
    }
}

// A TLS record begins with its type, a handshake (22) or an alert (21), then the major version.
bool begins_tls_record(const std::string& first) {
    return first.size() == 2 && (first[0] == '\x16' || first[0] == '\x15') && first[1] == '\x03';
}

// Whether the port of `where`, reached at `to` by the plan's route, answers a TLS client as a TLS
// server does: a fresh connection is offered a handshake, which checks no certificate, offers
// none and carries nothing; it counts where it completes or its answer begins as a TLS record.
// Bounded by a few seconds: a port that hangs up, refuses or keeps silent is no TLS one.
bool port_speaks_tls(const net::plan& made, const net::endpoint& where, const net::endpoint& to) {
    constexpr std::chrono::milliseconds longest_probe(3000);
    const connection_settings& settings = made.settings;
    // Nothing of the command line's TLS files or kept sessions goes along.
    asio::ssl::context context(asio::ssl::context::tls_client);
    net::tls_sessions none(context);
    net::channel probe(where.shown, std::min(settings.timeout, longest_probe), &context,
                       settings.stop);
    probe.pinned = &settings.pinned;
    const auto deadline = probe.deadline();
    try {
        connect_by_route(probe, made, to, deadline);
        net::tls_handshake(probe, where, true, none, deadline);
        return true;
    } catch (const failure&) {
        probe.check_stop();
        return begins_tls_record(probe.first_bytes());
    }
}

} // namespace

connection::connection(const connect_plan& plan,
                       const std::function<void(const std::string&)>& note) {
    const net::plan& made = *plan.plan_;
    auto [where, uri] = made.destination();
    while (const auto moved = open(made, where)) {
        const net::channel& c = *channel_;
        const auto to = net::moved_uri(uri, moved->location);
        if (!to)
            throw c.cannot_connect("the server moved the handshake to \"" +
                                   net::uri_without_userinfo(moved->location) +
                                   "\", which is no ws://, wss://, http:// or https:// URI");
        // A Location that cannot be connected to is told without its user information.
        net::split_uri(net::uri_without_userinfo(*to));
        net::endpoint next = net::split_uri(*to);
        next.shown = net::uri_without_userinfo(*to);
        if (where.tls && !next.tls)
            throw c.cannot_connect("the server moved the handshake to " + next.shown +
                                   ", which wsd does not follow: it would leave TLS");
        switch (made.record_move(next, *to)) {
        case net::plan::move_refusal::loop:
            throw c.cannot_connect("the server moved the handshake to " + next.shown +
                                   ", where it was before: a loop");
        case net::plan::move_refusal::too_many:
            throw c.cannot_connect("the server moved the handshake to " + next.shown +
                                   ", one move more than --max-redirs " +
                                   std::to_string(made.settings.max_moves) + " allows");
        case net::plan::move_refusal::none:
            break;
        }
        std::string told = "HTTP " + moved->status + ": following the move from " +
                           net::uri_without_userinfo(uri) + " to " + next.shown;
        c.tell([&] { return told; });
        if (note)
            note(told);
        where = std::move(next);
        uri = *to;
    }
}

std::optional<connection::handshake_move> connection::open(const net::plan& made,
                                                           const net::endpoint& where) {
    const connection_settings& settings = made.settings;
    channel_ = std::make_unique<net::channel>(where.shown, settings.timeout,
                                              where.tls ? &made.tls_shared->context() : nullptr,
                                              settings.stop);
    net::channel& c = *channel_;
    c.trace = settings.trace.get();
    c.rates = made.budget;
    c.speed.emplace(settings.pace);
    c.pinned = &settings.pinned;
    // Where the socket or the proxy's tunnel goes; the URI's host stays in Host, SNI and the
    // certificate's check.
    const std::optional<net::endpoint> routed = net::routed(where, settings.routes);
    const net::endpoint& to = routed ? *routed : where;
    if (routed)
        c.through = " (--connect-to " + routed->authority + ")";
    c.tell([&] {
        return "Connecting to " + where.shown +
               (routed ? " by way of " + routed->authority + " (--connect-to)" : "") +
               (made.proxy ? " through the proxy " + made.proxy->shown : "");
    });
    // One bound for the whole of connecting, the proxy's part and the handshakes included.
    const auto deadline = c.deadline();

    if (made.proxy)
        c.through += " through the proxy " + made.proxy->shown;
    connect_by_route(c, made, to, deadline);
    error_code error;
    // Offset requests are small and each waits for its answer: send them at once.
    c.socket().set_option(tcp::no_delay(true), error);
    if (where.tls)
        net::tls_handshake(c, where, settings.tls.insecure, made.tls_shared->sessions(), deadline);

    const std::string& origin = settings.origin;
    // A move to another host (another name or port) takes none of the credentials along: neither
    // the URI's nor an Authorization or Cookie line, nor the cookies of --cookie-file.
    const net::endpoint& given = made.server();
    const bool elsewhere = !beast::iequals(where.host, given.host) || where.port != given.port;
    const net::endpoint& account = where.has_credentials || elsewhere ? where : given;
    extra_header kept_headers;
    std::copy_if(settings.headers.begin(), settings.headers.end(), std::back_inserter(kept_headers),
                 [&](const auto& header) {
                     return !elsewhere || (!beast::iequals(header.first, "Authorization") &&
                                           !beast::iequals(header.first, "Cookie"));
                 });
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::vector<cookie> cookies =
        elsewhere
            ? std::vector<cookie>{}
            : matching_cookies(settings.cookies, where.host,
                               where.target.substr(0, where.target.find('?')), where.tls, now);
    if (!settings.cookies.empty())
        c.tell([&] {
            return std::to_string(cookies.size()) + " of the " +
                   std::to_string(settings.cookies.size()) + " cookies of --cookie-file match";
        });
    const extra_header request_headers = with_cookies(kept_headers, cookie_line(cookies));
    const bool authorization_given =
        std::any_of(request_headers.begin(), request_headers.end(), [](const auto& header) {
            return beast::iequals(header.first, "Authorization");
        });
    const std::string offered = boost::algorithm::join(settings.subprotocols, ", ");
    websocket::response_type response;
    error = std::visit(
        [&](auto& ws) {
            // A message may be as large as the download, so the bound is the greatest length that
            // RFC 6455 allows: a frame length with its most significant bit set is refused as it
            // is read, not waited for.
            ws.read_message_max(std::numeric_limits<std::int64_t>::max());
            ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
                request.set(http::field::origin, origin);
                if (!offered.empty())
                    request.set(http::field::sec_websocket_protocol, offered);
                // The set's one User-Agent replaces the library's in place; the other lines go
                // in their order.
                for (const auto& [name, value] : request_headers) {
                    if (beast::iequals(name, "User-Agent"))
                        request.set(http::field::user_agent, value);
                    else
                        request.insert(name, value);
                }
                // As curl does; an Authorization line of the command line wins.
                if (account.has_credentials && !authorization_given)
                    request.set(http::field::authorization,
                                net::basic_credentials(account.user, account.password));
                if (c.trace != nullptr)
                    c.trace->header_sent(header_text(request), settings.secret_headers);
            }));
            if (c.trace != nullptr && c.trace->tracing())
                ws.control_callback([&c](websocket::frame_type kind, beast::string_view payload) {
                    const char* names[] = {"close", "ping", "pong"};
                    c.trace->frame(false, names[static_cast<int>(kind)], payload.size(), payload);
                });
            return c.run_step(deadline, "in the WebSocket handshake with", [&](auto done) {
                ws.async_handshake(response, where.host_header, where.target, done);
            });
        },
        c.websocket);
    // A server that hung up without a byte gave no answer to show.
    if (c.trace != nullptr && response.result_int() != 0 && !c.first_bytes().empty())
        c.trace->header_received(header_text(response));
    if (error == websocket::error::upgrade_declined) {
        const std::string status =
            std::to_string(response.result_int()) + " " + std::string(response.reason());
        const std::string location(response[http::field::location]);
        const bool redirect = response.result_int() / 100 == 3 && !location.empty();
        if (redirect && settings.follow_moves && followed_move(response.result()))
            return handshake_move{status, location};
        const bool certificate_wanted =
            response.result() == http::status::bad_request && names_missing_certificate(response);
        const bool subprotocol_wanted =
            response.result_int() / 100 == 4 && names_subprotocol(response);
        throw c.cannot_connect(
            "the server refused the WebSocket handshake with HTTP " + status +
                (redirect ? " (it points to " + net::uri_without_userinfo(location) +
                                (followed_move(response.result()) ? ", which wsd follows with -L)"
                                                                  : ", which wsd does not follow)")
                          : "") +
                (certificate_wanted ? " (it wants a client certificate: see --cert)" : "") +
                (response.result() == http::status::ok
                     ? " (the URI is no WebSocket endpoint: it answers as a web page does)"
                     : "") +
                (subprotocol_wanted ? subprotocol_hint(response, settings.subprotocols) : ""),
            net::advice_for(response.result()));
    }
    if (error) {
        const std::string first = c.first_bytes();
        // OpenSSL hangs up on a plain request without a byte: only a TLS handshake tells.
        const bool hung_up = !where.tls && first.empty() &&
                             (net::closed_by_peer(error) || error == asio::error::connection_reset);
        std::string hint;
        if (!where.tls && begins_tls_record(first))
            hint = " (should the port speak TLS, wss:// may be meant)";
        if (hung_up) {
            c.tell([&] {
                return "The server hung up without a byte: probing whether " + to.authority +
                       " speaks TLS";
            });
            if (port_speaks_tls(made, where, to))
                hint = " (the port speaks TLS: wss:// may be meant)";
        }
        throw c.cannot_connect("WebSocket handshake failed: " + net::error_text(error) + hint,
                               net::advice_for(error));
    }
    // No extension is offered, and one would change what the frames mean: RFC 6455 has the
    // client fail the connection. So has a subprotocol that was not offered.
    if (const auto found = response.find(http::field::sec_websocket_extensions);
        found != response.end())
        throw c.cannot_connect("the server answered the handshake with " +
                               std::string(found->name_string()) + " \"" +
                               std::string(found->value()) + "\", which was not offered");
    subprotocol_ = agreed_subprotocol(c, response, settings.subprotocols);
    if (!subprotocol_.empty())
        c.tell([&] { return "Subprotocol agreed: " + subprotocol_; });
    c.read_tls_directly();
    return std::nullopt;
}

connection::~connection() = default;

const std::string& connection::uri() const {
    return channel_->uri;
}

void connection::send_binary(std::string_view payload) {
    net::channel& c = *channel_;
    if (c.trace != nullptr && c.trace->tracing())
        c.trace->frame(true, "binary message", payload.size(), payload);
    error_code error;
    const bool in_time = std::visit(
        [&](auto& ws) {
            ws.binary(true);
            return c.run_blocking(
                c.deadline(),
                [&] { ws.write(asio::buffer(payload.data(), payload.size()), error); }, false);
        },
        c.websocket);
    if (!in_time)
        throw c.timed_out("sending to " + c.uri);
    net::as_through_asio(error);
    if (error)
        throw failure(failure_kind::exchange,
                      "connection to " + c.uri + " failed while sending: " + net::error_text(error),
                      retry_advice::try_again);
}

connection::received connection::read_some(std::span<char> into, const std::string& awaited) {
    net::channel& c = *channel_;
    std::size_t size = 0;
    bool message_done = false;
    bool binary = false;
    std::optional<std::uint64_t> to_come;
    websocket::close_reason closed_with;
    // --limit-rate pauses before the read, and the pause counts toward neither bound in time.
    clock::duration pause{};
    into = into.first(c.rates->before_read(into.size(), pause));
    c.speed->paused(pause);
    const auto slow_by = c.speed->deadline();
    const auto deadline = std::min(c.deadline(), slow_by);
    error_code error;
    // Blocking reads bounded by the deadline: a frame mostly arrives whole, and then costs one
    // system call, not a turn of the event loop for each read.
    const bool in_time = std::visit(
        [&](auto& ws) {
            const bool done = c.run_blocking(
                deadline,
                [&] { size = ws.read_some(asio::buffer(into.data(), into.size()), error); }, true);
            message_done = ws.is_message_done();
            binary = ws.got_binary();
            if (!message_done && c.trace != nullptr && c.trace->tracing())
                to_come = bytes_to_come(ws);
            closed_with = ws.reason();
            return done;
        },
        c.websocket);
    if (!in_time)
        throw deadline == slow_by ? too_slow(c, awaited)
                                  : c.timed_out("waiting for " + awaited + " from " + c.uri);
    net::as_through_asio(error);
    c.rates->took(size);
    if (!c.speed->received(size))
        throw too_slow(c, awaited);
    // Beast joins the frames of a fragmented message, and answers pings itself.
    if (c.trace != nullptr && c.trace->tracing())
        c.trace->received(c.traced, {into.data(), size}, message_done,
                          binary ? "binary message" : "text message", to_come);
    if (error == websocket::error::closed)
        throw failure(
            failure_kind::exchange,
            "the server at " + c.uri + " closed the connection while " + awaited + " was awaited" +
                (closed_with.code == websocket::close_code::none
                     ? ""
                     : ", with close code " + std::to_string(closed_with.code)) +
                (closed_with.reason.empty()
                     ? ""
                     : " (\"" + std::string(closed_with.reason.data(), closed_with.reason.size()) +
                           "\")"),
            retry_advice::try_again);
    if (error) {
        // Beast's account of the bound set above would blame a limit of this program's own.
        const std::string why = error == websocket::error::message_too_big
                                    ? "the server sent a frame length with its most significant "
                                      "bit set, which RFC 6455 forbids"
                                    : net::error_text(error);
        throw failure(failure_kind::exchange,
                      "connection to " + c.uri + " failed while " + awaited +
                          " was awaited: " + why,
                      net::exchange_advice(error));
    }
    return {size, message_done};
}

std::string connection::read_message(const std::string& awaited, std::size_t longest) {
    std::string message;
    std::size_t used = 0;
    for (bool done = false; !done && used <= longest;) {
        // Grown only when full: a message in many small fragments costs no more than its bytes.
        if (used == message.size())
            message.resize(std::min(std::max<std::size_t>(4096, message.size() * 2), longest + 1));
        const auto got = read_some(std::span<char>(message).subspan(used), awaited);
        used += got.size;
        done = got.message_done;
    }
    message.resize(used);
    return message;
}

void connection::close() {
    // Neither an error nor running out of time matters here: the download is complete. A server
    // that does not answer the closing handshake is not waited for long.
    constexpr std::chrono::milliseconds longest_close(5000);
    net::channel& c = *channel_;
    std::visit(
        [&](auto& ws) {
            error_code ignored;
            c.run_blocking(
                clock::now() + std::min(c.timeout, longest_close),
                [&] { ws.close(websocket::close_code::normal, ignored); }, false);
        },
        c.websocket);
    // The socket is given back before the save.
    channel_.reset();
}

} // namespace wsd
