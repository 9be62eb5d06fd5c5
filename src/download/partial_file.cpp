#include "download/partial_file.hpp"

#include "download/failure.hpp"
#include "download/save.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace wsd {

namespace {

using json = nlohmann::json;

// How often the state follows the checkpoints: writing it costs a few system calls, so it is
// written at most this often, and a run killed without warning asks for this much again.
constexpr std::chrono::milliseconds state_interval(200);
// How often the bytes are made durable on disk: that waits for the disk, so seldom; a run after a
// power loss goes on from the last such point.
constexpr std::chrono::seconds durable_interval(30);

const char* const state_format = "wsd partial download 1";

// Tells a run after a reboot, whose page cache is gone, from one after the process was killed.
std::string read_boot_id() {
    std::ifstream file("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(file, id);
    return id;
}

std::optional<std::string> read_text(const std::string& name) {
    std::ifstream file(name, std::ios::binary);
    if (!file)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(file), {});
}

std::optional<std::int64_t> integer_field(const json& state, const char* name) {
    const auto field = state.find(name);
    if (field == state.end() || !field->is_number_integer())
        return std::nullopt;
    return field->get<std::int64_t>();
}

std::optional<std::string> text_field(const json& state, const char* name) {
    const auto field = state.find(name);
    if (field == state.end() || !field->is_string())
        return std::nullopt;
    return field->get<std::string>();
}

// A checkpoint that this announcement can reach and a partial file of `part_size` bytes holds.
bool holds(std::int64_t next_frame, std::int64_t bytes, const announced_sizes& sizes,
           std::int64_t part_size) {
    const bool reachable = next_frame == 0 || (sizes.segment_size > 0 && next_frame > 0 &&
                                               next_frame % sizes.segment_size == 0);
    return reachable && bytes >= 0 && bytes <= part_size;
}

} // namespace

std::string partial_name(const std::string& target) {
    return target + ".part";
}

std::string how_to_continue(const std::string& target) {
    const std::string part = partial_name(target);
    if (::access(part.c_str(), F_OK) != 0)
        return "";
    return "; " + part + " is kept: run the same command again to continue";
}

partial_file::partial_file(const std::string& target, const std::string& uri,
                           const std::string& item, item_report& report, existing_file existing)
    : download_buffer(target, existing), part_name_(partial_name(target)),
      state_name_(partial_name(target) + ".state"), uri_(uri), item_(item),
      boot_id_(read_boot_id()), existing_(existing), report_(report) {
    watch_.emplace([this](int signal) { say_last_words(signal); });
}

partial_file::~partial_file() {
    // End the watch first: from here on, a signal ends the run as it would without -c.
    watch_.reset();
    if (!started_ || finished_)
        return;
    // The run failed: the state goes as far as the last complete answer, and the file no further.
    try {
        write_state();
    } catch (const failure&) {
        // A destructor cannot fail the run again: the state written last stays, still true.
    }
    if (file() >= 0 && ::ftruncate(file(), static_cast<off_t>(kept_.bytes)) != 0)
        report_.note("cannot trim " + part_name_ + ": " + std::strerror(errno));
}

std::optional<checkpoint> partial_file::stored_checkpoint(std::int64_t part_size,
                                                          std::string& why_not) {
    const std::optional<std::string> text = read_text(state_name_);
    if (!text) {
        why_not = part_size > 0 ? part_name_ + " has no state beside it" : "";
        return std::nullopt;
    }
    const json state = json::parse(*text, nullptr, false);
    const auto format = state.is_object() ? text_field(state, "format") : std::nullopt;
    const auto uri = format ? text_field(state, "uri") : std::nullopt;
    const auto item = format ? text_field(state, "item") : std::nullopt;
    const auto boot_id = format ? text_field(state, "boot_id") : std::nullopt;
    const auto total_size = format ? integer_field(state, "total_size") : std::nullopt;
    const auto segment_size = format ? integer_field(state, "segment_size") : std::nullopt;
    const auto next_frame = format ? integer_field(state, "next_frame") : std::nullopt;
    const auto bytes = format ? integer_field(state, "bytes") : std::nullopt;
    const auto durable_next_frame =
        format ? integer_field(state, "durable_next_frame") : std::nullopt;
    const auto durable_bytes = format ? integer_field(state, "durable_bytes") : std::nullopt;
    if (!format || *format != state_format || !uri || !item || !boot_id || !total_size ||
        !segment_size || !next_frame || !bytes || !durable_next_frame || !durable_bytes) {
        why_not = state_name_ + " cannot be read";
        return std::nullopt;
    }
    // The URI may differ (another port, a mirror, a fresh token): the announcement decides.
    if (*item != item_) {
        why_not = state_name_ + " belongs to the download of " + *item + " from " + *uri;
        return std::nullopt;
    }
    if (*total_size != sizes_.total_size || *segment_size != sizes_.segment_size) {
        why_not = state_name_ + " was begun under total_size " + std::to_string(*total_size) +
                  " and segment_size " + std::to_string(*segment_size) +
                  ", the server now announces total_size " + std::to_string(sizes_.total_size) +
                  " and segment_size " + std::to_string(sizes_.segment_size);
        return std::nullopt;
    }
    // After a reboot only what was made durable is sure to be in the file.
    const bool same_boot = !boot_id_.empty() && *boot_id == boot_id_;
    const std::int64_t from = same_boot ? *next_frame : *durable_next_frame;
    const std::int64_t held = same_boot ? *bytes : *durable_bytes;
    if (!holds(*next_frame, *bytes, sizes_, INT64_MAX) ||
        !holds(*durable_next_frame, *durable_bytes, sizes_, *bytes) ||
        *durable_next_frame > *next_frame) {
        why_not = state_name_ + " is inconsistent";
        return std::nullopt;
    }
    if (held > part_size) {
        why_not = part_name_ + " holds " + std::to_string(part_size) + " bytes, fewer than the " +
                  std::to_string(held) + " its state claims";
        return std::nullopt;
    }
    durable_ = {*durable_next_frame, static_cast<std::size_t>(*durable_bytes)};
    return checkpoint{from, static_cast<std::size_t>(held)};
}

