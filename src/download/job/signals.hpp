// The process's one policy for signals. SIGPIPE and SIGXFSZ are ignored, so that a closed pipe
// or a file size limit shows as a failed write. SIGINT, SIGTERM, SIGHUP and SIGQUIT are taken by a
// thread of its own: it lets the last words said so far be said, then ends the process by the
// signal, as the signal would have ended it without the policy.
#pragma once

#include <chrono>
#include <functional>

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

// While one lives, a signal that ends the process calls `words` with its number first (SIGQUIT,
// which asks for a core dump, excepted), and end_process with 0. The newest words are said
// first.
class last_words {
  public:
    explicit last_words(std::function<void(int)> words);
    ~last_words();
    last_words(const last_words&) = delete;
    last_words& operator=(const last_words&) = delete;

  private:
    std::function<void(int)> words_;
};

// While one lives, a signal waits to end the process: a file that has a temporary name is renamed
// or removed first.
class signals_held {
  public:
    signals_held();
    ~signals_held();
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;

  private:
    bool on_watch_;
};

// Ends the process with `status` as a signal would, but for the status: every last_words is
// called with 0 for the signal, and a save under way ends first. For a run that stops every item
// at once.
[[noreturn]] void end_process(int status);

// The exit status the process ends with after the last words for `signal`: 128 + the signal, or
// for 0 the status given to end_process.
int ending_status(int signal);

// Waits for `duration`; a signal meanwhile ends the process at once, the wait with it.
void wait_between_attempts(std::chrono::duration<double> duration);

} // namespace wsd
