// A list that arrives while the run goes (-i of a pipe, a FIFO or a terminal): each item is given
// as soon as its lines are complete, at the next item's line or at the end of the input, checked
// as it comes against the command line and the items before it.
#pragma once

#include "download/job/batch.hpp"
#include "download/job/item_list.hpp"
#include "download/targets/save.hpp"

#include <cstddef>
#include <deque>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace wsd {

// Whether the list `path` (- for standard input) arrives as it is written: a pipe, a FIFO or a
// terminal.
bool list_streams(const std::string& path);

class streamed_list final : public item_source {
  public:
    // Reads `path` (- for standard input); the items of -m, `given`, come first. A FIFO is opened
    // without waiting for its writer. Throws failure (command_line) where it cannot be opened.
    streamed_list(const std::string& path, list_paths paths, std::vector<listed_item> given,
                  download_request defaults, console& console);

    // The next item; a bad line, an item onto a path that one before it takes, or what several
    // items may not do (as item_requests refuses them) is an item refused in its place.
    std::optional<checked_item> next(const std::stop_token& stop) override;
    bool ended() const override { return at_end_ && ready_.empty(); }
    std::string name() const override { return name_; }

  private:
    // Reads what has come; false once `stop` ends the wait.
    bool read(const std::stop_token& stop);
    void take_line();
    void end_list();

    owned_fd opened_;
    int fd_ = 0;
    std::string name_;
    item_list_parser parser_;
    std::deque<parsed_item> ready_;
    std::string piece_;
    // The line read so far, and whether it went on past list_line_bound (what is past is dropped).
    std::string line_;
    bool too_long_ = false;
    bool at_end_ = false;
    download_request defaults_;
    item_checks checks_;
    // The items given so far.
    std::size_t given_ = 0;
};

} // namespace wsd
