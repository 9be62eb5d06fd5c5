// --download-archive FILE: the keys of the items saved so far, one a line, so that a later run (or
// another run at the same time) skips them. A key is the URI without user information, a space
// and the identifier.
#pragma once

#include <mutex>
#include <string>
#include <sys/types.h>
#include <unordered_set>
#include <vector>

namespace wsd {

// The key of an item in the archive.
std::string archive_key(const std::string& uri, const std::string& identifier);

// Safe to use from several threads.
class download_archive {
  public:
    // Reads the file once for the `keys` of the run's items: only those it holds are kept, so
    // memory follows the run, not the file. A missing file holds none. Throws failure
    // (command_line) where the path names no regular file (a FIFO would hang the run, a device
    // take no line), failure (save) where it cannot be read.
    download_archive(std::string path, const std::vector<std::string>& keys);

    // Adds `key` to the run's, for an item of a list that arrives while the run goes: the file
    // is read again from its start. Throws failure (save) where it cannot be read.
    void want(const std::string& key);

    // Whether the file holds `key`, one of the run's, on a line of its own (a line break of CR LF
    // too): as read at the start, or appended since by another run. A last line without its line
    // break (a run that crashed while appending) does not count. Throws failure (save) where the
    // file cannot be read.
    bool holds(const std::string& key);

    // Appends `key` and its line break and makes them durable, while holding the file's lock
    // against other runs appending at the same time; a torn last line goes first. Throws failure
    // (save).
    void add(const std::string& key);

  private:
    // Reads the lines appended since the last look.
    void catch_up();

    std::string path_;
    std::mutex mutex_;
    std::unordered_set<std::string> wanted_;
    std::size_t longest_wanted_ = 0;
    // The run's keys that the file holds, and those saved by this run.
    std::unordered_set<std::string> held_;
    // The file read so far, and where its lines not yet read start.
    dev_t device_ = 0;
    ino_t inode_ = 0;
    off_t read_to_ = 0;
};

} // namespace wsd
