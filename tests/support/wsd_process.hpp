// Runs the built wsd as a child process in a directory of the test's own, and looks at the files
// it left there.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/resource.h>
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

struct run_options {
    // Added to (or replacing in) the test's own environment.
    std::vector<std::pair<std::string, std::string>> environment = {};
    // RLIMIT_FSIZE for the child, which ignores SIGXFSZ so that a write fails instead.
    std::optional<rlim_t> file_size_limit = std::nullopt;
    bool stdout_to_dev_full = false;
    // The path executed and passed as argv[0], relative to the run's directory if not absolute.
    std::string program = WSD_BINARY;
};

struct run_result {
    int exit_status; // 128 + signal number when killed by a signal
    std::string out;
    std::string err;
};

// Runs the program in `dir` with stdin from /dev/null. A run that outlasts 30 s is killed and fails
// the current test.
run_result run_wsd(const std::filesystem::path& dir, const std::vector<std::string>& args,
                   const run_options& options = {});

std::optional<std::string> file_bytes(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, const std::string& bytes);
// Every file in `dir` (not below it) by name, with its bytes.
std::map<std::string, std::string> directory_contents(const std::filesystem::path& dir);

} // namespace wsd_test
