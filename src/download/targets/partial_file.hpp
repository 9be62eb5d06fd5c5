// The target of a download that may be continued by a later run: the bytes go into a named
// partial file beside the target, and a small state file beside that says how far they go.
#pragma once

#include "download/console/console.hpp"
#include "download/targets/partial_state.hpp"
#include "download/targets/receive_buffer.hpp"
#include "download/targets/save.hpp"
#include "download/targets/target.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace wsd {

// TARGET.part: the media bytes received so far, in order.
std::string partial_name(const std::string& target);
// TARGET.part.state: how far the partial file goes. No other file is named after the target: the
// bytes of a plain run arrive in a file without a name, or one of a name of its own (.wsd-*).
std::string state_name(const std::string& target);
// What a failed or interrupted run's diagnostic ends with: how to go on, once there is a partial
// file to go on from.
std::string how_to_continue(const std::string& target);

// The partial file, open and locked against other -c runs into the same target while this lives;
// one that this run made and has not used yet is removed again as it closes.
struct locked_part {
    std::string name;
    owned_fd fd;
    bool made_unused = false;

    locked_part() = default;
    ~locked_part();
    locked_part(const locked_part&) = delete;
    locked_part& operator=(const locked_part&) = delete;
    // Removes the file now where this run made it and has not used it.
    void remove_if_unused() noexcept;
};

class partial_file final : public target {
  public:
    // `uri` and `item` name the download in the state (the URI without its password); another
    // item's bytes are never continued. Fails at once (throws failure), before anything is
    // fetched and leaving every file as it was, where `target` could not be saved, where the
    // partial file or its state is a link, another user's or no regular file, and where another
    // run is downloading into `target`. Destroyed unfinished once `stop` is requested (a signal,
    // --fail-fast), it writes the state and says in `report` where the run stopped. With
    // existing_file::keep, the target is never replaced.
    partial_file(const std::string& target, const std::string& uri,
                 const std::vector<std::string>& mirrors, const std::string& item,
                 item_report& report, existing_file existing = existing_file::replace,
                 std::stop_token stop = {});
    ~partial_file() override;
    partial_file(const partial_file&) = delete;
    partial_file& operator=(const partial_file&) = delete;

    // Continues the partial file from its state's ranges when both belong to this download and
    // announcement (over one connection, the one range [0, total_size)); otherwise starts it
    // afresh, saying why on standard error.
    std::vector<range_checkpoint> start(const announced_sizes& sizes) override;
    // The sizes the state beside the partial file was begun under, where it is this item's.
    std::optional<announced_sizes> continued_sizes() const override;
    // The ranges write into the partial file at their offsets.
    int file() override { return part_.fd.get(); }
    answer_sink& in_order(const range_checkpoint& from, const announced_sizes& sizes) override;
    // Records the ranges' checkpoints in the state now and then, never claiming bytes the file
    // lacks.
    void keep(const std::vector<range_checkpoint>& reached) override;
    // Names the partial file the target and removes the state.
    void finish(std::size_t length) override;
    std::string name() const override { return target_; }
    bool saved_already() const override { return saved_already_; }
    // The server's labels as the state holds them, learnt by this run or an earlier one.
    std::optional<label_fields> known_labels() const override { return labels_; }
    void learnt_labels(label_fields fields) override;

  private:
    using clock = std::chrono::steady_clock;

    // What the state file claims, and where a run after a power loss may go on from; `saved` once
    // the partial file is about to be named the target.
    void write_state(const std::optional<saved_file>& saved = std::nullopt);
    // Where the run stopped, and what it keeps.
    void say_stopped(int signal);
    // Where the download goes on from: a fresh one as the one range [0, total_size) with nothing
    // kept.
    resume_point resume(const announced_sizes& sizes);
    // The ranges have reached kept_ranges_: the state follows now and then, never claiming bytes
    // the file lacks. Called with mutex_ held.
    void checkpointed();
    // The state says what the target is about to be, then the partial file is named the target.
    void save_part();

    std::string target_;
    std::string part_name_;
    std::string state_name_;
    std::string uri_;
    std::vector<std::string> mirrors_;
    std::string item_;
    std::string boot_id_;
    existing_file existing_;
    locked_part part_;
    // The state as found beside the partial file, or why it cannot be used.
    std::optional<std::string> stored_;
    std::string unusable_;
    bool saved_already_ = false;
    announced_sizes sizes_ = {};
    // Guards what follows against the connections of a download over several.
    std::mutex mutex_;
    bool started_ = false;
    bool finished_ = false;
    // Every range's checkpoint, and those made durable: over one connection the one range
    // [0, total_size), received through buffer_.
    std::vector<range_checkpoint> kept_ranges_;
    std::vector<range_checkpoint> durable_ranges_;
    std::optional<label_fields> labels_;
    clock::time_point state_written_ = {};
    clock::time_point made_durable_ = {};
    item_report& report_;
    std::stop_token stop_;
    std::optional<receive_buffer> buffer_;
};

} // namespace wsd
