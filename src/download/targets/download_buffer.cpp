#include "download/targets/download_buffer.hpp"

#include "download/targets/save.hpp"

#include <unistd.h>
#include <utility>

namespace wsd {

download_buffer::download_buffer(const std::string& filename, existing_file existing)
    : filename_(filename), existing_(existing), unnamed_(open_target(filename_)) {}

download_buffer::~download_buffer() = default;

std::vector<range_checkpoint> download_buffer::start(const announced_sizes& sizes) {
    (void)sizes;
    return {};
}

// The bytes are written into the unnamed file beside the target as they arrive, so that the save
// only names it instead of writing every byte a second time; where there is none, memory holds
// them and the save writes them out.
answer_sink& download_buffer::in_order(const range_checkpoint& from, const announced_sizes& sizes) {
    (void)from;
    return buffer_.emplace(receive_buffer::into_file_or_memory(unnamed_.get(), sizes, filename_));
}

void download_buffer::finish(std::size_t length) {
    if (buffer_)
        buffer_->finish();
    if (unnamed_.get() < 0) {
        save_file(filename_, buffer_->bytes(), existing_);
        return;
    }
    if (!buffer_ && ::ftruncate(unnamed_.get(), static_cast<off_t>(length)) != 0)
        throw cannot_save(filename_, "write");
    save_unnamed_file(filename_, std::move(unnamed_), existing_);
}

} // namespace wsd
