#include "wsd_process.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <iterator>
#include <malloc.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace wsd_test {

namespace {

constexpr auto run_bound = std::chrono::seconds(30);

// A child's peak memory counts the pages it shares with this process at the fork. Large blocks
// (the output of earlier runs) are mapped on their own, so that they go back to the system once
// freed instead of staying in an arena.
[[maybe_unused]] const int large_blocks_mapped = mallopt(M_MMAP_THRESHOLD, 1 << 20);

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

std::vector<std::string>
environment_with(const std::vector<std::pair<std::string, std::string>>& additions) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string existing = *entry;
        const std::string name = existing.substr(0, existing.find('='));
        bool replaced = false;
        for (const auto& [added, value] : additions) {
            replaced = replaced || added == name;
        }
        if (!replaced) {
            entries.push_back(existing);
        }
    }
    for (const auto& [name, value] : additions) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

// A network of its own for the child, with loopback up and a UDP socket bound to 127.0.0.1:53
// that stays open, unread, through exec: queries to it queue and are never answered. The mount
// namespace puts `resolv_conf` in the place of /etc/resolv.conf. Async-signal-safe calls only.
bool silence_name_server(const char* resolv_conf) {
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(resolv_conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        return false;
    }
    const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    loopback.ifr_name[0] = 'l';
    loopback.ifr_name[1] = 'o';
    loopback.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    if (control < 0 || ioctl(control, SIOCSIFFLAGS, &loopback) != 0) {
        return false;
    }
    close(control);
    const int name_server = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return name_server >= 0 &&
           bind(name_server, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// A /dev of the child's own, in a mount namespace of its own.
bool make_private_dev() {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("none", "/dev", "tmpfs", MS_NOSUID, "mode=0755") == 0 &&
           mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) == 0 &&
           mknod("/dev/zero", S_IFCHR | 0666, makedev(1, 5)) == 0 &&
           mknod("/dev/full", S_IFCHR | 0666, makedev(1, 7)) == 0 &&
           symlink("/proc/self/fd/1", "/dev/stdout") == 0 &&
           symlink("/proc/self/fd/2", "/dev/stderr") == 0 &&
           symlink("/proc/self/fd", "/dev/fd") == 0;
}

// Only async-signal-safe calls from here on: the test process has other threads.
[[noreturn]] void exec_child(const std::filesystem::path& dir, char** argv, char** envp, int out_fd,
                             int err_fd, const run_options& options, const char* resolv_conf,
                             const char* hosts_file) {
    if (chdir(dir.c_str()) != 0) {
        _exit(126);
    }
    const int in_fd = open("/dev/null", O_RDONLY);
    if (options.standard_output == run_options::output::full_device) {
        out_fd = open("/dev/full", O_WRONLY);
    }
    if (options.standard_output == run_options::output::reader_gone) {
        int unread[2];
        if (pipe(unread) != 0) {
            _exit(126);
        }
        close(unread[0]);
        out_fd = unread[1];
    }
    if (in_fd < 0 || out_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 ||
        dup2(err_fd, 2) < 0) {
        _exit(126);
    }
    if (options.standard_output == run_options::output::closed) {
        close(1);
    }
    if (options.without_proc && (unshare(CLONE_NEWNS) != 0 ||
                                 mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                                 mount("none", "/proc", "tmpfs", 0, nullptr) != 0)) {
        _exit(125);
    }
    if (options.private_dev && !make_private_dev()) {
        _exit(125);
    }
    if (options.silent_name_server && !silence_name_server(resolv_conf)) {
        _exit(125);
    }
    if (hosts_file != nullptr &&
        (unshare(CLONE_NEWNS) != 0 ||
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         mount(hosts_file, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)) {
        _exit(125);
    }
    if (options.unprivileged && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
        _exit(126);
    }
    if (options.address_space_limit) {
        const rlimit limit{*options.address_space_limit, *options.address_space_limit};
        if (setrlimit(RLIMIT_AS, &limit) != 0) {
            _exit(126);
        }
    }
    if (options.open_files_limit) {
        const rlimit limit{*options.open_files_limit, *options.open_files_limit};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            _exit(126);
        }
    }
    // As from a shell: whatever the test runner holds off or ignores, the program gets.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    if (options.file_size_limit) {
        const rlimit limit{*options.file_size_limit, *options.file_size_limit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            _exit(126);
        }
        signal(SIGXFSZ, SIG_IGN);
    }
    execve(argv[0], argv, envp);
    _exit(127);
}

} // namespace

temp_dir::temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "wsd-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

temp_dir::~temp_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

