// Ending the run by SIGINT, SIGTERM or SIGHUP with a word first.
#pragma once

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

namespace wsd {

// While one lives, SIGINT, SIGTERM and SIGHUP are taken by a thread of its own: it calls
// `last_words` with the signal's number, then ends the process by that signal, as the signal would
// have ended it without a watch. Make it before any other thread, so that they all leave the
// signals to it; the thread making it should end it.
class signal_watch {
  public:
    explicit signal_watch(std::function<void(int)> last_words);
    ~signal_watch();
    signal_watch(const signal_watch&) = delete;
    signal_watch& operator=(const signal_watch&) = delete;

  private:
    void watch();

    sigset_t watched_;
    sigset_t previous_;
    std::function<void(int)> last_words_;
    std::atomic<bool> ending_ = false;
    std::thread thread_;
};

} // namespace wsd
