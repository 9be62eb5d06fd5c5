#include "download/job/exec_hook.hpp"

#include "download/failure.hpp"
#include "download/targets/save.hpp"
#include "download/time_value.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace wsd {

namespace {

// How long a command asked to end (SIGTERM) has before its group is killed.
constexpr auto grace = std::chrono::seconds(2);
// How often a command is looked at where the kernel gives no pidfd to wait on.
constexpr auto look_interval = std::chrono::milliseconds(50);
// Output waits for the end of its line up to this much, so that it never cuts into the meter's.
constexpr std::size_t held_line = 4096;
// What is read of the output once the command has ended: the rest is its children's.
constexpr std::size_t last_output = 64 * 1024;

failure refused(const std::string& why) {
    return failure(failure_kind::command_line, "--exec: " + why);
}

std::string with_path(std::string word, const std::string& path) {
    for (std::size_t at = word.find("{}"); at != std::string::npos;
         at = word.find("{}", at + path.size()))
        word.replace(at, 2, path);
    return word;
}

// wsd's environment with the item's variables in place of any of the same names.
std::vector<std::string> environment_for(const saved_item& saved) {
    struct stat status {};
    const auto size = ::stat(saved.path.c_str(), &status) == 0 ? status.st_size : 0;
    const std::vector<std::pair<std::string, std::string>> own = {
        {"WSD_FILE", saved.path},
        {"WSD_ITEM", saved.item},
        {"WSD_URI", saved.uri},
        {"WSD_SIZE", std::to_string(size)}};
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable = *entry;
        const std::string_view name = variable.substr(0, variable.find('='));
        if (std::none_of(own.begin(), own.end(),
                         [&](const auto& set) { return set.first == name; }))
            environment.emplace_back(variable);
    }
    for (const auto& [name, value] : own)
        environment.push_back(name + "=" + value);
    return environment;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Starts the command leading a process group of its own, its output into `output`; 0 or the
// error number.
int spawn(pid_t& pid, std::vector<std::string> words, std::vector<std::string> environment,
          int output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // wsd blocks the signals its watch takes, and ignores SIGPIPE and SIGXFSZ: the command has
    // them as any program started by a shell does.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t ignored;
    sigemptyset(&ignored);
    sigaddset(&ignored, SIGPIPE);
    sigaddset(&ignored, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attributes, &ignored);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> arguments = pointers_to(words);
    std::vector<char*> variables = pointers_to(environment);
    const int error = ::posix_spawnp(&pid, arguments.front(), &actions, &attributes,
                                     arguments.data(), variables.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

// The command's process group, led by `pid`: ended and reaped at the latest as this goes. The
// leader is reaped last, so that its id stays the group's while signals go to it.
class command_group {
  public:
    // glibc's pidfd_open lacks C linkage in C++.
    explicit command_group(pid_t pid)
        : pid_(pid), exit_seen_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    ~command_group() {
        if (!reaped_) {
            ::kill(-pid_, SIGKILL);
            reap();
        }
    }
    command_group(const command_group&) = delete;
    command_group& operator=(const command_group&) = delete;

    // Readable once the leader has exited; -1 where the kernel has no pidfd.
    int exit_seen() const { return exit_seen_.get(); }
    bool exited() const {
        siginfo_t info{};
        return ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid_;
    }
    // Waits up to `bound` for the leader to exit.
    void await_exit(std::chrono::milliseconds bound) const {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (!exited() && std::chrono::steady_clock::now() < until) {
            pollfd seen{exit_seen(), POLLIN, 0};
            ::poll(&seen, 1, static_cast<int>(look_interval.count()));
        }
    }
    // SIGTERM to the group, and SIGKILL to what is left of it after the grace.
    void end() {
        ::kill(-pid_, SIGTERM);
        await_exit(grace);
        ::kill(-pid_, SIGKILL);
    }
    // The leader's wait status.
    int reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        return status;
    }

  private:
    pid_t pid_;
    owned_fd exit_seen_;
    bool reaped_ = false;
};

// The command's output, passed on to standard error a line at a time.
class passed_output {
  public:
    explicit passed_output(console& shown) : shown_(shown) {}
    ~passed_output() {
        if (!pending_.empty())
            shown_.pass_through(pending_);
    }
    passed_output(const passed_output&) = delete;
    passed_output& operator=(const passed_output&) = delete;

    // Reads what `from` holds: the bytes read, 0 at its end, -1 when none are there yet.
    ssize_t read_from(int from) {
        char buffer[4096];
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got < 0)
            return errno == EAGAIN || errno == EINTR ? -1 : 0;
        pending_.append(buffer, static_cast<std::size_t>(got));
        const std::size_t line_end = pending_.rfind('\n');
        if (pending_.size() >= held_line || line_end == pending_.size() - 1) {
            shown_.pass_through(pending_);
            pending_.clear();
        } else if (line_end != std::string::npos) {
            shown_.pass_through(pending_.substr(0, line_end + 1));
            pending_.erase(0, line_end + 1);
        }
        return got;
    }
    // What the command wrote before it ended, read without waiting.
    void drain(int from) {
        std::size_t taken = 0;
        for (ssize_t got = 0; taken < last_output && (got = read_from(from)) > 0;)
            taken += static_cast<std::size_t>(got);
    }

  private:
    console& shown_;
    std::string pending_;
};

// How a command ended, from its wait status: empty for an exit status of 0.
std::string ending_of(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status) == 0 ? "" : "exit status " + std::to_string(WEXITSTATUS(status));
    return std::string("killed by SIG") + sigabbrev_np(WTERMSIG(status));
}

