/*
 * Runs the program under test in a forked child and gathers its output, exit status, time and peak
 * memory, with helpers for the directories and files around it. wsd_run prepares all strings
 * before fork(); exec_child() then sets up streams, mounts, privileges and limits with plain
 * system calls and executes the program. In the parent, collect() drains the output on one thread,
 * and supervise() may rule on file-naming calls on another. finish() waits for both before it
 * reaps the child, so the pid stays valid for them.
 */
#include "wsd_process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <iterator>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <malloc.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <stdexcept>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace wsd_test {

namespace {

// The time a child may run before collect() kills it; supervise() allows five seconds more.
constexpr auto run_bound = std::chrono::seconds(30);

// A child's peak memory counts the pages it shares with this process at the fork. Large blocks
// (the output of earlier runs) are mapped on their own, so that they go back to the system once
// freed instead of staying in an arena.
[[maybe_unused]] const int large_blocks_mapped = mallopt(M_MMAP_THRESHOLD, 1 << 20);

// The pointers borrow from `strings`, which must stay alive and unchanged until execve() has used
// them. The closing null is the end mark that execve() needs.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// An addition replaces an inherited variable of the same name: HOME=/a with the addition HOME=/b
// leaves only HOME=/b. It allocates, so it has to run before the fork.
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
    // Mounts are made private before the bind mount; otherwise it could propagate to the namespace
    // the child came from and change /etc/resolv.conf there.
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(resolv_conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        return false;
    }
    const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    loopback.ifr_name[0] = 'l';
    loopback.ifr_name[1] = 'o';
    // A new network namespace starts with its loopback interface down.
    loopback.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    if (control < 0 || ioctl(control, SIOCSIFFLAGS, &loopback) != 0) {
        return false;
    }
    close(control);
    // Unlike `control`, this socket has no close-on-exec flag: it must outlive execve() to hold
    // the port.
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

#if defined(__x86_64__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_AARCH64;
#else
// No known architecture: hand_over_name_calls() refuses to install a filter.
constexpr std::uint32_t native_arch = 0;
#endif

// The calls that name or remove a file, the legacy ones where the architecture has them.
constexpr unsigned name_call_numbers[] = {
#ifdef __NR_rename
    __NR_rename,   __NR_link,      __NR_unlink,
#endif
    __NR_renameat, __NR_renameat2, __NR_linkat, __NR_unlinkat,
};

// A message of one byte with room for one descriptor, as SCM_RIGHTS carries it.
struct descriptor_message {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    char byte = 0;
    iovec data{&byte, 1};
    msghdr message{};

