// A WebSocket server on 127.0.0.1 that plays a fixed script against wsd and records what wsd sent.
// Every connection plays the script from its start, or the script given for it; the io runs on
// the server's own thread.
#pragma once

#include "peer/segment_peer.hpp"
#include "peer/tls_identity.hpp"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace wsd_test {

// One step the server takes in reply to a client message.
struct action {
    enum class kind { text, binary, ping, close_frame, drop, reset, raw, trickle, stall, freeze };
    kind what;
    // The message, the close reason, or the bytes written beneath the WebSocket framing.
    std::string payload = {};
    std::size_t fragments = 1;
    std::chrono::milliseconds pause = {};
    // How many times raw bytes are written.
    std::size_t times = 1;
};

// A text or binary message, sent as `fragments` frames of about equal length.
action text(std::string payload, std::size_t fragments = 1);
action binary(std::string payload, std::size_t fragments = 1);
action ping();
// A WebSocket close frame, with a reason when given; the server then ends the connection.
action close_frame(std::string reason = "");
// The TCP connection ends (FIN) without a close frame.
action drop();
// The TCP connection is reset (RST): SO_LINGER 0, then close.
action reset();
// Bytes written as they are, beneath the WebSocket framing.
action raw(std::string bytes);
// Bytes written as they are, `times` times over: until then, or until the client leaves.
action flood(std::string bytes, std::size_t times);
// Bytes written as they are, one at a time with `pause` after each.
action trickle(std::string bytes, std::chrono::milliseconds pause);
// Nothing more is sent; the server reads (and answers pings and close frames) until the client
// leaves.
action stall();
// Nothing more is sent and nothing is read above TCP: a close frame goes unanswered.
action freeze();

// A server frame as it goes on the wire: FIN (unless not `final`), the opcode (2: binary), the
// length in the shortest form, and the payload, masked with a fixed key when `masked`.
std::string frame_bytes(std::string_view payload, unsigned char opcode = 2, bool masked = false,
                        bool final = true);

// The frames of the segment protocol.
action segment(std::string media);
action end_marker(std::string payload = std::string(wsd_peer::end_marker));
// An answer to an offset request: one segment frame per media string, then an end marker.
template <class... Media> std::vector<action> answer(Media... media) {
    return {segment(std::move(media))..., end_marker()};
}

// What a TLS server's self-signed certificate names and when it is valid, relative to now.
struct certificate_terms {
    std::string host = "127.0.0.1";
    std::chrono::seconds not_before = std::chrono::hours(-1);
    std::chrono::seconds not_after = std::chrono::hours(24);
};

struct script {
    // replies[i] answers the client's i-th message: the opening message, then each offset request.
    // After the last reply the server sends nothing more (a stall, should the client wait).
    std::vector<std::vector<action>> replies = {};
    // Written as the HTTP response to the handshake request instead of accepting it; then the
    // connection ends.
    std::optional<std::string> handshake_reply = std::nullopt;
    // Header lines added to the response that accepts the handshake.
    std::vector<std::pair<std::string, std::string>> handshake_headers = {};
    // Takes connections but never answers, not even a TLS handshake.
    bool mute = false;
    // When not empty, the server speaks no HTTP and no TLS: it answers each read of what the client
    // sent with the next of these bytes, then reads until the client leaves.
    std::vector<std::string> raw_answers = {};
    // When given, the n-th connection plays connections[n] (its replies, handshake_reply,
    // handshake_headers, mute and raw_answers) instead of the fields above, and every connection
    // past the last plays the last.
    std::vector<script> connections = {};
    // The server's own, for every connection.
    // Presented instead of a self-signed certificate made from `certificate`.
    std::optional<wsd_peer::tls_identity> identity = std::nullopt;
    // When not empty, the client must present a certificate that this authority vouches for.
    std::string client_authority_pem = "";
    // Where the server listens: 127.0.0.1 or ::1.
    std::string address = "127.0.0.1";
    bool tls = false;
    certificate_terms certificate = {};
};

// An HTTP response that refuses the handshake, with a body when given.
std::string http_refusal(const std::string& status_line, const std::string& body = "");

struct message {
    bool binary;
    std::string payload;
    bool operator==(const message&) const = default;
};

struct connection_record {
    std::string peer_address; // where the connection came from
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<message> messages;
    std::string ended_by;
    // A TLS connection whose handshake resumed a session of an earlier one.
    bool tls_resumed = false;
    // When the server took the connection, and when it was done with it.
    std::chrono::steady_clock::time_point accepted_at;
    std::chrono::steady_clock::time_point ended_at;

    std::vector<std::string> header_values(std::string_view name) const;
};

class scripted_server {
  public:
    explicit scripted_server(script played);
    ~scripted_server(); // NOLINT(bugprone-exception-escape): see its definition
    scripted_server(const scripted_server&) = delete;
    scripted_server& operator=(const scripted_server&) = delete;

    unsigned short port() const { return port_; }
    // "ws://127.0.0.1:PORT" + target (the address in brackets for ::1), or wss:// for a TLS server.
    std::string uri(std::string_view target = "/") const;
    // The self-signed certificate of a TLS server, for the client to trust.
    const std::string& certificate_pem() const { return certificate_pem_; }

    // Waits until the connections together have carried `count` client messages, or `bound`
    // has passed; says which.
    bool await_messages(std::size_t count, std::chrono::milliseconds bound) const;
    // Waits until `count` connections have been accepted, or `bound` has passed; says which.
    bool await_connections(std::size_t count, std::chrono::milliseconds bound) const;

    // Waits (bounded) for the clients to leave, stops the server and returns what each connection
    // carried, in the order they were accepted. Call it after the client has exited.
    const std::deque<connection_record>& finish();

  private:
    void accept_next();
    // What the connection accepted after `earlier` others plays.
    const script& script_for(std::size_t earlier) const;

    script script_;
    boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
    std::string certificate_pem_;
    std::deque<connection_record> connections_;
    std::atomic<std::size_t> messages_seen_ = 0;
    std::atomic<std::size_t> connections_accepted_ = 0;
    // Declared after what the sessions use, so that their frames are destroyed first.
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    unsigned short port_ = 0;
    std::future<void> stopped_;
    std::thread thread_;
};

// A loopback port on which nothing listens, for as long as the test program runs.
unsigned short unused_port();

} // namespace wsd_test