// Runs the command to its end: how it ended, empty when it exited with 0.
std::string run_command(const exec_settings& settings, const saved_item& saved, console& shown,
                        const std::stop_token& stop) {
    std::vector<std::string> words;
    for (const std::string& word : settings.words)
        words.push_back(with_path(word, saved.path));
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw failure(failure_kind::other,
                      std::string("cannot make a pipe for --exec: ") + std::strerror(errno));
    const owned_fd reader(ends[0]);
    owned_fd writer(ends[1]);
    const owned_fd woken(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (woken.get() < 0 || ::fcntl(reader.get(), F_SETFL, O_NONBLOCK) != 0)
        throw failure(failure_kind::other,
                      std::string("cannot wait for --exec: ") + std::strerror(errno));
    pid_t pid = 0;
    const int error = spawn(pid, words, environment_for(saved), writer.get());
    writer.reset();
    if (error != 0)
        return "cannot run " + words.front() + ": " + std::strerror(error);
    command_group group(pid);
    const std::stop_callback wake(stop, [&] {
        const std::uint64_t one = 1;
        (void)!::write(woken.get(), &one, sizeof one);
    });
    passed_output output(shown);
    const auto deadline = settings.timeout.count() > 0
                              ? std::chrono::steady_clock::now() + settings.timeout
                              : std::chrono::steady_clock::time_point::max();
    bool output_open = true;
    while (!group.exited()) {
        const bool timed_out = std::chrono::steady_clock::now() >= deadline;
        if (stop.stop_requested() || timed_out) {
            group.end();
            output.drain(reader.get());
            group.reap();
            if (!timed_out)
                throw stop_failure();
            return "timed out after " +
                   seconds_text(std::chrono::duration<double>(settings.timeout).count()) + " s";
        }
        // No bound: -1; otherwise up to the deadline, in waits that an int holds.
        int wait = group.exit_seen() < 0 ? static_cast<int>(look_interval.count()) : -1;
        if (deadline != std::chrono::steady_clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const auto bounded = std::clamp<std::int64_t>(left.count(), 0, 3600 * 1000);
            wait = wait < 0 ? static_cast<int>(bounded) : std::min(wait, static_cast<int>(bounded));
        }
        pollfd watched[] = {{output_open ? reader.get() : -1, POLLIN, 0},
                            {group.exit_seen(), POLLIN, 0},
                            {woken.get(), POLLIN, 0}};
        ::poll(watched, 3, wait);
        if (output_open && watched[0].revents != 0)
            output_open = output.read_from(reader.get()) != 0;
    }
    output.drain(reader.get());
    return ending_of(group.reap());
}

} // namespace

std::vector<std::string> command_words(std::string_view command) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (std::size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        const std::string at = " at character " + std::to_string(i + 1);
        if (c == ' ' || c == '\t' || c == '\n') {
            if (std::exchange(in_word, false))
                words.push_back(std::exchange(word, {}));
        } else if (c == '\'') {
            const std::size_t end = command.find('\'', i + 1);
            if (end == std::string_view::npos)
                throw refused("the single quote" + at + " is not closed");
            word.append(command.substr(i + 1, end - i - 1));
            i = end;
            in_word = true;
        } else if (c == '"') {
            const std::size_t open = i;
            for (++i; i < command.size() && command[i] != '"'; ++i) {
                const bool escape =
                    command[i] == '\\' && i + 1 < command.size() &&
                    std::string_view("$`\"\\\n").find(command[i + 1]) != std::string_view::npos;
                if (escape)
                    ++i;
                if (!escape || command[i] != '\n')
                    word += command[i];
            }
            if (i == command.size())
                throw refused("the double quote at character " + std::to_string(open + 1) +
                              " is not closed");
            in_word = true;
        } else if (c == '\\') {
            if (++i == command.size())
                throw refused("the command ends with a backslash, which escapes nothing");
            if (command[i] != '\n') {
                word += command[i];
                in_word = true;
            }
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word)
        words.push_back(std::move(word));
    if (words.empty())
        throw refused("no command given");
    return words;
}

void exec_hook::run(const saved_item& saved, console& shown, const std::stop_token& stop) {
    {
        std::unique_lock lock(mutex_);
        const std::uint64_t ticket = next_ticket_++;
        if (!turn_.wait(lock, stop, [&] { return serving_ == ticket; }) || stop.stop_requested())
            throw stop_failure();
    }
    // The next item's turn, however this one ends.
    struct turn_ends {
        exec_hook& hook;
        ~turn_ends() {
            {
                const std::lock_guard lock(hook.mutex_);
                ++hook.serving_;
            }
            hook.turn_.notify_all();
        }
    } const ends{*this};
    const std::string ending = run_command(settings_, saved, shown, stop);
    if (!ending.empty())
        throw failure(failure_kind::exec_command,
                      "the --exec command failed: " + ending + "; " + saved.path + " is kept");
}

} // namespace wsd
