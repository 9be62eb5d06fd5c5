// --exec: a command run for each item once it is saved, without a shell, one at a time in the
// order the items end, in a process group of its own that a timeout or the run's stop ends.
#pragma once

#include "download/console/console.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace wsd {

// The words of `command` as a POSIX shell splits them, and nothing more: blanks (space, tab, line
// feed) part words; inside single quotes every character stands for itself; inside double quotes
// a backslash keeps only $ ` " \ and drops a line feed, and stands for itself before anything
// else; outside quotes a backslash keeps the next character (a line feed after it is dropped).
// Nothing is expanded: $, `, *, ~, # and the operators |, ;, &, <, > are characters of a word.
// Throws failure (the command line) for an open quote, a backslash at the end or no word at all.
std::vector<std::string> command_words(std::string_view command);

struct exec_settings {
    // The command's words, {} standing for the saved path wherever it is in one; none: no --exec.
    std::vector<std::string> words = {};
    // --exec-timeout; zero: no bound.
    std::chrono::milliseconds timeout{0};
};

// What the command is told of the item: its environment holds these as WSD_FILE, WSD_ITEM,
// WSD_URI and WSD_SIZE.
struct saved_item {
    std::string path;
    std::string item;
    // Without user information.
    std::string uri;
};

class exec_hook {
  public:
    explicit exec_hook(exec_settings settings) : settings_(std::move(settings)) {}

    // Runs the command for `saved` once those of the items that ended before have run; its
    // standard output and error go to standard error through `shown`, its standard input is
    // /dev/null. Throws failure (exec) when it cannot start, exits with a status other than 0,
    // dies by a signal or outlasts the timeout. Once `stop` is requested the command's process
    // group is ended (SIGTERM, SIGKILL after a short grace) and stop_failure() thrown.
    void run(const saved_item& saved, console& shown, const std::stop_token& stop);

  private:
    exec_settings settings_;
    std::mutex mutex_;
    std::condition_variable_any turn_;
    // Taken as each item ends; the hook whose ticket is served runs.
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

} // namespace wsd
