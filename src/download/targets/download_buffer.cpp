#include "download/targets/download_buffer.hpp"

#include "download/targets/save.hpp"

#include <unistd.h>
#include <utility>

namespace wsd {

download_buffer::download_buffer(const std::string& filename, existing_file existing)
    : filename_(filename), existing_(existing), unnamed_(open_target(filename_)) {}

download_buffer::~download_buffer() = default;

// The bytes are written into the unnamed file beside the target as they arrive, so that the save
// only names it instead of writing every byte a second time; where there is none, memory holds
// them and the save writes them out.
checkpoint download_buffer::start(const announced_sizes& sizes) {
    buffer_.emplace(receive_buffer::into_file_or_memory(unnamed_.release(), sizes, filename_));
    return {};
}

void download_buffer::finish() {
    const int file = buffer_->release_file();
    if (file < 0)
        save_file(filename_, buffer_->bytes(), existing_);
    else
        save_unnamed_file(filename_, file, existing_);
}

void download_buffer::finish_pieces(std::size_t length) {
    if (::ftruncate(unnamed_.get(), static_cast<off_t>(length)) != 0)
        throw cannot_save(filename_, "write");
    save_unnamed_file(filename_, unnamed_.release(), existing_);
}

} // namespace wsd