    descriptor_message() {
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    descriptor_message(const descriptor_message&) = delete;
    descriptor_message& operator=(const descriptor_message&) = delete;
};

// Has every call that names or removes a file wait for the word of the listener, which goes to
// the parent over `channel`. Async-signal-safe calls only.
bool hand_over_name_calls(int channel) {
    constexpr unsigned count = std::size(name_call_numbers);
    // Entries 0 to 2 let calls of another architecture pass, as their numbers mean other calls.
    // Entry 3 loads the call number, `count` comparisons follow, and the last two entries allow
    // the call or notify the listener.
    sock_filter filter[count + 6] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, native_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (unsigned i = 0; i < count; ++i) {
        // A jump counts from the next instruction: entry 4 + i must skip count - i entries to land
        // on 5 + count. With seven calls, the first comparison jumps 7, from 5 to 12, and the last
        // jumps 1, from 11 to 12.
        const auto to_notify = static_cast<unsigned char>(count - i);
        filter[4 + i] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, name_call_numbers[i], to_notify, 0);
    }
    filter[4 + count] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    filter[5 + count] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF);
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // Without this flag the kernel accepts a filter only from a process with CAP_SYS_ADMIN, which
    // the child may have given up by now.
    if (native_arch == 0 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return false;
    }
    // The filter is in force from here on, for this function too. The calls that follow are not on
    // the list; one that was would block before the parent had the listener.
    const int listener = static_cast<int>(
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
    if (listener < 0) {
        return false;
    }
    descriptor_message sent_listener;
    cmsghdr* header = CMSG_FIRSTHDR(&sent_listener.message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &listener, sizeof(int));
    const bool sent = sendmsg(channel, &sent_listener.message, 0) == 1;
    // The message in flight keeps the listener open, so the parent ends up as its only holder.
    close(listener);
    return sent;
}

// Only async-signal-safe calls from here on: the test process has other threads.
[[noreturn]] void exec_child(const std::filesystem::path& dir, char** argv, char** envp, int out_fd,
                             int err_fd, const run_options& options, const char* resolv_conf,
                             const char* hosts_file, const char* mount_namespace,
                             int name_calls_channel) {
    // Joining a mount namespace moves to its root: the directory is entered after.
    if (mount_namespace != nullptr) {
        const int namespace_fd = open(mount_namespace, O_RDONLY | O_CLOEXEC);
        if (namespace_fd < 0 || setns(namespace_fd, CLONE_NEWNS) != 0) {
            _exit(125);
        }
        close(namespace_fd);
    }
    if (chdir(dir.c_str()) != 0) {
        _exit(126);
    }
    const int in_fd = open("/dev/null", O_RDONLY);
    if (options.standard_output == run_options::output::full_device) {
        // Writes to /dev/full fail with ENOSPC.
        out_fd = open("/dev/full", O_WRONLY);
    }
    if (options.standard_output == run_options::output::reader_gone) {
        int unread[2];
        if (pipe(unread) != 0) {
            _exit(126);
        }
        // With the reading end gone, a write raises SIGPIPE or fails with EPIPE.
        close(unread[0]);
        out_fd = unread[1];
    }
    // dup2() clears close-on-exec on its copies, so streams 0 to 2 survive execve() while the
    // original pipe ends close.
    if (in_fd < 0 || out_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 ||
        dup2(err_fd, 2) < 0) {
        _exit(126);
    }
    if (options.standard_output == run_options::output::closed) {
        // Done after the dup2() calls, so that the program starts with no descriptor 1 at all.
        close(1);
    }
    // An empty tmpfs hides the contents of /proc. Whatever needs /proc, such as the path in
    // `mount_namespace`, has to be opened earlier.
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
    // Groups go first and the user last: after setuid() the process may no longer change its
    // groups. A child that is not root skips this.
    if (options.unprivileged && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
        _exit(126);
    }
    if (options.address_space_limit) {
        // Soft and hard limit are both lowered, so an unprivileged program cannot raise them
        // again.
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
        // An ignored signal stays ignored after execve(), so a write past the limit fails with
        // EFBIG instead of killing the program.
        signal(SIGXFSZ, SIG_IGN);
    }
    // Last before execve(): from here on a listed call blocks until supervise() answers it.
    if (name_calls_channel >= 0 && !hand_over_name_calls(name_calls_channel)) {
        _exit(125);
    }
    execve(argv[0], argv, envp);
    _exit(127);
}

// The listener the child hands over, or -1 where it did not (it then exits with 125).
int receive_listener(int channel) {
    pollfd ready{channel, POLLIN, 0};
    if (poll(&ready, 1, 10000) != 1) {
        return -1;
    }
    descriptor_message received;
    // The flag keeps the listener from being inherited by programs started later.
    if (recvmsg(channel, &received.message, MSG_CMSG_CLOEXEC) != 1) {
        return -1;
    }
    const cmsghdr* header = CMSG_FIRSTHDR(&received.message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) {
        return -1;
    }
    int listener = -1;
    std::memcpy(&listener, CMSG_DATA(header), sizeof(int));
    return listener;
}

// The NUL-terminated string at `address` in the memory of `thread`.
std::string string_in(pid_t thread, std::uint64_t address) {
    const int memory = open(("/proc/" + std::to_string(thread) + "/mem").c_str(), O_RDONLY);
    std::string text;
    char chunk[256];
    // In small pieces: a longer read could reach past the string into memory not mapped.
    while (memory >= 0 && text.size() < 4096) {
        const ssize_t got = pread(memory, chunk, sizeof chunk, static_cast<off_t>(address));
        if (got <= 0) {
            break;
        }
        const std::string_view piece(chunk, static_cast<std::size_t>(got));
        const auto end = piece.find('\0');
        // With no NUL found, `end` is npos and substr() takes the whole piece.
        text += piece.substr(0, end);
        if (end != std::string_view::npos) {
            break;
        }
        address += static_cast<std::uint64_t>(got);
    }
    if (memory >= 0) {
        close(memory);
    }
    return text;
}

std::string link_target(const std::string& link) {
    std::error_code error;
    return std::filesystem::read_symlink(link, error).string();
}

// The path a call of `thread` names, made absolute: relative to `directory_fd` (or the working
// directory), "/proc/self/" read as the thread's own.
std::string absolute_path(pid_t thread, std::uint64_t directory_fd, const std::string& path) {
    const std::string own = "/proc/" + std::to_string(thread) + "/";
    if (path.starts_with("/proc/self/")) {
        return own + path.substr(std::string("/proc/self/").size());
    }
    if (path.starts_with("/")) {
        return path;
    }
    // The argument comes as a 64-bit register value. Narrowing it to int brings back the negative
    // AT_FDCWD, whether or not the upper half was sign-extended.
    const int directory = static_cast<int>(directory_fd);
    const std::string base = link_target(
        own + (directory == AT_FDCWD ? std::string("cwd") : "fd/" + std::to_string(directory)));
    return base + "/" + path;
}

// Brings the old calls and their *at forms to one shape: the operation and one or two absolute
// paths. Flags are not looked at, so a directory removed through unlinkat is also an "unlink", and
// renameat2 is a "rename".
name_call name_call_of(const seccomp_notif& request) {
    const pid_t thread = static_cast<pid_t>(request.pid);
    const auto& args = request.data.args;
    // Argument pairs are a directory descriptor and the address of a path; the old calls take only
    // addresses and get the working directory through `here`.
    const auto at = [&](std::uint64_t directory_fd, std::uint64_t address) {
        return absolute_path(thread, directory_fd, string_in(thread, address));
    };
    const std::uint64_t here = static_cast<std::uint64_t>(AT_FDCWD);
    const int number = request.data.nr;
#ifdef __NR_rename
    if (number == __NR_rename || number == __NR_link) {
        return {number == __NR_rename ? "rename" : "link", at(here, args[0]), at(here, args[1])};
    }
    if (number == __NR_unlink) {
        return {"unlink", at(here, args[0]), ""};
    }
#endif
    if (number == __NR_unlinkat) {
        return {"unlink", at(args[0], args[1]), ""};
    }
    // linkat, renameat and renameat2 share the same first four arguments.
    return {number == __NR_linkat ? "link" : "rename", at(args[0], args[1]), at(args[2], args[3])};
}

// Lets each call of the child through, but for the first that `kill_before` picks: the child is
// killed before it is made. Ends as the child does.
void supervise(int listener, pid_t child,
               const std::function<bool(const name_call&)>& kill_before) {
    seccomp_notif_sizes sizes{};
    if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
        // Without the sizes no call could be answered and the child would hang in its first one,
        // so it is killed.
        kill(child, SIGKILL);
        close(listener);
        return;
    }
    // The running kernel's structures may be larger than those in the headers this was built with,
    // so the larger size is taken.
    std::vector<char> request_bytes(
        std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    std::vector<char> response_bytes(
        std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    // Longer than collect()'s bound, so a child that hangs is normally killed and reported there
    // first.
    const auto deadline = std::chrono::steady_clock::now() + run_bound + std::chrono::seconds(5);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{listener, POLLIN, 0};
        if (left.count() <= 0 ||
            (poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)) {
            break;
        }
        if ((ready.revents & POLLIN) == 0) {
            // The listener hangs up when no process uses the filter any more.
            if ((ready.revents & (POLLHUP | POLLERR)) != 0) {
                break;
            }
            continue;
        }
        // The kernel rejects a request buffer that is not zeroed, so it is cleared before each
        // receive.
        std::fill(request_bytes.begin(), request_bytes.end(), 0);
        auto* request = reinterpret_cast<seccomp_notif*>(request_bytes.data());
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, request) != 0) {
            // ENOENT: the calling thread went away before the call was taken.
            if (errno == EINTR || errno == ENOENT) {
                continue;
            }
            break;
        }
        if (kill_before(name_call_of(*request))) {
            // The call has had no answer, so the child dies still waiting in it.
            kill(child, SIGKILL);
            break;
        }
        std::fill(response_bytes.begin(), response_bytes.end(), 0);
        auto* response = reinterpret_cast<seccomp_notif_resp*>(response_bytes.data());
        response->id = request->id;
        // The kernel carries the call out as usual. With this flag the response's error and value
        // must be zero, which the fill above ensures.
        response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, response);
    }
    close(listener);
}

} // namespace

