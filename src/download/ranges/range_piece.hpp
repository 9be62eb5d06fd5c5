// The bytes of one range of a download over several connections, as they are received: a small
// buffer written at the range's place in the target's file, and, past the room the range has
// there (a server that sends more media than its segments span), into a scratch file of its own.
#pragma once

#include "download/targets/held_bytes.hpp"
#include "download/targets/save.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wsd {

class range_piece final : public held_sink {
  public:
    // Called before bytes are written, with the end (counted from the range's start) of those
    // about to be written: gives how many of the range's bytes its place in the file has room for.
    using room_check = std::function<std::size_t(std::size_t end)>;

    // Bytes go to `file` (not taken) at `at` on, as far as `room` allows, after the `held` bytes
    // there already; failures name `name`.
    range_piece(int file, std::int64_t at, std::string name, room_check room, std::size_t held = 0);
    ~range_piece() override;
    range_piece(const range_piece&) = delete;
    range_piece& operator=(const range_piece&) = delete;

    // A piece's bytes are written before the state names them.
    void keep(const checkpoint& reached) override {
        (void)reached;
        write_out();
    }
    void finish() { write_out(); }

    // Copies the range's bytes, in order, to `to` at `offset`: those at its place in the file,
    // `room` of them at most, then those beyond. Throws failure.
    void copy_to(int to, std::size_t offset, std::size_t room) const;
    // Reads the range's bytes from position `from` on, `length` of them, piece by piece into
    // `take`; `room` as for copy_to. Those past the room only once the range is complete. Throws
    // failure.
    void read_out(std::size_t from, std::size_t length, std::size_t room,
                  const std::function<void(std::string_view)>& take) const;

  private:
    void write_out() override;

    int file_;
    std::size_t at_;
    std::string name_;
    room_check room_;
    // The bytes past the room in the file, from the position the room ended at.
    std::optional<scratch_file> beyond_;
};

// Copies `length` bytes of `from` at `from_offset` (named `name`) to `to` (named `to_name`) at
// `to_offset`, in the kernel where the file systems allow, or for nothing, to the stream `to`.
// Throws failure.
void copy_bytes(int from, std::size_t from_offset, int to, std::optional<std::size_t> to_offset,
                std::size_t length, const std::string& name, const std::string& to_name);
} // namespace wsd
