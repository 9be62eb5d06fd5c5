#include "download/partial_file.hpp"

#include "download/failure.hpp"
#include "download/partial_state.hpp"
#include "download/save.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>

namespace wsd {

namespace {

// How often the state follows the checkpoints: writing it costs a few system calls, so it is
// written at most this often, and a run killed without warning asks for this much again.
constexpr std::chrono::milliseconds state_interval(200);
// How often the bytes are made durable on disk: that waits for the disk, so seldom; a run after a
// power loss goes on from the last such point.
constexpr std::chrono::seconds durable_interval(30);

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
    : target_(target), part_name_(partial_name(target)),
      state_name_(partial_name(target) + ".state"), uri_(uri), item_(item),
      boot_id_(read_boot_id()), existing_(existing), report_(report) {
    check_target(target_);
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
    if (buffer_ && buffer_->file() >= 0 &&
        ::ftruncate(buffer_->file(), static_cast<off_t>(kept_.bytes)) != 0)
        report_.note("cannot trim " + part_name_ + ": " + std::strerror(errno));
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
    const std::variant<resume_point, std::string> stored = resume_from(
        read_text(state_name_), {item_, sizes, boot_id_, status.st_size, part_name_, state_name_});
    const resume_point* const point = std::get_if<resume_point>(&stored);
    kept_ = point ? point->from : checkpoint{};
    durable_ = point ? point->durable : checkpoint{};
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
    buffer_.emplace(receive_buffer::into_file(part, kept_.bytes, sizes, part_name_));
    started_ = true;
    state_written_ = made_durable_ = clock::now();
    if (point)
        report_.note("continuing " + part_name_ + " from offset " +
                     std::to_string(kept_.next_frame) + " of " + std::to_string(sizes.total_size) +
                     " (" + std::to_string(kept_.bytes) + " bytes kept)");
    else if (const std::string& why_not = std::get<std::string>(stored); !why_not.empty())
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
        if (::fdatasync(buffer_->file()) != 0)
            throw cannot_save(part_name_, "write");
        durable_ = reached;
        made_durable_ = now;
    }
    write_state();
    state_written_ = now;
}

void partial_file::write_state() {
    const partial_state state = {
        .uri = uri_,
        .item = item_,
        .total_size = sizes_.total_size,
        .segment_size = sizes_.segment_size,
        .next_frame = kept_.next_frame,
        .bytes = static_cast<std::int64_t>(kept_.bytes),
        .boot_id = boot_id_,
        .durable_next_frame = durable_.next_frame,
        .durable_bytes = static_cast<std::int64_t>(durable_.bytes),
    };
    // Written beside it and renamed over it: whatever ends the process, the state is whole.
    save_file(state_name_, to_text(state));
}

void partial_file::finish() {
    std::lock_guard lock(mutex_);
    const int part = buffer_->release_file();
    if (::close(part) != 0)
        throw cannot_save(part_name_, "write");
    rename_file(part_name_, target_, existing_);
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