checkpoint partial_file::start(const announced_sizes& sizes) {
    std::lock_guard lock(mutex_);
    sizes_ = sizes;
    const int part = ::open(part_name_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (part < 0)
        throw cannot_save(part_name_, "create");
    struct stat status;
    if (::fstat(part, &status) != 0) {
        ::close(part);
        throw cannot_save(part_name_, "read");
    }
    std::string why_not;
    const std::optional<checkpoint> stored = stored_checkpoint(status.st_size, why_not);
    kept_ = stored.value_or(checkpoint{});
    if (!stored)
        durable_ = {};
    // The state first: it claims no byte beyond those the file keeps.
    try {
        write_state();
    } catch (const failure&) {
        ::close(part);
        throw;
    }
    if (::ftruncate(part, static_cast<off_t>(kept_.bytes)) != 0) {
        ::close(part);
        throw cannot_save(part_name_, "write");
    }
    receive_into(part, kept_.bytes, sizes, part_name_);
    started_ = true;
    state_written_ = made_durable_ = clock::now();
    if (stored)
        report_.note("continuing " + part_name_ + " from offset " +
                     std::to_string(kept_.next_frame) + " of " + std::to_string(sizes.total_size) +
                     " (" + std::to_string(kept_.bytes) + " bytes kept)");
    else if (!why_not.empty())
        report_.note(why_not + ": starting from offset 0");
    return kept_;
}

void partial_file::keep(const checkpoint& reached) {
    std::lock_guard lock(mutex_);
    kept_ = reached;
    const clock::time_point now = clock::now();
    if (now - state_written_ < state_interval)
        return;
    if (now - made_durable_ >= durable_interval) {
        if (::fdatasync(file()) != 0)
            throw cannot_save(part_name_, "write");
        durable_ = reached;
        made_durable_ = now;
    }
    write_state();
    state_written_ = now;
}

void partial_file::write_state() {
    const json state = {
        {"format", state_format},
        {"uri", uri_},
        {"item", item_},
        {"total_size", sizes_.total_size},
        {"segment_size", sizes_.segment_size},
        {"next_frame", kept_.next_frame},
        {"bytes", kept_.bytes},
        {"boot_id", boot_id_},
        {"durable_next_frame", durable_.next_frame},
        {"durable_bytes", durable_.bytes},
    };
    // Written beside it and renamed over it: whatever ends the process, the state is whole.
    save_file(state_name_, state.dump() + "\n");
}

void partial_file::finish() {
    std::lock_guard lock(mutex_);
    const int part = release_file();
    if (::close(part) != 0)
        throw cannot_save(part_name_, "write");
    rename_file(part_name_, name(), existing_);
    finished_ = true;
    // Should the run end here, the target is whole and a later -c run merely starts afresh.
    if (::unlink(state_name_.c_str()) != 0 && errno != ENOENT)
        throw cannot_save(state_name_, "remove");
}

void partial_file::say_last_words(int signal) {
    // Held until the process ends: the run writes nothing more.
    mutex_.lock();
    if (finished_)
        return;
    std::string failed;
    if (started_) {
        try {
            write_state();
        } catch (const failure& error) {
            failed = std::string("; ") + error.what();
        }
    }
    const std::string at = started_ ? " at offset " + std::to_string(kept_.next_frame) + " of " +
                                          std::to_string(sizes_.total_size)
                                    : "";
    report_.note("error: interrupted by SIG" + std::string(sigabbrev_np(signal)) + at + failed +
                 how_to_continue(name()));
}

} // namespace wsd
