// The bytes of a download as they are received: appended to, a frame's header cut out, the answer
// in flight dropped. How they are held (a small buffer written into the file, or memory) is known
// only here.
#pragma once

#include "download/answer_sink.hpp"
#include "download/protocol/segment_protocol.hpp"
#include "download/targets/held_bytes.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wsd {

// Into a file, only the last bytes received are held in memory, and written at their place in the
// file as the buffer fills; disk space is taken ahead of them, up to the announced size and a
// bound, so that a lying server cannot force a huge reservation. Into memory, room is reserved in
// the same way and grows past it as bytes arrive. Failures to hold the bytes name the file they
// are written to: running out of memory, or of disk. The file is its owner's: the buffer only
// writes into it.
class receive_buffer final : public answer_sink {
  public:
    // Into `file` (open for reading and writing) after the `held` bytes it holds, which stay:
    // bytes that belong in that file, so where it cannot hold them the run fails. Throws failure.
    static receive_buffer into_file(int file, std::size_t held, const announced_sizes& sizes,
                                    const std::string& written_name);
    // Into `file` (empty, open for reading and writing), or into memory for -1. The start of the
    // download must fit on the disk now. Throws failure.
    static receive_buffer into_file_or_memory(int file, const announced_sizes& sizes,
                                              const std::string& written_name);

    receive_buffer(receive_buffer&& other) noexcept;
    receive_buffer& operator=(receive_buffer&&) = delete;
    ~receive_buffer() override;

    std::size_t size() const noexcept override { return held_.size(); }
    // Every byte, where memory holds them.
    std::string_view bytes() const noexcept { return held_.bytes_from(0); }
    // Into a file, only the bytes committed since the last spare() are sure to be shown.
    std::string_view bytes_from(std::size_t offset) const noexcept override {
        return held_.bytes_from(offset);
    }
    std::span<char> spare(std::size_t at_least) override {
        if (file_ >= 0 && !held_.fits(at_least))
            write_out();
        return held_.spare(at_least);
    }
    void commit(std::size_t count) noexcept override { held_.commit(count); }
    void erase(std::size_t offset, std::size_t count) noexcept override {
        held_.erase(offset, count);
    }
    // Bytes in the file past the end are written over as bytes come again, or trimmed.
    void truncate(std::size_t offset) noexcept override { held_.truncate(offset); }
    // Nothing is owed to a checkpoint: the bytes go into the file as the buffer fills, not between
    // an answer and the next request, where the connection would wait for the write. An owner
    // that records checkpoints writes the bytes out first.

    // Writes the bytes held in memory into the file, where there is one. Throws failure.
    void write_out();
    // Every byte into the file, where there is one, trimmed to them: the disk taken ahead goes
    // back. Memory keeps its bytes. Throws failure.
    void finish();

  private:
    explicit receive_buffer(const std::string& written_name);

    // Maps memory for the bytes held: for a file, a small buffer; otherwise the room `sizes` ask
    // for beyond `held` bytes. Throws failure.
    void map(const announced_sizes& sizes, std::size_t held);
    // Takes disk space for the file's first `wanted` bytes at least, up to `step` past what it
    // took before where there is room; false where the file system cannot take space ahead at
    // all. Throws failure where the disk or the file size limit leaves no room.
    [[nodiscard]] bool reserve_disk(std::size_t wanted, std::size_t step);

    // What failures of writing name.
    std::string written_name_;
    // The bytes of the download; those before held_.held_from() are in the file.
    held_bytes held_;
    // The file the bytes not in memory are in, or -1 where memory holds them all.
    int file_ = -1;
    // Disk space taken for the file, and how far it may be taken ahead on the announcement's word.
    std::size_t reserved_ = 0;
    std::size_t reservable_ = 0;
    // Whether the file system takes disk space ahead.
    bool takes_space_ahead_ = true;
};

} // namespace wsd
