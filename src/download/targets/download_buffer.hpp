// The download buffer: holds the whole file, only ever appended to, until it is saved.
#pragma once

#include "download/targets/destination.hpp"
#include "download/targets/receive_buffer.hpp"
#include "download/targets/save.hpp"

#include <string>

namespace wsd {

// The bytes are to be saved as `filename`, and are received into an unnamed file beside it where
// one can be had.
class download_buffer : public buffered_destination {
  public:
    // Fails at once (throws failure) where `filename` could not be saved, before anything is
    // fetched; the unnamed file is made here.
    explicit download_buffer(const std::string& filename,
                             existing_file existing = existing_file::replace);
    ~download_buffer() override;
    download_buffer(const download_buffer&) = delete;
    download_buffer& operator=(const download_buffer&) = delete;

    // Reserves room for the announced size. Throws failure at once where the disk has no room for
    // the start of the download.
    checkpoint start(const announced_sizes& sizes) override;

    // Replaces the file named at construction with the bytes, as save_file does; the bytes are
    // gone afterwards, size() stays. Throws failure.
    void finish() override;
    // Nothing is owed to a checkpoint: the bytes go into the file as the buffer fills, not between
    // an answer and the next request, where the connection would wait for the write.
    void keep(const checkpoint& reached) override { (void)reached; }
    // The unnamed file beside the target, where there is one: the ranges need no copy then.
    int piece_file() override { return unnamed_.get(); }
    void finish_pieces(std::size_t length) override;
    std::string name() const override { return filename_; }

  private:
    std::string filename_;
    existing_file existing_;
    // The unnamed file made at construction, until start() receives into it; none where the file
    // system offers none.
    owned_fd unnamed_;
};

} // namespace wsd
