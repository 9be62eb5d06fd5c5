#include "download/signals.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <pthread.h>
#include <shared_mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace wsd {

namespace {

// Signals are the process's, so are the stops they request.
struct watch_state {
    std::mutex stops_mutex;
    std::vector<std::stop_source*> stops;
    // Set once a stop is requested, by a signal or --fail-fast: a signal then ends the process.
    bool stopping = false;
    // Shared by each signals_held, taken whole by the watch before it ends the process.
    std::shared_mutex held;
    sigset_t watched;
    sigset_t previous;
    std::atomic<bool> ending = false;
    // The signal that requested the stop, and what request_stop was given.
    std::atomic<int> signal = 0;
    std::atomic<int> status = 0;
    std::thread thread;
};

watch_state& state() {
    static watch_state the_state;
    return the_state;
}

[[noreturn]] void end_by(int signal) {
    // Ends as the signal ends a process that does not handle it, status and all.
    std::signal(signal, SIG_DFL);
    sigset_t alone;
    sigemptyset(&alone);
    sigaddset(&alone, signal);
    pthread_sigmask(SIG_UNBLOCK, &alone, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

// The first signal of a run that can stop requests the stop; false where it is to end the
// process instead.
bool request_stops(int signal) {
    watch_state& s = state();
    const std::lock_guard lock(s.stops_mutex);
    if (signal == SIGQUIT || s.stopping || s.stops.empty())
        return false;
    s.stopping = true;
    s.signal = signal;
    for (std::stop_source* stop : s.stops)
        stop->request_stop();
    return true;
}

void watch() {
    watch_state& s = state();
    for (;;) {
        siginfo_t info;
        const int signal = sigwaitinfo(&s.watched, &info);
        if (signal < 0)
            continue;
        if (s.ending && info.si_pid == ::getpid())
            return;
        if (request_stops(signal))
            continue;
        // Held until the process ends: a file with a temporary name is renamed or removed first.
        s.held.lock();
        std::fflush(nullptr);
        end_by(signal);
    }
}

} // namespace

signal_policy::signal_policy() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    watch_state& s = state();
    sigemptyset(&s.watched);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&s.watched, signal);
    pthread_sigmask(SIG_BLOCK, &s.watched, &s.previous);
    s.ending = false;
    s.thread = std::thread(watch);
}

signal_policy::~signal_policy() {
    watch_state& s = state();
    // A signal that this process sends while ending the watch ends it.
    s.ending = true;
    pthread_kill(s.thread.native_handle(), SIGHUP);
    s.thread.join();
    pthread_sigmask(SIG_SETMASK, &s.previous, nullptr);
}

stop_request::stop_request() {
    watch_state& s = state();
    const std::lock_guard lock(s.stops_mutex);
    s.stops.push_back(&source_);
    if (s.stopping)
        source_.request_stop();
}

stop_request::~stop_request() {
    watch_state& s = state();
    const std::lock_guard lock(s.stops_mutex);
    s.stops.erase(std::find(s.stops.begin(), s.stops.end(), &source_));
}

void stop_request::request_stop(int status) {
    watch_state& s = state();
    {
        const std::lock_guard lock(s.stops_mutex);
        if (!s.stopping)
            s.status = status;
        s.stopping = true;
    }
    source_.request_stop();
}

signals_held::signals_held() {
    state().held.lock_shared();
}

signals_held::~signals_held() {
    state().held.unlock_shared();
}

int stopping_signal() {
    return state().signal.load();
}

int ending_status(int signal) {
    return signal != 0 ? 128 + signal : state().status.load();
}

void end_as_stopped() {
    if (const int signal = stopping_signal(); signal != 0) {
        std::fflush(nullptr);
        end_by(signal);
    }
}

} // namespace wsd
