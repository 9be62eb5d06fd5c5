// The WebSocket connection to the segment server, over plain TCP (ws://) or TLS (wss://), directly
// or through an HTTP or SOCKS5 proxy. Every wait is bounded by the timeout, and ended at once by
// the stop token of the plan's settings (throwing stop_failure()). The steps of connecting
// are in net/; the opening handshake, reads, writes and the close are here.
#pragma once

#include "download/session/connect_plan.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wsd {

namespace net {
struct channel;
struct endpoint;
} // namespace net

class connection {
  public:
    // Resolves, connects (through the plan's proxy, when it has one), verifies the server's
    // certificate for wss:// and performs the opening handshake with the plan's Origin and extra
    // header lines, all within one timeout; throws failure otherwise. The plan outlives it. With
    // -L, a handshake answered with a move is made again where it points, each move told to
    // `note`; the plan keeps the last, for the connections after this one to go straight there.
    explicit connection(const connect_plan& plan,
                        const std::function<void(const std::string&)>& note = {});
    ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // The URI as diagnostics show it.
    const std::string& uri() const;
    // The subprotocol agreed on (--subprotocol); empty where none was offered.
    const std::string& subprotocol() const { return subprotocol_; }

    // Sends the payload as one binary message.
    void send_binary(std::string_view payload);

    struct received {
        std::size_t size;  // bytes stored at the front of the given span
        bool message_done; // the last byte of the message has been read
    };
    // Reads the next bytes of the current message (fragments joined, control frames handled by
    // the library) into `into`. `awaited` names what is being waited for, for diagnostics.
    received read_some(std::span<char> into, const std::string& awaited);

    // Reads one whole message; of one longer than `longest` bytes only the first longest + 1, so
    // that the caller sees that it is too long without holding all of it.
    std::string read_message(const std::string& awaited, std::size_t longest);

    // Ends the connection with the closing handshake and releases it; nothing may follow. The
    // download is complete by then, so a server that is already gone or slow to answer does not
    // fail the run.
    void close();

  private:
    // A move that -L may follow: the status line's words and the Location.
    struct handshake_move {
        std::string status;
        std::string location;
    };
    // Connects to `where` and makes the handshake there; the move it was answered with, where it
    // is one that -L follows.
    std::optional<handshake_move> open(const net::plan& made, const net::endpoint& where);

    std::unique_ptr<net::channel> channel_;
    std::string subprotocol_;
};

} // namespace wsd