// mkdtemp() replaces the six X's in place, so `pattern` holds the real name afterwards.
temp_dir::temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "wsd-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

temp_dir::~temp_dir() {
    std::error_code ignored;
    // The error code overload keeps the destructor from throwing.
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
                // poll() skips negative descriptors, so the other stream can be waited for alone.
                streams[i].fd = -1;
            }
        }
    }
    // After a timeout or a failed poll the streams may still be open.
    for (const pollfd& stream : streams) {
        if (stream.fd >= 0) {
            close(stream.fd);
        }
    }
    return {std::move(result), killed};
}

} // namespace

// Returns while the child is running. What the child needs is built before fork(), since
// allocating afterwards could deadlock on a lock held by another thread.
wsd_run::wsd_run(const std::filesystem::path& dir, const std::vector<std::string>& args,
                 const run_options& options) {
    // The program is also argv[0], which execve() gets as the path; it does not search PATH.
    std::vector<std::string> arg_strings{options.program};
    arg_strings.insert(arg_strings.end(), args.begin(), args.end());
    std::vector<std::string> env_strings = environment_with(options.environment);
    std::vector<char*> argv = pointers_to(arg_strings);
    std::vector<char*> envp = pointers_to(env_strings);

    std::string resolv_conf;
    if (options.silent_name_server || options.hosts) {
        // The scratch directory is a member, so the files made in it outlast the constructor,
        // while the child is still mounting them.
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

    const std::string mount_namespace =
        options.mounts_of > 0 ? "/proc/" + std::to_string(options.mounts_of) + "/ns/mnt" : "";
    int name_calls[2] = {-1, -1};
    if (options.kill_before &&
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, name_calls) != 0) {
        throw std::runtime_error("socketpair failed");
    }

    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    // Taken before the fork, so the elapsed time includes the child's setup.
    started_ = std::chrono::steady_clock::now();
    if (options.on_terminal != run_options::terminal::none) {
        // The terminal's two ends take the place of one pipe's.
        termios raw{};
        // Raw mode keeps the terminal from turning "\n" into "\r\n", so the captured output is
        // what the program wrote.
        cfmakeraw(&raw);
        winsize size{};
        size.ws_col = options.terminal_columns;
        size.ws_row = 24;
        int* replaced =
            options.on_terminal == run_options::terminal::standard_error ? err_pipe : out_pipe;
        close(replaced[0]);
        close(replaced[1]);
        // The controlling end takes the reading place and the terminal proper the writing place,
        // so the code below treats them like a pipe. openpty() sets no close-on-exec flag, hence
        // the fcntl() calls. With zero columns no window size is set.
        if (openpty(&replaced[0], &replaced[1], nullptr, &raw,
                    options.terminal_columns > 0 ? &size : nullptr) != 0 ||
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
        // Both streams on one terminal: the error pipe is left without a writer.
        const bool shared = options.on_terminal == run_options::terminal::both;
        exec_child(dir, argv.data(), envp.data(), out_pipe[1], shared ? out_pipe[1] : err_pipe[1],
                   options, resolv_conf.c_str(), options.hosts ? hosts_file.c_str() : nullptr,
                   mount_namespace.empty() ? nullptr : mount_namespace.c_str(), name_calls[1]);
    }
    // As long as the parent held the writing ends, collect() would never see the end of the
    // output.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (options.kill_before) {
        close(name_calls[1]);
        // Can be awaited before the output is read: the child hands the listener over ahead of
        // execve(), so the program has written nothing yet.
        const int listener = receive_listener(name_calls[0]);
        close(name_calls[0]);
        if (listener >= 0) {
            supervised_ =
                std::async(std::launch::async, supervise, listener, child_, options.kill_before);
        }
    }
    // The child is reaped only in finish(), so that signal() never reaches a recycled pid.
    collected_ = std::async(std::launch::async, collect, child_, out_pipe[0], err_pipe[0]);
}

