/*
 * Starts a real proxy program on a loopback port and holds it for the length of a test. The
 * constructor picks a port, `start` turns the settings into a configuration file or arguments,
 * launches the program and polls until a connection succeeds; a failed attempt is killed and
 * repeated on a new port. `proxy_stand_in` chooses between such a program, a scripted server and a
 * port with no listener, and gives the test just the port.
 */
#include "proxy_process.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace wsd_test {

namespace {

std::string installed(const std::string& name) {
    // The directories are tried in this order and the first executable match wins; PATH is not
    // consulted.
    for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/usr/local/bin/"}) {
        if (access((dir + name).c_str(), X_OK) == 0) {
            return dir + name;
        }
    }
    throw std::runtime_error(name + " is not installed: scripts/setup.sh installs it");
}

// A loopback port that no socket holds now, for a program that must be told where to listen.
unsigned short free_port() {
    const int chooser = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port in `address` is still 0, which makes the kernel choose one; `getsockname` then
    // writes the choice back into `address`.
    if (chooser < 0 || bind(chooser, reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
        getsockname(chooser, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("no free loopback port");
    }
    // The proxy has to bind this port itself, so it must be released before it is returned.
    close(chooser);
    return ntohs(address.sin_port);
}

bool takes_connections(unsigned short port) {
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = probe >= 0 && connect(probe, reinterpret_cast<const sockaddr*>(&address),
                                                 sizeof address) == 0;
    if (probe >= 0) {
        close(probe);
    }
    return connected;
}

std::string tinyproxy_config(const proxy_settings& settings, unsigned short port) {
    // Listen is where clients reach the proxy, Bind the address it connects out from. The two
    // differ so that a server can recognize a tunnelled connection.
    std::string config = "Port " + std::to_string(port) + "\nListen 127.0.0.1\nBind " +
                         proxy_outgoing_address +
                         "\nAllow 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Info\n";
    if (!settings.user.empty()) {
        config += "BasicAuth " + settings.user + " " + settings.password + "\n";
    }
    for (const unsigned short allowed : settings.connect_ports) {
        config += "ConnectPort " + std::to_string(allowed) + "\n";
    }
    return config;
}

} // namespace

proxy_process::proxy_process(proxy_settings settings) : settings_(std::move(settings)) {
    // The port is free when chosen, not held: another bind may take it before the proxy does, so a
    // proxy that does not listen is started again on another.
    constexpr int attempts = 3;
    std::string said;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // Chosen anew in each round; `start` reads `port_` for both the configuration and the
        // readiness probe.
        port_ = free_port();
        if (start()) {
            return;
        }
        // `start` has already killed this run, so `finish` collects the stderr of an ended
        // process. The text of the last attempt goes into the exception.
        said = run_->finish().err;
        run_.reset();
    }
    throw std::runtime_error("the proxy did not listen within 5 s, " + std::to_string(attempts) +
                             " times: " + said);
}

bool proxy_process::start() {
    std::vector<std::string> args;
    run_options options;
    if (settings_.which == proxy_settings::program::tinyproxy) {
        options.program = installed("tinyproxy");
        write_file(dir_ / "tinyproxy.conf", tinyproxy_config(settings_, port_));
        // -d keeps tinyproxy in the foreground. If it became a daemon, the process that `run_`
        // signals would not be the one serving.
        args = {"-d", "-c", (dir_ / "tinyproxy.conf").string()};
    } else {
        options.program = installed("microsocks");
        args = {"-i", "127.0.0.1", "-p", std::to_string(port_), "-b", proxy_outgoing_address};
        if (!settings_.user.empty()) {
            args.insert(args.end(), {"-u", settings_.user, "-P", settings_.password});
        }
    }
    run_.emplace(dir_.path(), args, options);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Launching returns before the program listens, hence the polling. The deadline is checked
    // after a failed probe, so at least one probe is made; three attempts can take about 15 s in
    // all.
    while (!takes_connections(port_)) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

proxy_process::~proxy_process() {
    if (run_) {
        run_->signal(SIGKILL);
    }
}

std::string proxy_process::url(const std::string& scheme) const {
    return loopback_url(scheme, port_, settings_.user, settings_.password);
}

proxy_stand_in::proxy_stand_in(const std::optional<proxy_settings>& settings, bool silent,
                               const std::optional<script>& played) {
    // Settings take precedence over the other two arguments, and a given script over `silent`:
    // `value_or` falls back to the mute script only when `played` is empty.
    if (settings) {
        port_ = proxy_.emplace(*settings).port();
    } else if (played || silent) {
        port_ = scripted_.emplace(played.value_or(script{.mute = true})).port();
    } else {
        port_ = unused_port();
    }
}

std::string loopback_url(const std::string& scheme, unsigned short port, const std::string& user,
                         const std::string& password) {
    // A password without a user is dropped. User "u" with password "p" gives "u:p@", user "u"
    // alone "u@".
    const std::string credentials =
        user.empty() ? "" : user + (password.empty() ? "" : ":" + password) + "@";
    return scheme + "://" + credentials + "127.0.0.1:" + std::to_string(port);
}

void proxy_process::kill() {
    // `run_` must hold a run: true once the constructor has returned, and in `start` after the
    // emplace.
    run_->signal(SIGKILL);
}

} // namespace wsd_test
