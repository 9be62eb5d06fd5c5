// Real proxy programs (tinyproxy for HTTP CONNECT, microsocks for SOCKS5) run by a test on
// 127.0.0.1, each with a generated configuration and a port of its own.
#pragma once

#include "scripted_server.hpp"
#include "wsd_process.hpp"

#include <optional>
#include <string>
#include <vector>

namespace wsd_test {

struct proxy_settings {
    enum class program { tinyproxy, microsocks } which;
    // Credentials the proxy asks for; none when empty.
    std::string user = "";
    std::string password = "";
    // tinyproxy: the only ports a CONNECT may reach; any port when empty.
    std::vector<unsigned short> connect_ports = {};
};

class proxy_process {
  public:
    // Starts the proxy and waits (bounded) until it takes connections; throws if it never does.
    explicit proxy_process(proxy_settings settings);
    ~proxy_process();
    proxy_process(const proxy_process&) = delete;
    proxy_process& operator=(const proxy_process&) = delete;

    unsigned short port() const { return port_; }
    // scheme://[USER:PASSWORD@]127.0.0.1:PORT with the proxy's own credentials.
    std::string url(const std::string& scheme) const;
    // Ends the proxy at once, as a crash would: the tunnels through it break.
    void kill();

  private:
    // Starts the proxy on port_; whether it takes connections within 5 s.
    bool start();

    proxy_settings settings_;
    temp_dir dir_;
    unsigned short port_ = 0;
    std::optional<wsd_run> run_;
};

// What a proxy URL of a test points at: the proxy program when settings are given, otherwise a
// scripted server that plays the proxy (`played`), one that takes connections and never answers
// (`silent`), or a port where nothing listens.
class proxy_stand_in {
  public:
    proxy_stand_in(const std::optional<proxy_settings>& settings, bool silent,
                   const std::optional<script>& played = std::nullopt);
    unsigned short port() const { return port_; }

  private:
    std::optional<proxy_process> proxy_;
    std::optional<scripted_server> scripted_;
    unsigned short port_ = 0;
};

// scheme://[USER[:PASSWORD]@]127.0.0.1:PORT, the user and the password where not empty.
std::string loopback_url(const std::string& scheme, unsigned short port,
                         const std::string& user = "", const std::string& password = "");

// The address the proxies connect from, so that a server can tell a tunnel from a direct client.
inline const std::string proxy_outgoing_address = "127.0.0.2";

} // namespace wsd_test
