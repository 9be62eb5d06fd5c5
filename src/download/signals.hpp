// The process's one policy for signals. SIGPIPE and SIGXFSZ are ignored, so that a closed pipe
// or a file size limit shows as a failed write. SIGINT, SIGTERM, SIGHUP and SIGQUIT are taken by a
// thread of its own. While a stop_request lives, the first of SIGINT, SIGTERM and SIGHUP requests
// the stop: every wait ends, each item says where it stopped, and main ends the process by the
// signal. Otherwise, and for a second signal while the run stops, the signal ends the process at
// once, as it would without the policy.
#pragma once

#include <chrono>
#include <stop_token>

namespace wsd {

// Made first in main, before any other thread, so that every thread leaves the signals to the
// watch; ended as main returns.
class signal_policy {
  public:
    signal_policy();
    ~signal_policy();
    signal_policy(const signal_policy&) = delete;
    signal_policy& operator=(const signal_policy&) = delete;
};

// The stop of one run (the batch, of one item or several): its token goes to every job, attempt
// loop and connection of the run. A signal requests it while it lives.
class stop_request {
  public:
    stop_request();
    ~stop_request();
    stop_request(const stop_request&) = delete;
    stop_request& operator=(const stop_request&) = delete;

    std::stop_token token() const { return source_.get_token(); }
    // --fail-fast: stops the run as a signal would, the items stopped ending with `status`.
    void request_stop(int status);

  private:
    std::stop_source source_;
};

// While one lives, a signal that ends the process at once waits: a file that has a temporary name
// is renamed or removed first.
class signals_held {
  public:
    signals_held();
    ~signals_held();
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;
};

// The signal that requested the stop; 0 where none did (--fail-fast, or no stop).
int stopping_signal();

// The exit status of an item stopped by `signal`: 128 + the signal, or for 0 the status given to
// stop_request::request_stop.
int ending_status(int signal);

// Called by main at the very end: after a signal's stop the process ends by that signal, as it
// would have ended without the policy, so that a shell sees it.
void end_as_stopped();

} // namespace wsd