namespace {

// Reads both streams until the child closes them, killing it should it outlast the bound.
std::pair<run_result, bool> collect(pid_t child, int out_fd, int err_fd) {
    run_result result{-1, {}, {}};
    pollfd streams[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* captured[2] = {&result.out, &result.err};
    const auto deadline = std::chrono::steady_clock::now() + run_bound;
    bool killed = false;
    while (streams[0].fd >= 0 || streams[1].fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(child, SIGKILL);
            killed = true;
            break;
        }
        if (poll(streams, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (streams[i].fd < 0 || streams[i].revents == 0) {
                continue;
            }
            char chunk[65536];
            const ssize_t n = read(streams[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                captured[i]->append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(streams[i].fd);
                streams[i].fd = -1;
            }
        }
    }
    for (const pollfd& stream : streams) {
        if (stream.fd >= 0) {
            close(stream.fd);
        }
    }
    return {std::move(result), killed};
}

} // namespace

wsd_run::wsd_run(const std::filesystem::path& dir, const std::vector<std::string>& args,
                 const run_options& options) {
    std::vector<std::string> arg_strings{options.program};
    arg_strings.insert(arg_strings.end(), args.begin(), args.end());
    std::vector<std::string> env_strings = environment_with(options.environment);
    std::vector<char*> argv = pointers_to(arg_strings);
    std::vector<char*> envp = pointers_to(env_strings);

    std::string resolv_conf;
    if (options.silent_name_server || options.hosts) {
        scratch_.emplace();
    }
    if (options.silent_name_server) {
        const std::filesystem::path conf = *scratch_ / "resolv.conf";
        write_file(conf, "nameserver 127.0.0.1\n");
        resolv_conf = conf.string();
    }
    std::string hosts_file;
    if (options.hosts) {
        hosts_file = (*scratch_ / "hosts").string();
        write_file(hosts_file, *options.hosts);
    }

    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    started_ = std::chrono::steady_clock::now();
    if (options.on_terminal != run_options::terminal::none) {
        // The terminal's two ends take the place of one pipe's.
        termios raw{};
        cfmakeraw(&raw);
        int* replaced =
            options.on_terminal == run_options::terminal::standard_output ? out_pipe : err_pipe;
        close(replaced[0]);
        close(replaced[1]);
        if (openpty(&replaced[0], &replaced[1], nullptr, &raw, nullptr) != 0 ||
            fcntl(replaced[0], F_SETFD, FD_CLOEXEC) != 0 ||
            fcntl(replaced[1], F_SETFD, FD_CLOEXEC) != 0) {
            throw std::runtime_error("openpty failed");
        }
    }
    child_ = fork();
    if (child_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child_ == 0) {
        exec_child(dir, argv.data(), envp.data(), out_pipe[1], err_pipe[1], options,
                   resolv_conf.c_str(), options.hosts ? hosts_file.c_str() : nullptr);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    // The child is reaped only in finish(), so that signal() never reaches a recycled pid.
    collected_ = std::async(std::launch::async, collect, child_, out_pipe[0], err_pipe[0]);
}

wsd_run::~wsd_run() {
    if (child_ > 0) {
        finish();
    }
}

void wsd_run::signal(int number) const {
    kill(child_, number);
}

run_result wsd_run::finish() {
    auto [result, killed] = collected_.get();
    int status = 0;
    rusage usage{};
    while (wait4(child_, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.elapsed = std::chrono::steady_clock::now() - started_;
    result.peak_memory_kib = usage.ru_maxrss;
    child_ = -1;
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (killed) {
        ADD_FAILURE() << "wsd still ran after " << run_bound.count() << " s and was killed\n"
                      << "stdout: " << testing::PrintToString(result.out) << "\n"
                      << "stderr: " << result.err;
    }
    return result;
}

run_result run_wsd(const std::filesystem::path& dir, const std::vector<std::string>& args,
                   const run_options& options) {
    return wsd_run(dir, args, options).finish();
}

std::optional<std::string> file_bytes(const std::filesystem::path& file) {
    std::ifstream in{file, std::ios::binary};
    if (!in) {
        return std::nullopt;
    }
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream{file, std::ios::binary} << bytes;
}

directory_listing directory_contents(const std::filesystem::path& dir) {
    directory_listing contents;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_directory()) {
            contents[name + "/"] = "";
        } else {
            contents[name] = file_bytes(entry.path()).value_or("");
        }
    }
    return contents;
}

std::uintmax_t disk_use(const std::filesystem::path& dir) {
    std::uintmax_t bytes = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        struct stat status {};
        if (lstat(entry.path().c_str(), &status) == 0) {
            bytes += static_cast<std::uintmax_t>(status.st_blocks) * 512;
        }
    }
    return bytes;
}

void make_entries(const std::filesystem::path& dir, const directory_listing& listing) {
    for (const auto& [name, bytes] : listing) {
        if (name.ends_with('/')) {
            std::filesystem::create_directory(dir / name.substr(0, name.size() - 1));
        } else {
            write_file(dir / name, bytes);
        }
    }
}

} // namespace wsd_test
