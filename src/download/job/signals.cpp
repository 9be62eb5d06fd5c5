#include "download/job/signals.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <pthread.h>
#include <shared_mutex>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace wsd {

namespace {

// Signals are the process's, so is what is said and held when one comes.
struct watch_state {
    std::mutex words_mutex;
    std::vector<const std::function<void(int)>*> words;
    // Shared by each signals_held, taken whole by the watch before the process ends.
    std::shared_mutex held;
    sigset_t watched;
    sigset_t previous;
    std::atomic<bool> ending = false;
    // What end_process was given.
    std::atomic<int> status = 0;
    std::thread thread;
    std::atomic<std::thread::id> watch_id;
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

// Held until the process ends: nothing is said after the last words.
void say_last_words(bool said, int signal) {
    watch_state& s = state();
    s.words_mutex.lock();
    // Newest first, as an item's words come before those of the run around it.
    if (said)
        for (auto words = s.words.rbegin(); words != s.words.rend(); ++words)
            (**words)(signal);
    // Last, so that the words may wait for a save under way that holds what they need: a file
    // with a temporary name is renamed or removed before the end.
    s.held.lock();
}

void watch() {
    watch_state& s = state();
    s.watch_id = std::this_thread::get_id();
    for (;;) {
        siginfo_t info;
        const int signal = sigwaitinfo(&s.watched, &info);
        if (signal < 0)
            continue;
        if (s.ending && info.si_pid == ::getpid())
            return;
        say_last_words(signal != SIGQUIT, signal);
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

last_words::last_words(std::function<void(int)> words) : words_(std::move(words)) {
    const std::lock_guard lock(state().words_mutex);
    state().words.push_back(&words_);
}

last_words::~last_words() {
    const std::lock_guard lock(state().words_mutex);
    auto& words = state().words;
    words.erase(std::find(words.begin(), words.end(), &words_));
}

// The last words may save a file themselves: the watch holds everything already.
signals_held::signals_held() : on_watch_(std::this_thread::get_id() == state().watch_id) {
    if (!on_watch_)
        state().held.lock_shared();
}

signals_held::~signals_held() {
    if (!on_watch_)
        state().held.unlock_shared();
}

void end_process(int status) {
    state().status = status;
    say_last_words(true, 0);
    std::fflush(nullptr);
    ::_exit(status);
}

int ending_status(int signal) {
    return signal != 0 ? 128 + signal : state().status.load();
}

void wait_between_attempts(std::chrono::duration<double> duration) {
    // Every signal that would end the process is the watch's: it ends it during this wait too.
    std::this_thread::sleep_for(duration);
}

} // namespace wsd
