// The target of a plain download: the bytes are saved under the target's name once all are here,
// and are received into an unnamed file beside it until then.
#pragma once

#include "download/targets/receive_buffer.hpp"
#include "download/targets/save.hpp"
#include "download/targets/target.hpp"

#include <optional>
#include <string>

namespace wsd {

// The bytes are to be saved as `filename`, and are received into an unnamed file beside it where
// one can be had; where none can, memory holds them in order, over one connection.
class download_buffer final : public target {
  public:
    // Fails at once (throws failure) where `filename` could not be saved, before anything is
    // fetched; the unnamed file is made here.
    explicit download_buffer(const std::string& filename,
                             existing_file existing = existing_file::replace);
    ~download_buffer() override;
    download_buffer(const download_buffer&) = delete;
    download_buffer& operator=(const download_buffer&) = delete;

    // A fresh download: nothing to go on from.
    std::vector<range_checkpoint> start(const announced_sizes& sizes) override;
    bool takes_ranges() const override { return unnamed_.get() >= 0; }
    int file() override { return unnamed_.get(); }
    // Reserves room for the announced size. Throws failure at once where the disk has no room for
    // the start of the download.
    answer_sink& in_order(const range_checkpoint& from, const announced_sizes& sizes) override;
    // Names the unnamed file `filename`, or writes the bytes in memory there, replacing it as
    // save_file does. Throws failure.
    void finish(std::size_t length) override;
    std::string name() const override { return filename_; }

  private:
    std::string filename_;
    existing_file existing_;
    // The unnamed file made at construction; none where the file system offers none.
    owned_fd unnamed_;
    std::optional<receive_buffer> buffer_;
};

} // namespace wsd
