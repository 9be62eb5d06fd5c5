// The download buffer: holds the whole file, only ever appended to, until it is saved.
#pragma once

#include "download/destination.hpp"
#include "download/save.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace wsd {

// The bytes are to be saved as `filename`, and are received into an unnamed file beside it where
// one can be had.
class download_buffer : public destination {
  public:
    // Fails at once (throws failure) where `filename` could not be saved, before anything is
    // fetched; the unnamed file is made here.
    explicit download_buffer(const std::string& filename,
                             existing_file existing = existing_file::replace);
    ~download_buffer() override;
    download_buffer(const download_buffer&) = delete;
    download_buffer& operator=(const download_buffer&) = delete;

    // Reserves room for the announced size, up to a bound, so that a lying server cannot force
    // a huge reservation; the buffer grows past it as bytes arrive. Throws failure at once where
    // the disk has no room for the start of the download.
    checkpoint start(const announced_sizes& sizes) override;

    std::size_t size() const noexcept override { return size_; }
    std::string_view bytes() const noexcept { return {data_, size_}; }
    std::string_view bytes_from(std::size_t offset) const noexcept override {
        return {data_ + offset, size_ - offset};
    }
    std::span<char> spare(std::size_t at_least) override;
    void commit(std::size_t count) noexcept override { size_ += count; }
    void erase(std::size_t offset, std::size_t count) noexcept override;
    void truncate(std::size_t offset) noexcept override { size_ = offset; }

    // Replaces the file named at construction with the bytes, as save_file does; the bytes are
    // gone afterwards, size() stays. Throws failure.
    void finish() override;
    std::string name() const override { return filename_; }

  protected:
    // Receives into `file`, open for reading and writing, behind the `held` bytes it holds; the
    // failures name it `written_name`. Takes the descriptor; throws failure.
    void receive_into(int file, std::size_t held, const announced_sizes& sizes,
                      const std::string& written_name);
    // Trims the file received into to the bytes held and gives its descriptor up, unmapped, to
    // be named by the caller. Throws failure.
    int release_file();
    // The file received into, or -1.
    int file() const noexcept { return file_; }

  private:
    // Takes disk space for the file's first `wanted` bytes at least; false where the file system
    // cannot take space ahead at all. Throws failure where the disk or the file size limit leaves
    // no room.
    [[nodiscard]] bool reserve_disk(std::size_t wanted);

    std::string filename_;
    existing_file existing_;
    // What failures of writing name: the target, or the file the bytes are received into.
    std::string written_name_;
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    // The unnamed file under the mapping, or -1 for anonymous memory.
    int file_ = -1;
    // The file's length: the part of the mapping that may be touched.
    std::size_t reserved_ = 0;
};

} // namespace wsd
