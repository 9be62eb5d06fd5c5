#include "download/targets/partial_file.hpp"

#include "download/signals.hpp"

#include "download/failure.hpp"
#include "download/net/uri.hpp"
#include "download/targets/partial_state.hpp"
#include "download/targets/save.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <variant>

namespace wsd {

namespace {

// How often the state follows the checkpoints: writing it costs a few system calls, so it is
// written at most this often, and a run killed without warning asks for this much again.
constexpr std::chrono::milliseconds state_interval(200);
// How often the bytes are made durable on disk: that waits for the disk, so seldom; a run after a
// power loss goes on from the last such point.
constexpr std::chrono::seconds durable_interval(30);
// A state is a line of some hundred bytes: anything much longer is none of this program's.
constexpr std::size_t state_bound = 64 << 10;
// Holds the state's secrets, the URI's path and query among them, from other users.
constexpr mode_t state_mode = 0600;
// How often a partial file that changes under the lock is opened again before giving up.
constexpr int open_attempts = 10;

// Tells a run after a reboot, whose page cache is gone, from one after the process was killed.
std::string read_boot_id() {
    std::ifstream file("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(file, id);
    return id;
}

// A file that someone else could have put in place of the partial file or its state, to have it
// written through or believed: the run stops without touching anything.
failure refused(const std::string& name, const std::string& why) {
    return failure(failure_kind::save, "cannot use " + name + ": " + why);
}

void refuse_another_users(const std::string& name, const struct stat& status) {
    if (status.st_uid != ::geteuid())
        throw refused(name,
                      "it belongs to another user (uid " + std::to_string(status.st_uid) + ")");
}

// Opens the partial file, making it where there is none, and locks it for the run. Only a regular
// file of this user's with no other name is written into; a link is not followed.
void open_locked(locked_part& part, const std::string& target, item_report& report) {
    // O_NONBLOCK: a FIFO or a device in its place must not hang the open.
    constexpr int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    for (int attempt = 0;; ++attempt) {
        if (attempt == open_attempts) {
            errno = EAGAIN;
            throw cannot_save(part.name, "create");
        }
        bool made = false;
        int fd = ::open(part.name.c_str(), flags);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(part.name.c_str(), flags | O_CREAT | O_EXCL, 0666);
            made = true;
        }
        // Made by someone else meanwhile: opened as it is on the next attempt.
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0 && errno == ELOOP)
            throw refused(part.name, "it is a symbolic link");
        if (fd < 0)
            throw cannot_save(part.name, "create");
        part.fd.reset(off_standard_streams(fd));
        if (part.fd.get() < 0)
            throw cannot_save(part.name, "create");
        part.made_unused = made;
        struct stat status {};
        if (::fstat(part.fd.get(), &status) != 0)
            throw cannot_save(part.name, "read");
        refuse_another_users(part.name, status);
        if (!S_ISREG(status.st_mode))
            throw refused(part.name, "it is not a regular file");
        // Written in place, so another name would have another file written.
        if (status.st_nlink > 1)
            throw refused(part.name, "it has other names (hard links)");
        if (::flock(part.fd.get(), LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            // Whoever made it, the other run now holds it.
            part.made_unused = false;
            if (error == EWOULDBLOCK)
                throw refused(part.name, "another download into " + target + " is running");
            errno = error;
            if (error != ENOLCK && error != EOPNOTSUPP && error != EINVAL)
                throw cannot_save(part.name, "lock");
            report.note("cannot lock " + part.name + ": " + std::strerror(error) +
                        ": another -c run into " + target + " is not kept out");
        }
        // A run that ended meanwhile may have removed the name or given it to another file: the
        // lock counts only on the file the name has now.
        struct stat named {};
        if (::lstat(part.name.c_str(), &named) == 0 && named.st_dev == status.st_dev &&
            named.st_ino == status.st_ino) {
            const int kept_flags = ::fcntl(part.fd.get(), F_GETFL);
            if (kept_flags < 0 || ::fcntl(part.fd.get(), F_SETFL, kept_flags & ~O_NONBLOCK) != 0)
                throw cannot_save(part.name, "read");
            return;
        }
        part.made_unused = false;
        part.fd.reset();
    }
}

// The state beside the partial file: its text, nothing where there is none, or why it cannot be
// used (the run then starts afresh). A link or another user's file is refused, and so is a
// directory, which no state could replace.
struct found_state {
    std::optional<std::string> text;
    std::string unusable;
};

found_state read_state(const std::string& name) {
    const owned_fd opened{
        ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    const int fd = opened.get();
    if (fd < 0 && errno == ENOENT)
        return {};
    if (fd < 0 && errno == ELOOP)
        throw refused(name, "it is a symbolic link");
    const auto cannot_read = [&] {
        return found_state{std::nullopt, name + " cannot be read (" + std::strerror(errno) + ")"};
    };
    if (fd < 0)
        return cannot_read();
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return cannot_read();
    refuse_another_users(name, status);
    if (S_ISDIR(status.st_mode))
        throw refused(name, "it is a directory");
    if (!S_ISREG(status.st_mode))
        return {std::nullopt, name + " is not a regular file"};
    const std::string too_large =
        name + " is larger than " + std::to_string(state_bound) + " bytes";
    if (status.st_size > static_cast<off_t>(state_bound))
        return {std::nullopt, too_large};
    // Read to the bound only, should it grow meanwhile.
    std::string text(state_bound + 1, '\0');
    std::size_t length = 0;
    while (length < text.size()) {
        const ssize_t got = ::read(fd, text.data() + length, text.size() - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return cannot_read();
        if (got == 0)
            break;
        length += static_cast<std::size_t>(got);
    }
    if (length > state_bound)
        return {std::nullopt, too_large};
    text.resize(length);
    return {text, ""};
}

// What has the name now, as a state written at the save tells the target; nothing where it is no
// regular file.
std::optional<saved_file> saved_file_at(const std::string& name) {
    struct stat status {};
    if (::stat(name.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    return saved_file{status.st_dev, status.st_ino, status.st_size};
}

// The URIs as the state records them.
std::vector<std::string> shown_each(const std::vector<std::string>& uris) {
    std::vector<std::string> shown;
    for (const std::string& uri : uris)
        shown.push_back(net::shown_uri(uri));
    return shown;
}

} // namespace

locked_part::~locked_part() {
    remove_if_unused();
}

void locked_part::remove_if_unused() noexcept {
    if (std::exchange(made_unused, false))
        ::unlink(name.c_str());
}

std::string partial_name(const std::string& target) {
    return target + ".part";
}

std::string state_name(const std::string& target) {
    return partial_name(target) + ".state";
}

std::string how_to_continue(const std::string& target) {
    const std::string part = partial_name(target);
    if (::access(part.c_str(), F_OK) != 0)
        return "";
    return "; " + part + " is kept: run the same command again to continue";
}

partial_file::partial_file(const std::string& target, const std::string& uri,
                           const std::vector<std::string>& mirrors, const std::string& item,
                           item_report& report, existing_file existing, std::stop_token stop)
    : target_(target), part_name_(partial_name(target)), state_name_(state_name(target)),
      uri_(net::shown_uri(uri)), mirrors_(shown_each(mirrors)), item_(item),
      boot_id_(read_boot_id()), existing_(existing), report_(report), stop_(std::move(stop)) {
    check_target(target_);
    // Locked before connecting: a second run into this target fails at once, touching nothing.
    part_.name = part_name_;
    open_locked(part_, target_, report_);
    found_state found = read_state(state_name_);
    stored_ = std::move(found.text);
    unusable_ = std::move(found.unusable);
    // An earlier run was stopped between the save and the removal of the state.
    const std::optional<saved_file> target_file = saved_file_at(target_);
    saved_already_ = stored_ && target_file && saved_whole(*stored_, *target_file);
    if (saved_already_) {
        report_.note(target_ + " is complete: an earlier run saved it (" +
                     std::to_string(target_file->bytes) +
                     " bytes) but was stopped before removing " + state_name_);
        if (::unlink(state_name_.c_str()) != 0 && errno != ENOENT)
            throw cannot_save(state_name_, "remove");
        return;
    }
}

partial_file::~partial_file() {
    if (finished_ || saved_already_)
        return;
    // Stopped: the state written, where and what is kept is said.
    if (stop_.stop_requested())
        say_stopped(stopping_signal());
    // A partial file made by this run and never started on goes with part_.
    if (!started_)
        return;
    // The run failed: the state goes as far as the last complete answer, and the file no further.
    try {
        if (!stop_.stop_requested())
            write_state();
    } catch (const failure&) {
        // A destructor cannot fail the run again: the state written last stays, still true.
    }
    if (buffer_ && ::ftruncate(part_.fd.get(), static_cast<off_t>(kept_ranges_.front().bytes)) != 0)
        report_.note("cannot trim " + part_name_ + ": " + std::strerror(errno));
}

resume_point partial_file::resume(const announced_sizes& sizes) {
    sizes_ = sizes;
    struct stat status;
    if (::fstat(part_.fd.get(), &status) != 0)
        throw cannot_save(part_name_, "read");
    const std::variant<resume_point, std::string> stored =
        unusable_.empty() ? resume_from(stored_, {item_, sizes, boot_id_, status.st_size,
                                                  part_name_, state_name_, false})
                          : std::variant<resume_point, std::string>(unusable_);
    const resume_point* const point = std::get_if<resume_point>(&stored);
    if (point)
        labels_ = point->labels;
    if (point && point->ranges.size() > 1)
        report_.note("continuing " + part_name_ + " in " + std::to_string(point->ranges.size()) +
                     " ranges of " + std::to_string(sizes.total_size));
    else if (point)
        report_.note("continuing " + part_name_ + " from offset " +
                     std::to_string(point->ranges.front().next_frame) + " of " +
                     std::to_string(sizes.total_size) + " (" +
                     std::to_string(point->ranges.front().bytes) + " bytes kept)");
    else if (const std::string& why_not = std::get<std::string>(stored); !why_not.empty())
        report_.note(why_not + ": starting from offset 0");
    if (point)
        return *point;
    const std::vector<range_checkpoint> fresh = {{0, sizes.total_size, 0, 0}};
    return resume_point{fresh, fresh};
}

std::optional<announced_sizes> partial_file::continued_sizes() const {
    return unusable_.empty() ? sizes_begun_under(stored_, item_) : std::nullopt;
}

std::vector<range_checkpoint> partial_file::start(const announced_sizes& sizes) {
    std::lock_guard lock(mutex_);
    const resume_point point = resume(sizes);
    kept_ranges_ = point.ranges;
    durable_ranges_ = point.durable_ranges;
    // The state first: it claims no byte beyond those the file keeps. Once it names the file, the
    // file stays.
    write_state();
    part_.made_unused = false;
    // Of one range, the bytes past its checkpoint are not kept.
    if (kept_ranges_.size() == 1 &&
        ::ftruncate(part_.fd.get(), static_cast<off_t>(kept_ranges_.front().bytes)) != 0)
        throw cannot_save(part_name_, "write");
    started_ = true;
    state_written_ = made_durable_ = clock::now();
    // A fresh download is cut into ranges by the caller.
    const bool fresh = kept_ranges_.size() == 1 && kept_ranges_.front().next_frame == 0;
    return fresh ? std::vector<range_checkpoint>{} : kept_ranges_;
}

answer_sink& partial_file::in_order(const range_checkpoint& from, const announced_sizes& sizes) {
    return buffer_.emplace(receive_buffer::into_file(
        part_.fd.get(), static_cast<std::size_t>(from.bytes), sizes, part_name_));
}

void partial_file::keep(const std::vector<range_checkpoint>& reached) {
    std::lock_guard lock(mutex_);
    // The state never claims bytes that are still only in memory.
    if (buffer_)
        buffer_->write_out();
    kept_ranges_ = reached;
    checkpointed();
}

void partial_file::checkpointed() {
    const clock::time_point now = clock::now();
    if (now - state_written_ < state_interval)
        return;
    if (now - made_durable_ >= durable_interval) {
        if (::fdatasync(part_.fd.get()) != 0)
            throw cannot_save(part_name_, "write");
        durable_ranges_ = kept_ranges_;
        made_durable_ = now;
    }
    write_state();
    state_written_ = now;
}

void partial_file::learnt_labels(label_fields fields) {
    std::lock_guard lock(mutex_);
    // Written with the next checkpoint.
    labels_ = fields;
}

void partial_file::write_state(const std::optional<saved_file>& saved) {
    const partial_state state = {
        .uri = uri_,
        .item = item_,
        .total_size = sizes_.total_size,
        .segment_size = sizes_.segment_size,
        .boot_id = boot_id_,
        .saved = saved,
        .ranges = kept_ranges_,
        .durable_ranges = durable_ranges_,
        .labels = labels_,
        .mirrors = mirrors_,
    };
    // Written beside it and renamed over it: whatever ends the process, the state is whole.
    save_file(state_name_, to_text(state), existing_file::replace, state_mode);
}

void partial_file::finish(std::size_t length) {
    std::lock_guard lock(mutex_);
    if (buffer_)
        buffer_->write_out();
    if (::ftruncate(part_.fd.get(), static_cast<off_t>(length)) != 0)
        throw cannot_save(part_name_, "write");
    // A descriptor of its own closed to see write errors, while part_ holds the lock to the end.
    owned_fd written{::fcntl(part_.fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1)};
    if (written.get() < 0 || !written.close())
        throw cannot_save(part_name_, "write");
    save_part();
}

void partial_file::save_part() {
    // The state tells first what the target is about to be: a run after a kill at any step from
    // here on either goes on from the whole partial file or finds the target saved whole.
    struct stat status;
    if (::fstat(part_.fd.get(), &status) != 0)
        throw cannot_save(part_name_, "read");
    write_state(saved_file{status.st_dev, status.st_ino, status.st_size});
    rename_file(part_name_, target_, existing_);
    finished_ = true;
    if (::unlink(state_name_.c_str()) != 0 && errno != ENOENT)
        throw cannot_save(state_name_, "remove");
}

void partial_file::say_stopped(int signal) {
    // As a failure would, the run leaves no partial file of its own making that holds nothing.
    part_.remove_if_unused();
    std::string failed;
    if (started_) {
        try {
            write_state();
        } catch (const failure& error) {
            failed = std::string("; ") + error.what();
        }
    }
    // One range: the offset up to which every byte is here; several: the bytes all of them keep.
    const auto open = std::find_if(kept_ranges_.begin(), kept_ranges_.end(), [](const auto& range) {
        return range.next_frame < range.until;
    });
    const std::int64_t reached = open == kept_ranges_.end() ? sizes_.total_size : open->next_frame;
    std::int64_t kept = 0;
    for (const range_checkpoint& range : kept_ranges_)
        kept += range.next_frame - range.from;
    const std::string total = std::to_string(sizes_.total_size);
    const std::string at = !started_ ? ""
                           : kept_ranges_.size() < 2
                               ? " at offset " + std::to_string(reached) + " of " + total
                               : " with " + std::to_string(kept) + " of " + total + " bytes kept";
    const std::string continuing = how_to_continue(name());
    report_.stopped(signal, at + failed + continuing, continuing.empty() ? "" : part_name_);
}

} // namespace wsd
