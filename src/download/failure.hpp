// The ways a run can fail. Each failure carries its message (what failed and where), the kind,
// which decides the exit status, and whether another attempt at the download may succeed.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace wsd {

// The values are the program's exit statuses: this table is the one place that maps them.
enum class failure_kind : int {
    other = 1,        // anything else, running out of memory among it
    command_line = 2, // the command line was rejected
    connect = 3,  // URI not accepted, name not resolved, TCP refused, TLS failed, handshake refused
    protocol = 4, // the server broke the segment protocol
    exchange = 5, // the connection failed or closed during the exchange
    timeout = 6,  // a wait ran out of time
    save = 7,     // the file could not be written
    checksum = 8, // the bytes do not have the digest of --checksum
    too_large = 9,     // the server announced or sent more than --max-filesize
    exec_command = 10, // the --exec command failed (its exit status, a signal, --exec-timeout)
};

// Each exit status and what it means, as the help text lists them.
inline constexpr std::pair<int, std::string_view> exit_statuses[] = {
    {0, "the file was saved, or the help or version text was printed"},
    {static_cast<int>(failure_kind::other), "another failure, such as running out of memory"},
    {static_cast<int>(failure_kind::command_line), "the command line was rejected"},
    {static_cast<int>(failure_kind::connect),
     "connecting failed (URI, name, address, proxy, TLS, handshake)"},
    {static_cast<int>(failure_kind::protocol), "the server broke the segment protocol"},
    {static_cast<int>(failure_kind::exchange),
     "the connection failed or closed during the exchange"},
    {static_cast<int>(failure_kind::timeout), "a wait ran out of time (--timeout)"},
    {static_cast<int>(failure_kind::save), "the file could not be written"},
    {static_cast<int>(failure_kind::checksum), "the bytes do not have the digest of --checksum"},
    {static_cast<int>(failure_kind::too_large), "the item is larger than --max-filesize"},
    {static_cast<int>(failure_kind::exec_command), "the --exec command failed"},
};

// Whether connecting again may get further: decided where the failure is seen, since only there
// is it known whether the network or the server's refusal is to blame.
enum class retry_advice { give_up, try_again };

class failure : public std::runtime_error {
  public:
    failure(failure_kind kind, const std::string& message,
            retry_advice advice = retry_advice::give_up)
        : std::runtime_error(message), kind_(kind), advice_(advice) {}
    failure_kind kind() const noexcept { return kind_; }
    bool worth_retrying() const noexcept { return advice_ == retry_advice::try_again; }

  private:
    failure_kind kind_;
    retry_advice advice_;
};

// What ends a step once a stop is requested (a signal, --fail-fast): never worth another attempt.
// The job tells the stop in words of its own.
inline failure stop_failure() {
    return failure(failure_kind::other, "stopped");
}

// A setting of the command line that cannot be used: the option, the value given and why.
inline failure bad_setting(const std::string& option, const std::string& value,
                           const std::string& reason) {
    return failure(failure_kind::command_line, option + " " + value + ": " + reason);
}

} // namespace wsd
