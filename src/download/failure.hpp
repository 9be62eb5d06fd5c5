// The ways a run can fail. Each failure carries its message (what failed and where) and the
// kind, which decides the exit status.
#pragma once

#include <stdexcept>
#include <string>

namespace wsd {

// The values are the program's exit statuses.
enum class failure_kind : int {
    other = 1,        // anything else, running out of memory among it
    command_line = 2, // the command line was rejected
    connect = 3,  // URI not accepted, name not resolved, TCP refused, TLS failed, handshake refused
    protocol = 4, // the server broke the segment protocol
    exchange = 5, // the connection failed or closed during the exchange
    timeout = 6,  // a wait ran out of time
    save = 7,     // the file could not be written
};

class failure : public std::runtime_error {
  public:
    failure(failure_kind kind, const std::string& message)
        : std::runtime_error(message), kind_(kind) {}
    failure_kind kind() const noexcept { return kind_; }

  private:
    failure_kind kind_;
};

} // namespace wsd
