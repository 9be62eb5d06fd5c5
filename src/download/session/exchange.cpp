#include "download/session/exchange.hpp"

#include "download/console/console.hpp"
#include "download/console/trace_log.hpp"
#include "download/failure.hpp"
#include "download/protocol/segment_protocol.hpp"
#include "download/session/connection.hpp"

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace wsd {

namespace {

// The head of a frame is read in small pieces until its header is known, so that the media
// bytes behind it need moving only as far as these pieces reach.
constexpr std::size_t head_piece = 256;
// A header longer than this is looked for in the rest of the frame, read in large pieces, and cut
// out once its end arrives.
constexpr std::size_t longest_head = 64 << 10;
// The rest of a frame goes straight into the buffer, in reads this large at least: no more than
// the room the buffer keeps past the announced size, so that an honest download never regrows it.
constexpr std::size_t body_piece = 64 << 10;

// Reads one frame of an answer. A segment frame's media bytes join the end of the buffer and
// true is returned; an end marker leaves the buffer as it was and gives false. `check` is called
// as the bytes of a long frame arrive; `head_seen` with a segment frame's labels, before any of
// its media settles. Only the bytes just read are looked at, so that a sink may hold the
// earlier ones aside.
bool receive_answer_frame(connection& server, answer_sink& buffer, const std::string& awaited,
                          const std::function<void()>& check,
                          const std::function<void(const frame_labels&)>& head_seen,
                          item_report& report) {
    const std::size_t start = buffer.size();
    media_offset_finder finder;
    bool message_done = false;
    std::optional<std::size_t> media_start;
    while (!message_done && !media_start && buffer.size() - start < longest_head) {
        const std::size_t before = buffer.size();
        const auto got = server.read_some(buffer.spare(head_piece).first(head_piece), awaited);
        buffer.commit(got.size);
        message_done = got.message_done;
        media_start = finder.look_at(buffer.bytes_from(before));
    }
    // The header is known: drop it before the rest of the frame lands behind it; what is left
    // of the frame is media.
    if (media_start) {
        head_seen(finder.labels());
        buffer.erase(start, *media_start);
        buffer.settle(buffer.size());
    }
    while (!message_done) {
        const std::size_t before = buffer.size();
        const auto got = server.read_some(buffer.spare(body_piece), awaited);
        buffer.commit(got.size);
        message_done = got.message_done;
        check();
        // A header too long to be read piecewise ends in the bytes just read.
        if (!media_start && (media_start = finder.look_at(buffer.bytes_from(before)))) {
            head_seen(finder.labels());
            buffer.erase(start, *media_start);
        }
        if (media_start)
            buffer.settle(buffer.size());
        report.receiving(buffer.size());
    }
    report.receiving(buffer.size());
    if (media_start)
        return true;
    if (is_end_marker(buffer.size() - start)) {
        buffer.truncate(start);
        return false;
    }
    // Fewer than two underscores: all is media.
    head_seen({});
    buffer.settle(buffer.size());
    return true;
}

// Reads a frame past the range's end without keeping it; gives whether it was a segment frame.
bool skip_frame(connection& server, const std::string& awaited, std::size_t& skipped,
                const std::function<void()>& check) {
    char buffer[16 << 10];
    std::size_t length = 0;
    for (bool done = false; !done;) {
        const auto got = server.read_some(buffer, awaited);
        length += got.size;
        skipped += got.size;
        done = got.message_done;
        check();
    }
    return !is_end_marker(length);
}

} // namespace

// The opening of the exchange: the first message out, the size reply in.
announced_sizes open_session(connection& server, const std::string& first_message,
                             item_report& report, opening_shown& shown, trace_log* trace) {
    if (!server.subprotocol().empty())
        report.agreed_subprotocol(server.subprotocol());
    server.send_binary(encode_opening_message(first_message));
    if (trace != nullptr)
        trace->sent("opening message: " + first_message);
    if (!std::exchange(shown.sent, true))
        report.sent(first_message);
    const std::string reply =
        decode_size_reply(server.read_message("the size reply", longest_size_reply));
    if (trace != nullptr)
        trace->answered("size reply: " + reply);
    const bool first = !std::exchange(shown.announced, true);
    if (first)
        report.received(reply);
    const announced_sizes sizes = parse_size_reply(reply);
    if (first)
        report.sizes(sizes.total_size, sizes.segment_size);
    return sizes;
}

namespace {

std::string announcement_text(const announced_sizes& sizes) {
    return "total_size " + std::to_string(sizes.total_size) + " and segment_size " +
           std::to_string(sizes.segment_size);
}

bool same_sizes(const announced_sizes& one, const announced_sizes& other) {
    return one.total_size == other.total_size && one.segment_size == other.segment_size;
}

std::string announced_text(const std::string& uri, const announced_sizes& sizes) {
    return "the server at " + uri + " announced " + announcement_text(sizes);
}

} // namespace

// The bytes held belong to the first announcement: those of another are never joined to them.
void check_same_announcement(const announced_sizes& first, const announced_sizes& again,
                             const std::string& uri, const std::string& first_from,
                             bool extra_connection) {
    if (same_sizes(first, again))
        return;
    const std::string said = announced_text(uri, again);
    if (!first_from.empty())
        throw failure(failure_kind::protocol, said + ", not " + announcement_text(first) + " as " +
                                                  first_from + " did: none of its bytes are used");
    if (extra_connection)
        throw failure(failure_kind::protocol,
                      said + " on an extra -x connection, not " + announcement_text(first) +
                          " as on the first: the bytes of the two cannot be joined");
    throw failure(failure_kind::protocol, said + " on connecting again, not " +
                                              announcement_text(first) +
                                              " as at first: the bytes held cannot be continued");
}

std::optional<std::string> other_than_begun(const announced_sizes& begun,
                                            const announced_sizes& now, const std::string& uri) {
    if (same_sizes(begun, now))
        return std::nullopt;
    return announced_text(uri, now) + ", not " + announcement_text(begun) +
           " as the partial download was begun under";
}

namespace {

// What -v shows of an answer: the offset asked, the segment frames, the media bytes, the time.
std::string answer_summary(std::int64_t next_frame, std::int64_t segments, std::size_t bytes,
                           std::chrono::steady_clock::duration took) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", std::chrono::duration<double>(took).count());
    return "answer at offset " + std::to_string(next_frame) + ": " + std::to_string(segments) +
           (segments == 1 ? " segment frame, " : " segment frames, ") + std::to_string(bytes) +
           " media bytes in " + seconds + " s";
}

// An answer that does not move the offset forward would be asked for again and again: a failure.
void check_progress(const std::string& uri, std::int64_t next_frame, std::int64_t advanced,
                    std::int64_t segment_count, std::int64_t segment_size) {
    if (advanced <= next_frame)
        throw failure(failure_kind::protocol,
                      "the server at " + uri + " made no progress at offset " +
                          std::to_string(next_frame) + " (" + std::to_string(segment_count) +
                          (segment_count == 1 ? " segment" : " segments") + " of " +
                          std::to_string(segment_size) + " bytes)");
}

} // namespace

