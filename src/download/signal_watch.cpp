#include "download/signal_watch.hpp"

#include <pthread.h>
#include <unistd.h>
#include <utility>

namespace wsd {

signal_watch::signal_watch(std::function<void(int)> last_words)
    : last_words_(std::move(last_words)) {
    sigemptyset(&watched_);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&watched_, signal);
    pthread_sigmask(SIG_BLOCK, &watched_, &previous_);
    thread_ = std::thread([this] { watch(); });
}

signal_watch::~signal_watch() {
    // A signal that this process sends while ending the watch ends it.
    ending_ = true;
    pthread_kill(thread_.native_handle(), SIGHUP);
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void signal_watch::watch() {
    for (;;) {
        siginfo_t info;
        const int signal = sigwaitinfo(&watched_, &info);
        if (signal < 0)
            continue;
        if (ending_ && info.si_pid == ::getpid())
            return;
        last_words_(signal);
        // Ends as the signal ends a process that does not handle it, status and all.
        std::signal(signal, SIG_DFL);
        sigset_t alone;
        sigemptyset(&alone);
        sigaddset(&alone, signal);
        pthread_sigmask(SIG_UNBLOCK, &alone, nullptr);
        ::raise(signal);
        ::_exit(128 + signal);
    }
}

} // namespace wsd
