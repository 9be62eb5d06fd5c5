// --download-archive FILE: the keys of the items saved so far, one a line, so that a later run (or
// another run at the same time) skips them. A key is the URI without user information, a space
// and the identifier.
#pragma once

#include <string>

namespace wsd {

// The key of an item in the archive.
std::string archive_key(const std::string& uri, const std::string& identifier);

class download_archive {
  public:
    explicit download_archive(std::string path);

    // Whether the file holds `key` on a line of its own; a last line without its line break (a
    // run that crashed while appending) does not count. A missing file holds none. Throws
    // failure (save) where the file cannot be read.
    bool holds(const std::string& key) const;

    // Appends `key` and its line break and makes them durable, while holding the file's lock
    // against other runs appending at the same time; a torn last line goes first. Throws failure
    // (save).
    void add(const std::string& key) const;

  private:
    std::string path_;
};

} // namespace wsd
