// The destination of a download that may be continued by a later run: the bytes go into a named
// partial file beside the target, and a small state file beside that says how far they go.
#pragma once

#include "download/console.hpp"
#include "download/destination.hpp"
#include "download/receive_buffer.hpp"
#include "download/save.hpp"
#include "download/signals.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace wsd {

// TARGET.part: the media bytes received so far, in order.
std::string partial_name(const std::string& target);
// What a failed or interrupted run's diagnostic ends with: how to go on, once there is a partial
// file to go on from.
std::string how_to_continue(const std::string& target);

class partial_file : public buffered_destination {
  public:
    // `uri` and `item` name the download in the state; another item's bytes are never continued.
    // Fails at once (throws failure) where `target` could not be saved, before anything is
    // fetched; makes no file. Until destroyed, a signal that ends the run has the state written
    // first and the end said in `report`. With existing_file::keep, the target is never replaced.
    partial_file(const std::string& target, const std::string& uri, const std::string& item,
                 item_report& report, existing_file existing = existing_file::replace);
    ~partial_file() override;
    partial_file(const partial_file&) = delete;
    partial_file& operator=(const partial_file&) = delete;

    // Continues the partial file from its state's checkpoint when both belong to this download
    // and announcement; otherwise starts it afresh, saying why on standard error.
    checkpoint start(const announced_sizes& sizes) override;

    // Records the checkpoint in the state now and then, never claiming bytes the file lacks.
    void keep(const checkpoint& reached) override;
    // Names the partial file the target and removes the state.
    void finish() override;
    std::string name() const override { return target_; }

  private:
    using clock = std::chrono::steady_clock;

    // What the state file claims, and where a run after a power loss may go on from.
    void write_state();
    void say_last_words(int signal);

    std::string target_;
    std::string part_name_;
    std::string state_name_;
    std::string uri_;
    std::string item_;
    std::string boot_id_;
    existing_file existing_;
    announced_sizes sizes_ = {};
    // Guards what follows against the signal watch, which writes the state one last time.
    std::mutex mutex_;
    bool started_ = false;
    bool finished_ = false;
    checkpoint kept_ = {};
    checkpoint durable_ = {};
    clock::time_point state_written_ = {};
    clock::time_point made_durable_ = {};
    item_report& report_;
    std::optional<wsd::last_words> watch_;
};

} // namespace wsd