// Without an earlier finish(), the child is still waited for and reaped here.
wsd_run::~wsd_run() {
    if (child_ > 0) {
        finish();
    }
}

// Call it only before finish(): afterwards child_ is -1, which kill() takes to mean every process
// the caller may signal.
void wsd_run::signal(int number) const {
    kill(child_, number);
}

// Call it once, since get() uses up the future. Both threads are done before the child is reaped,
// so neither can send its SIGKILL to a pid that has been given to another process.
run_result wsd_run::finish() {
    auto [result, killed] = collected_.get();
    if (supervised_.valid()) {
        supervised_.get();
    }
    int status = 0;
    rusage usage{};
    // wait4() gives the usage of this child alone, unlike getrusage() for all children; Linux
    // counts ru_maxrss in KiB.
    while (wait4(child_, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.elapsed = std::chrono::steady_clock::now() - started_;
    result.peak_memory_kib = usage.ru_maxrss;
    child_ = -1;
    // The shell's convention for signals: SIGTERM (15) gives 143 and SIGKILL (9) gives 137.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (killed) {
        ADD_FAILURE() << "wsd still ran after " << run_bound.count() << " s and was killed\n"
                      << "stdout: " << testing::PrintToString(result.out) << "\n"
                      << "stderr: " << result.err;
    }
    return result;
}

// A child holds a mount namespace with a ramfs in it until release_ is closed; the mount goes away
// with its last process. If the mount cannot be made, nothing is thrown: holder_ stays -1.
// Close-on-exec keeps programs started meanwhile from holding the pipe open.
private_ramfs::private_ramfs() {
    int ready[2];
    int release[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    const pid_t holder = fork();
    if (holder < 0) {
        throw std::runtime_error("fork failed");
    }
    if (holder == 0) {
        // Async-signal-safe calls only: mounts the ramfs, says whether it could, then waits for
        // the end of the pipe.
        close(ready[0]);
        // If the holder kept its own copy of the writing end, its read below would never see the
        // end of the pipe.
        close(release[1]);
        const bool made = unshare(CLONE_NEWNS) == 0 &&
                          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                          mount("none", mount_point_.path().c_str(), "ramfs", 0, nullptr) == 0;
        const char mounted = made ? 1 : 0;
        char ignored = 0;
        if (write(ready[1], &mounted, 1) == 1) {
            while (read(release[0], &ignored, 1) < 0 && errno == EINTR) {
            }
        }
        _exit(0);
    }
    // With this copy closed, a holder that dies without a word ends the pipe, and the wait below
    // fails at once.
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char mounted = 0;
    pollfd said{ready[0], POLLIN, 0};
    const bool answered = poll(&said, 1, 10000) == 1 && read(ready[0], &mounted, 1) == 1;
    close(ready[0]);
    holder_ = holder;
    if (!answered || mounted == 0) {
        // Closing the pipe lets a holder that is still waiting exit, so waitpid() returns.
        close(std::exchange(release_, -1));
        waitpid(std::exchange(holder_, -1), nullptr, 0);
    }
}

private_ramfs::~private_ramfs() {
    if (holder_ > 0) {
        close(release_);
        waitpid(holder_, nullptr, 0);
    }
}

// Goes through the holder's root, where the ramfs is visible: with pid 42, "/tmp/x" becomes
// "/proc/42/root/tmp/x". It is valid only while the holder runs.
std::filesystem::path private_ramfs::seen() const {
    return "/proc/" + std::to_string(holder_) + "/root" + path().string();
}

run_result run_wsd(const std::filesystem::path& dir, const std::vector<std::string>& args,
                   const run_options& options) {
    return wsd_run(dir, args, options).finish();
}

// A file that cannot be opened gives nullopt, an empty one an empty string.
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

// Looks at one level only. A subdirectory appears as its name with a slash and no content; a file
// that cannot be opened looks like an empty one.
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

// st_blocks counts units of 512 bytes whatever the block size of the file system, so a sparse file
// counts only what is allocated. lstat() measures a link itself rather than its target, and an
// entry that vanishes meanwhile is skipped. `dir` itself is not counted.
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

// Takes the form that directory_contents() returns: "cache/" makes the directory "cache", its
// bytes ignored, and other names become files.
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
