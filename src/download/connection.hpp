// The WebSocket connection to the segment server, over plain TCP (ws://) or TLS (wss://), directly
// or through an HTTP or SOCKS5 proxy. Every wait is bounded by the timeout; the only module that
// sees Beast, Asio and OpenSSL.
#pragma once

#include "download/download_request.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace wsd {

// What connecting needs of a ws:// or wss:// URI.
struct endpoint {
    bool tls;
    std::string host;        // for the resolver, SNI and certificate checks: no brackets
    std::string port;        // as given, or the scheme's default
    std::string host_header; // as the Host header carries it: the port only when not the default
    std::string target;      // path and query
    bool host_is_address;    // an IP literal, which takes no SNI
    std::string authority;   // host and port, as a proxy is asked for them
    std::string shown;       // the URI as diagnostics show it: without a password
    // User information of the URI, percent-decoded, sent as Basic authorization.
    bool has_credentials = false;
    std::string user;
    std::string password;
};

// Splits the URI; throws failure when it is no ws:// or wss:// URI with a host.
endpoint split_uri(const std::string& uri);

// The URI as diagnostics show it, without a password, as split_uri shows it; text that is no URI
// at all as it is.
std::string shown_uri(const std::string& uri);

// Checks what the command line gave for connecting: the proxy URL, and that the TLS files can be
// read and the key fits the certificate. Throws failure (command_line) with the reason otherwise.
void check_connection_settings(const download_request& request);

class connection {
  public:
    // Resolves, connects, verifies the server's certificate for wss:// and performs the opening
    // handshake with the request's Origin and extra header lines; throws failure otherwise.
    explicit connection(const download_request& request);
    ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // The URI as diagnostics show it.
    const std::string& uri() const;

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
    struct state;
    std::unique_ptr<state> state_;
};

} // namespace wsd
