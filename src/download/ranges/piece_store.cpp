/*
 * Ranges written at scattered offsets of one file are handed on in order, or closed up into one
 * run of bytes. take_in_order() decides what may go and counts it in out_, so no byte is taken
 * twice; send() does the slow reading and writing from that batch later. Where the bytes stay,
 * assemble() comes last.
 */
#include "download/ranges/piece_store.hpp"

#include "download/targets/save.hpp"

#include <algorithm>
#include <fcntl.h>
#include <utility>

namespace wsd {

piece_store::piece_store(int file, std::string name, room_check room)
    : file_(file), name_(std::move(name)), room_(std::move(room)) {}

// pieces_ and out_ grow together, so a range's number indexes both. out_ starts at 0 even with
// `held` bytes there, so those go out too. The callback holds `this`: the store must not move.
answer_sink& piece_store::add(std::size_t range, std::int64_t from, std::size_t held) {
    pieces_.push_back(std::make_unique<range_piece>(
        file_, from, name_, [this, range](std::size_t end) { return room_(range, end); }, held));
    out_.push_back(0);
    return *pieces_.back();
}

piece_store::batch piece_store::take_in_order(const range_claims& claims,
                                              const std::function<bool(std::size_t)>& checked) {
    batch taken;
    for (const std::size_t index : claims.in_order()) {
        const claimed_range& range = claims[index];
        // With 100 bytes kept, 150 reached and 40 taken, an unfinished range gives 60 now and the
        // other 50 once complete and checked.
        const bool complete = range.complete() && checked(index);
        // Of a range under way, only the bytes at its place in the file are final.
        const std::size_t whole = complete ? range.reached.bytes : range.kept.bytes;
        if (whole > out_[index]) {
            taken.spans.push_back({pieces_[index].get(), range.from, claims.room(index),
                                   out_[index], whole - out_[index]});
            taken.bytes += whole - out_[index];
            out_[index] = whole;
        }
        if (!complete)
            break;
    }
    taken_ += taken.bytes;
    return taken;
}

void piece_store::send(const batch& taken, int stream,
                       const std::function<void(std::string_view)>& observe) const {
    for (const span_out& span : taken.spans) {
        span.piece->read_out(span.from, span.length, span.room, [&](std::string_view bytes) {
            if (observe)
                observe(bytes);
            if (stream >= 0)
                write_all(name_, stream, bytes);
        });
        // Gone out: the disk they took is given back.
        const std::size_t placed = std::min(span.from + span.length, span.room);
        // Bytes past the room are not at this place: from 90, length 30 and room 100 free 10
        // bytes. The file keeps its size.
        if (stream >= 0 && placed > span.from)
            ::fallocate(file_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                        static_cast<off_t>(span.at) + static_cast<off_t>(span.from),
                        static_cast<off_t>(placed - span.from));
    }
}

std::size_t piece_store::assemble(const range_claims& claims) {
    const std::vector<std::size_t> in_order = claims.in_order();
    const auto spans = [&](std::size_t index) {
        const claimed_range& range = claims[index];
        return pieces_[index]->size() == static_cast<std::size_t>(range.until - range.from);
    };
    // Nothing follows the last range, so its length is free; there must be at least one range.
    const bool in_place = std::all_of(in_order.begin(), in_order.end() - 1, spans);
    for (const auto& piece : pieces_)
        piece->finish();
    if (in_place)
        return static_cast<std::size_t>(claims[in_order.back()].from) +
               pieces_[in_order.back()]->size();
    // Copying within the file itself could overwrite a range not read yet: 120 bytes in a span of
    // 100 push the next range 20 further on.
    const scratch_file together = open_scratch_file();
    std::size_t length = 0;
    for (const std::size_t index : in_order) {
        pieces_[index]->copy_to(together.fd.get(), length, claims.room(index));
        length += pieces_[index]->size();
    }
    copy_bytes(together.fd.get(), 0, file_, 0, length, together.name, name_);
    return length;
}

} // namespace wsd
