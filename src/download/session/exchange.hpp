// One connection's exchange with a segment server: the opening, the answers frame by frame and
// the checks on what they bring. Who asks for which offsets is the range download's.
#pragma once

#include "download/answer_sink.hpp"
#include "download/console/console.hpp"
#include "download/protocol/segment_protocol.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace wsd {

class connection;
class trace_log;

// What the report has shown of the opening: it shows it once, from the first session that got
// so far.
struct opening_shown {
    bool sent = false;
    bool announced = false;
};

// The opening of the exchange: the first message out, the size reply in.
announced_sizes open_session(connection& server, const std::string& first_message,
                             item_report& report, opening_shown& shown, trace_log* trace);

// The bytes held belong to the first announcement: those of another are never joined to them.
// `first_from` names the source that made it, where `uri` is another one; `extra_connection`:
// `again` came on another connection opened beside the first (-x), not on connecting again.
void check_same_announcement(const announced_sizes& first, const announced_sizes& again,
                             const std::string& uri, const std::string& first_from = "",
                             bool extra_connection = false);

// A partial download goes on only from a server that announces the sizes it was begun under:
// why the server at `uri`, which announced `now`, cannot continue it; nothing where it can.
std::optional<std::string> other_than_begun(const announced_sizes& begun,
                                            const announced_sizes& now, const std::string& uri);

// What the caller of fetch_answer decides and counts.
struct answer_hooks {
    // Whether the segment frame that covers the offsets from `frame_offset` on is kept; one that
    // is not belongs to another range, and is read and dropped.
    std::function<bool(std::int64_t frame_offset)> keep_frame;
    // The media bytes the item holds now, however many connections bring them: a server that
    // sends without end is stopped far past any honest overshoot.
    std::function<std::uint64_t()> held;
    // After each segment frame kept.
    std::function<void()> frame_kept;
    // The labels an answer that is not in order is held against at each frame's head, before its
    // media settle (into a stream they go out before the answer ends); none where not known yet.
    std::optional<label_fields> known;
    // Other requests of the connection are in flight beside this one.
    bool others_in_flight = false;
    // Said behind the offset in the trace of the request.
    std::string request_note;
    // Whether the trace sums the answer up.
    bool sum_up = false;
    // Once this many frames of the answer were not kept, the rest of it is left unread (0: every
    // frame is read): a server that answers with the whole rest is not read to the end for each
    // range.
    std::int64_t most_dropped = 0;
};

// What an answer brought.
struct answer_read {
    // The offset after it.
    std::int64_t advanced;
    // Whether it is one of the answers asked in order from offset 0.
    bool in_order;
    answer_labels labels;
    // The rest of the answer was left unread: the connection can ask nothing more.
    bool left = false;
};

// Sends the offset request for `next_frame`; `note` is said behind it in the trace.
void ask_for_answer(connection& server, std::int64_t next_frame, const std::string& note,
                    trace_log* trace);

// Reads the answer at `next_frame`, asked for already: its segment frames up to the end marker,
// those kept into `into`; the i-th frame covers the offsets from next_frame + i × segment_size.
// Fails where the answer does not move the offset forward. `order` is the connection's, and
// the answers are read in the order they were asked for.
answer_read read_answer(connection& server, const announced_sizes& sizes, std::int64_t next_frame,
                        request_order& order, answer_sink& into, const answer_hooks& hooks,
                        item_report& report, trace_log* trace);

// Asks for the answer at `next_frame` and reads it.
answer_read fetch_answer(connection& server, const announced_sizes& sizes, std::int64_t next_frame,
                         request_order& order, answer_sink& into, const answer_hooks& hooks,
                         item_report& report, trace_log* trace);

} // namespace wsd
