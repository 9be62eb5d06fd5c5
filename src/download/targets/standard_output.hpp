// The media bytes written to a stream as they arrive: standard output, for a player reading a pipe,
// or a target that is no regular file (a device, a FIFO, a socket).
#pragma once

#include "download/targets/held_bytes.hpp"
#include "download/targets/save.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wsd {

// Holds only the frame being read; settled bytes go out at once and are forgotten, so that the
// memory stays small whatever the size of an answer. A frame whose header is still unknown when
// the memory held is full goes on in an unnamed file, from which it is written once settled.
// Positions stay those of the whole download: size() counts every byte. Bytes cut off below what
// was already written (a failed answer asked for again) are not written a second time when they
// come again.
class standard_output : public held_destination {
  public:
    standard_output();
    // Writes into `stream`, which it closes, and names it `name`.
    standard_output(int stream, std::string name);
    ~standard_output() override;
    standard_output(const standard_output&) = delete;
    standard_output& operator=(const standard_output&) = delete;

    checkpoint start(const announced_sizes& sizes) override;

    void truncate(std::size_t offset) noexcept override;

    // Writes the bytes before `offset` not written yet; a reader gone away fails the run here.
    void settle(std::size_t offset) override;
    void keep(const checkpoint& reached) override { settle(reached.bytes); }
    void finish() override { settle(held_.size()); }
    // Over several connections, the ranges are held in a scratch file until they go out in order.
    int piece_file() override;
    int piece_stream() override { return stream_; }
    std::string name() const override { return name_; }
    std::string result() const override { return "written to " + name_; }

  private:
    int stream_;
    // The stream, where it is not standard output, which stays open.
    owned_fd closed_;
    std::string name_;
    // Moves the bytes in memory behind those in the file. Throws failure.
    void write_out() override;
    // Writes the bytes before `offset` not written yet, all held bytes being in the file by then,
    // read back through the buffer. Throws failure.
    void write_from_file(std::size_t offset);

    // The bytes not written yet are the positions [base_, held_.size()) of the download: those
    // before held_.held_from() in the file, the rest in memory.
    std::size_t base_ = 0;
    // Every position before this one is in the stream.
    std::size_t written_ = 0;
    // Opened when first needed. Position base_ lies at file_from_ in it, and it is file_length_
    // bytes long.
    std::optional<scratch_file> file_;
    // The ranges of a download over several connections.
    std::optional<scratch_file> pieces_;
    std::size_t file_from_ = 0;
    std::size_t file_length_ = 0;
};

} // namespace wsd
