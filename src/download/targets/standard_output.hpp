// The media bytes written to a stream as they arrive: standard output, for a player reading a pipe,
// or a target that is no regular file (a device, a FIFO, a socket).
#pragma once

#include "download/targets/held_bytes.hpp"
#include "download/targets/save.hpp"
#include "download/targets/target.hpp"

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
class standard_output final : public held_sink {
  public:
    standard_output();
    // Writes into `stream` (not taken), and names it `name`.
    standard_output(int stream, std::string name);
    ~standard_output() override;
    standard_output(const standard_output&) = delete;
    standard_output& operator=(const standard_output&) = delete;

    // Before the first byte: the pipe made larger where it is one.
    void start(const announced_sizes& sizes);

    void truncate(std::size_t offset) noexcept override;

    // Writes the bytes before `offset` not written yet; a reader gone away fails the run here.
    void settle(std::size_t offset) override;
    void keep(const checkpoint& reached) override { settle(reached.bytes); }
    void finish() { settle(held_.size()); }
    std::string name() const { return name_; }

  private:
    int stream_;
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
    std::size_t file_from_ = 0;
    std::size_t file_length_ = 0;
};

// A stream as a target: over one connection the bytes go out through standard_output as they
// settle; the ranges of a download over several are held in a scratch file until they go out in
// order.
class stream_target final : public target {
  public:
    // Standard output, which stays open.
    stream_target();
    // `stream`, which it closes, named `name`.
    stream_target(owned_fd stream, std::string name);

    std::vector<range_checkpoint> start(const announced_sizes& sizes) override;
    int file() override;
    answer_sink& in_order(const range_checkpoint& from, const announced_sizes& sizes) override;
    int stream() override { return stream_; }
    bool streamed() const override { return true; }
    void finish(std::size_t length) override;
    std::string name() const override { return name_; }
    std::string result() const override { return "written to " + name_; }

  private:
    int stream_;
    // The stream, where it is not standard output.
    owned_fd closed_;
    std::string name_;
    std::optional<scratch_file> pieces_;
    std::optional<standard_output> written_;
};

} // namespace wsd
