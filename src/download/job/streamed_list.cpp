/*
 * Reads a list of items while it is still being written and gives each item out as soon as its
 * lines are complete. next() takes from a queue that the constructor fills with the items given
 * beside the list; when the queue is empty it calls read(), which waits for input, cuts one piece
 * into lines for the parser and queues the items that these complete. An item that fails its
 * checks is given out with its diagnostic instead of ending the list.
 */
#include "download/job/streamed_list.hpp"

#include "download/failure.hpp"
#include "download/stoppable_wait.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace wsd {

namespace {

// As much as one read takes.
constexpr std::size_t piece_size = 64 << 10;

// A character device that is no terminal, such as /dev/null, does not count, nor does a regular
// file.
bool is_stream(int fd, const struct stat& status) {
    return S_ISFIFO(status.st_mode) || (S_ISCHR(status.st_mode) && ::isatty(fd) == 1);
}

} // namespace

bool list_streams(const std::string& path) {
    struct stat status {};
    if (path == "-")
        return ::fstat(0, &status) == 0 && is_stream(0, status);
    if (::stat(path.c_str(), &status) != 0)
        return false;
    // Settled without opening: a reader that opens and closes a FIFO can break the pipe for its
    // writer.
    if (S_ISFIFO(status.st_mode))
        return true;
    if (!S_ISCHR(status.st_mode))
        return false;
    // A device is only looked at: opened without becoming the controlling terminal.
    const owned_fd device{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    return device.get() >= 0 && ::isatty(device.get()) == 1;
}

// Members are initialised in the order of their declaration, so name_ has to be declared before
// parser_, which reads it, and defaults_ before checks_, which moves from the same parameter.
streamed_list::streamed_list(const std::string& path, list_paths paths,
                             std::vector<listed_item> given, download_request defaults,
                             console& console)
    : name_(path == "-" ? "standard input" : path), parser_(name_, paths), piece_(piece_size, '\0'),
      defaults_(defaults), checks_(std::move(defaults), console) {
    if (path != "-") {
        // Not blocking: a FIFO's open would wait for a writer, out of reach of a signal's stop.
        opened_.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (opened_.get() < 0)
            throw failure(failure_kind::command_line,
                          "cannot read " + path + ": " + std::strerror(errno));
        fd_ = opened_.get();
    }
    for (listed_item& item : given)
        ready_.push_back({std::move(item)});
}

std::optional<checked_item> streamed_list::next(const std::stop_token& stop) {
    for (;;) {
        // An empty list becomes one refused item; given_ then counts it, so the next call returns
        // nullopt.
        if (at_end_ && given_ == 0 && ready_.empty())
            ready_.push_back({{"", name_}, "the list holds no item"});
        if (ready_.empty()) {
            if (at_end_ || !read(stop))
                return std::nullopt;
            continue;
        }
        parsed_item item = std::move(ready_.front());
        ready_.pop_front();
        ++given_;
        // The items known by now, this one among them; one alone where the list has ended.
        const std::size_t known = given_ + ready_.size() + (parser_.holds_item() ? 1 : 0);
        // While the list is open more may follow, so a lone item given beside it has known 1 but
        // count 2. A list that ended after its only item has count 1, and --checksum is allowed.
        const std::size_t count = at_end_ ? known : std::max<std::size_t>(known, 2);
        checked_item checked{defaults_, std::move(item.listed), std::move(item.fault)};
        checked.request.first_message = checked.listed.identifier;
        try {
            if (checked.refused.empty()) {
                if (count > 1)
                    check_several(defaults_, count);
                std::optional<download_request> request = checks_.check(checked.listed, count);
                // Listed before: a note has said so.
                if (!request)
                    continue;
                // The report went to standard output from the start.
                if (request->output.is_standard_output() && !defaults_.output.is_standard_output())
                    throw failure(failure_kind::command_line,
                                  checked.listed.where + ": out=- (standard output) takes -o - "
                                                         "where the list is read as it comes");
                checked.request = std::move(*request);
            }
        } catch (const failure& refused) {
            checked.refused = refused.what();
        }
        checked.request.one_of_several = count > 1;
        return checked;
    }
}

bool streamed_list::read(const std::stop_token& stop) {
    if (!wait_readable(fd_, stop))
        return false;
    const ssize_t got = ::read(fd_, piece_.data(), piece_.size());
    // True without any new item: next() loops and waits again.
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (got < 0) {
        // Taken first, as end_list() may change errno.
        const std::string reason = std::strerror(errno);
        end_list();
        ready_.push_back({{"", name_}, "cannot read " + name_ + ": " + reason});
        return true;
    }
    // The last line may lack its line feed.
    if (got == 0) {
        if (!line_.empty() || too_long_)
            take_line();
        end_list();
        return true;
    }
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
        const char* const start = piece_.data() + at;
        const auto* const found =
            static_cast<const char*>(std::memchr(start, '\n', static_cast<std::size_t>(got) - at));
        const std::size_t length =
            found ? static_cast<std::size_t>(found - start) : static_cast<std::size_t>(got) - at;
        // No more than the bound is held: a longer line is refused by its start.
        const std::size_t room = list_line_bound - line_.size();
        // With 65000 bytes held, room is 536: 600 more bytes add 536 and set the flag, which stays
        // set over further pieces until take_line() clears it.
        too_long_ = too_long_ || length > room;
        line_.append(start, std::min(length, room));
        at += length;
        if (found) {
            take_line();
            ++at;
        }
    }
    for (parsed_item& item : parser_.complete())
        ready_.push_back(std::move(item));
    return true;
}

// The diagnostic may be dropped here because the parser also keeps it in the item's fault.
void streamed_list::take_line() {
    (void)parser_.take(std::exchange(line_, {}), std::exchange(too_long_, false));
}

void streamed_list::end_list() {
    parser_.end();
    for (parsed_item& item : parser_.complete())
        ready_.push_back(std::move(item));
    at_end_ = true;
}

} // namespace wsd