void ask_for_answer(connection& server, std::int64_t next_frame, const std::string& note,
                    trace_log* trace) {
    server.send_binary(encode_offset_request(next_frame));
    if (trace != nullptr)
        trace->sent("offset request: " + std::to_string(next_frame) + note);
}

answer_read read_answer(connection& server, const announced_sizes& sizes, std::int64_t next_frame,
                        request_order& order, answer_sink& into, const answer_hooks& hooks,
                        item_report& report, trace_log* trace) {
    const std::string& uri = server.uri();
    const auto asked = std::chrono::steady_clock::now();
    const std::string awaited = "the answer at offset " + std::to_string(next_frame);
    const std::size_t start = into.size();
    std::int64_t segment_count = 0;
    std::size_t skipped = 0;
    const auto check = [&] {
        check_answer(uri, sizes, {next_frame, segment_count, hooks.held() + skipped});
    };
    // Another answer in flight beside this one could be mixed into it: it is held against the
    // labels as an answer out of order is.
    const bool in_order = order.asks(next_frame) && !hooks.others_in_flight;
    answer_labels answer(next_frame, sizes.segment_size);
    const auto head_seen = [&](const frame_labels& seen) {
        answer.saw(seen);
        if (!in_order && hooks.known)
            answer.check(uri, *hooks.known);
    };
    bool keeping = true;
    std::int64_t dropped = 0;
    bool left = false;
    for (;;) {
        keeping =
            keeping && hooks.keep_frame(advance(next_frame, segment_count, sizes.segment_size));
        if (!keeping && hooks.most_dropped > 0 && dropped >= hooks.most_dropped) {
            left = true;
            break;
        }
        dropped += keeping ? 0 : 1;
        const bool segment =
            keeping ? receive_answer_frame(server, into, awaited, check, head_seen, report)
                    : skip_frame(server, awaited, skipped, check);
        if (!segment)
            break;
        ++segment_count;
        check();
        if (keeping)
            hooks.frame_kept();
    }
    if (trace != nullptr && hooks.sum_up)
        trace->answered(answer_summary(next_frame, segment_count, into.size() - start,
                                       std::chrono::steady_clock::now() - asked));
    const std::int64_t advanced = advance(next_frame, segment_count, sizes.segment_size);
    check_progress(uri, next_frame, advanced, segment_count, sizes.segment_size);
    order.answered(advanced);
    return {advanced, in_order, answer, left};
}

answer_read fetch_answer(connection& server, const announced_sizes& sizes, std::int64_t next_frame,
                         request_order& order, answer_sink& into, const answer_hooks& hooks,
                         item_report& report, trace_log* trace) {
    ask_for_answer(server, next_frame, hooks.request_note, trace);
    return read_answer(server, sizes, next_frame, order, into, hooks, report, trace);
}

} // namespace wsd
