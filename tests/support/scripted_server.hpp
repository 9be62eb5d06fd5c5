// A WebSocket server on 127.0.0.1 that plays a fixed script against wsd and records what wsd sent.
// Every connection plays the script from its start; the io runs on the server's own thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <deque>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace wsd_test {

// One step the server takes in reply to a client message.
struct action {
    enum class kind { text, binary, ping, close_frame, drop, raw, raw_then_drop, stall };
    kind what;
    std::string payload;
    std::size_t fragments = 1;
};

// A text or binary message, sent as `fragments` frames of about equal length.
action text(std::string payload, std::size_t fragments = 1);
action binary(std::string payload, std::size_t fragments = 1);
action ping();
// A WebSocket close frame; the server then ends the connection.
action close_frame();
// The TCP connection ends (FIN) without a close frame.
action drop();
// The start of a binary frame that announces `payload` but carries only half of it, then a drop.
action drop_mid_frame(std::string_view payload);
// Bytes written as they are, beneath the WebSocket framing.
action raw(std::string bytes);
// Nothing more is sent; the server reads until the client leaves.
action stall();

// The frames of the segment protocol.
action segment(std::string media);
action end_marker(std::string payload = "");
// An answer to an offset request: one segment frame per media string, then an end marker.
template <class... Media> std::vector<action> answer(Media... media) {
    return {segment(std::move(media))..., end_marker()};
}

struct script {
    // replies[i] answers the client's i-th message: the opening message, then each offset request.
    // After the last reply the server sends nothing more (a stall, should the client wait).
    std::vector<std::vector<action>> replies = {};
    // Refuses the handshake with this HTTP status instead of accepting it.
    unsigned refuse_status = 0;
    bool tls = false;
};

struct message {
    bool binary;
    std::string payload;
    bool operator==(const message&) const = default;
};

struct connection_record {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<message> messages;
    std::string ended_by;

    std::vector<std::string> header_values(std::string_view name) const;
};

class scripted_server {
  public:
    explicit scripted_server(script played);
    ~scripted_server();
    scripted_server(const scripted_server&) = delete;
    scripted_server& operator=(const scripted_server&) = delete;

    unsigned short port() const { return port_; }
    // "ws://127.0.0.1:PORT" + target, or wss:// for a TLS server.
    std::string uri(std::string_view target = "/") const;
    // The self-signed certificate of a TLS server, for the client to trust.
    const std::string& certificate_pem() const { return certificate_pem_; }

    // Waits (bounded) for the clients to leave, stops the server and returns what each connection
    // carried. Call it after the client has exited.
    const std::deque<connection_record>& finish();

  private:
    void accept_next();

    script script_;
    boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
    std::string certificate_pem_;
    std::deque<connection_record> connections_;
    // Declared after what the sessions use, so that their frames are destroyed first.
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    unsigned short port_ = 0;
    std::future<void> stopped_;
    std::thread thread_;
};

// A loopback port on which nothing listens.
unsigned short unused_port();

} // namespace wsd_test
