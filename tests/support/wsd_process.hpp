// Runs the built wsd as a child process in a directory of the test's own, and looks at the files
// it left there.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace wsd_test {

// A fresh directory under the system's temporary directory, removed with everything in it.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// A call of the child that names or removes a file (rename, link or unlink) as it is about to be
// made: "rename", "link" or "unlink", and the paths it gives, made absolute ("/proc/self/" as the
// child's own); `to` is empty for unlink.
struct name_call {
    std::string call;
    std::string from;
    std::string to;
};

struct run_options {
    // Added to (or replacing in) the test's own environment.
    std::vector<std::pair<std::string, std::string>> environment = {};
    // RLIMIT_FSIZE for the child, which ignores SIGXFSZ so that a write fails instead.
    std::optional<rlim_t> file_size_limit = std::nullopt;
    // RLIMIT_AS for the child.
    std::optional<rlim_t> address_space_limit = std::nullopt;
    // RLIMIT_NOFILE for the child: descriptors 0 to limit - 1 may be open.
    std::optional<rlim_t> open_files_limit = std::nullopt;
    // Where the child's stdout goes: into the result, to /dev/full, nowhere (fd 1 closed), or
    // into a pipe that no one reads (its reader closed before the child starts).
    enum class output {
        captured,
        full_device,
        closed,
        reader_gone
    } standard_output = output::captured;
    // A stream of the child that is a pseudo-terminal instead of a pipe, read into the result all
    // the same. It is raw: the bytes arrive as written.
    // `both`: standard output and standard error are the same terminal, read into `out`.
    enum class terminal {
        none,
        standard_output,
        standard_error,
        both
    } on_terminal = terminal::none;
    // The terminal's width in columns; 0 where it tells none.
    unsigned short terminal_columns = 0;
    // Where the tests run as root, the child runs as nobody, so that file modes bind it.
    bool unprivileged = false;
    // The child runs in a mount namespace of its own with an empty /proc. It needs CAP_SYS_ADMIN
    // and exits with status 125 where it lacks it.
    bool without_proc = false;
    // The child runs in network and mount namespaces of its own, where /etc/resolv.conf names one
    // name server, on 127.0.0.1, whose socket takes queries and never answers. It needs
    // CAP_SYS_ADMIN and CAP_NET_ADMIN and exits with status 125 where it lacks them.
    bool silent_name_server = false;
    // What the child reads as /etc/hosts, in a mount namespace of its own. It needs CAP_SYS_ADMIN
    // and exits with status 125 where it lacks it.
    std::optional<std::string> hosts = std::nullopt;
    // The child runs in a mount namespace of its own whose /dev is a fresh tmpfs holding the
    // devices null, zero and full, and the links stdout, stderr and fd into /proc/self/fd, so
    // that a test may make nodes there without touching the machine's own. It needs
    // CAP_SYS_ADMIN and CAP_MKNOD and exits with status 125 where it lacks them.
    bool private_dev = false;
    // The path executed and passed as argv[0], relative to the run's directory if not absolute.
    std::string program = WSD_BINARY;
    // Where given, the child is killed (SIGKILL) just before the first call naming or removing a
    // file for which this is true, so that the call is never made; every other call goes ahead.
    // Called on a thread of its own. It needs seccomp user notification and exits with status 125
    // where the kernel refuses it.
    std::function<bool(const name_call&)> kill_before = {};
    // The child runs in the mount namespace of this process (a private_ramfs's holder), in the
    // run's directory as that namespace has it.
    pid_t mounts_of = 0;
};

struct run_result {
    int exit_status; // 128 + signal number when killed by a signal
    std::string out;
    std::string err;
    long peak_memory_kib = 0; // the child's largest resident set
    std::chrono::duration<double> elapsed = {};
};

// A ramfs, a file system without fallocate, mounted on a fresh directory in a mount namespace of
// its own, which a holder process keeps for as long as this lives: runs join it with
// run_options::mounts_of, and the test sees its files through /proc/HOLDER/root. Needs
// CAP_SYS_ADMIN; without it, available() is false.
class private_ramfs {
  public:
    private_ramfs();
    ~private_ramfs();
    private_ramfs(const private_ramfs&) = delete;
    private_ramfs& operator=(const private_ramfs&) = delete;

    bool available() const { return holder_ > 0; }
    pid_t holder() const { return holder_; }
    // The directory as the runs see it, and the same as this process sees it.
    const std::filesystem::path& path() const { return mount_point_.path(); }
    std::filesystem::path seen() const;

  private:
    temp_dir mount_point_;
    pid_t holder_ = -1;
    // Closed to let the holder end.
    int release_ = -1;
};

// The program running in `dir` with stdin from /dev/null, its output collected meanwhile. A run
// that outlasts 30 s is killed and fails the current test.
class wsd_run {
  public:
    wsd_run(const std::filesystem::path& dir, const std::vector<std::string>& args,
            const run_options& options = {});
    ~wsd_run();
    wsd_run(const wsd_run&) = delete;
    wsd_run& operator=(const wsd_run&) = delete;

    // Sends the signal to the program; call it before finish().
    void signal(int number) const;
    pid_t pid() const { return child_; }
    // Waits for the program to end.
    run_result finish();

  private:
    pid_t child_ = -1;
    std::chrono::steady_clock::time_point started_;
    // Holds what the child's namespaces are made of: its resolv.conf and /etc/hosts.
    std::optional<temp_dir> scratch_;
    // stdout and stderr as read until both closed, and whether the run had to be killed.
    std::future<std::pair<run_result, bool>> collected_;
    // Lets the child's calls through, but for the one run_options::kill_before picks.
    std::future<void> supervised_;
};

run_result run_wsd(const std::filesystem::path& dir, const std::vector<std::string>& args,
                   const run_options& options = {});

using directory_listing = std::map<std::string, std::string>;

std::optional<std::string> file_bytes(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, const std::string& bytes);
// Every entry in `dir` (not below it) by name with its bytes; a directory as its name and "/".
directory_listing directory_contents(const std::filesystem::path& dir);
// The bytes of disk that the entries in `dir` and below it take.
std::uintmax_t disk_use(const std::filesystem::path& dir);
// Makes the entries of `listing` in `dir`, in the form directory_contents() gives them.
void make_entries(const std::filesystem::path& dir, const directory_listing& listing);

} // namespace wsd_test
