#include "download/session/websocket_downloader.hpp"

#include "download/console/console.hpp"
#include "download/console/watch.hpp"
#include "download/failure.hpp"
#include "download/job/signals.hpp"
#include "download/protocol/segment_protocol.hpp"
#include "download/ranges/split_download.hpp"
#include "download/session/connection.hpp"
#include "download/session/retry_policy.hpp"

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

} // namespace

// Reads one frame of an answer. A segment frame's media bytes join the end of the buffer and
// true is returned; an end marker leaves the buffer as it was and gives false. `check` is called
// as the bytes of a long frame arrive; `head_seen` with a segment frame's labels, before any of
// its media settles. Only the bytes just read are looked at, so that a destination may hold the
// earlier ones aside.
bool receive_answer_frame(connection& server, destination& buffer, const std::string& awaited,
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

// The opening of the exchange: the first message out, the size reply in.
announced_sizes open_session(connection& server, const std::string& first_message,
                             item_report& report, opening_shown& shown, watch* watching) {
    server.send_binary(encode_opening_message(first_message));
    if (watching != nullptr)
        watching->sent("opening message: " + first_message);
    if (!std::exchange(shown.sent, true))
        report.sent(first_message);
    const std::string reply =
        decode_size_reply(server.read_message("the size reply", longest_size_reply));
    if (watching != nullptr)
        watching->answered("size reply: " + reply);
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

} // namespace

// The bytes held belong to the first announcement: those of another are never joined to them.
void check_same_announcement(const announced_sizes& first, const announced_sizes& again,
                             const std::string& uri) {
    if (again.total_size != first.total_size || again.segment_size != first.segment_size)
        throw failure(failure_kind::protocol,
                      "the server at " + uri + " announced " + announcement_text(again) +
                          " on connecting again, not " + announcement_text(first) +
                          " as at first: the bytes held cannot be continued");
}

void check_progress(const std::string& uri, std::int64_t next_frame, std::int64_t advanced,
                    std::int64_t segment_count, std::int64_t segment_size) {
    if (advanced <= next_frame)
        throw failure(failure_kind::protocol,
                      "the server at " + uri + " made no progress at offset " +
                          std::to_string(next_frame) + " (" + std::to_string(segment_count) +
                          (segment_count == 1 ? " segment" : " segments") + " of " +
                          std::to_string(segment_size) + " bytes)");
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

// Asks for the data offset by offset from `reached` on; each answer is segment frames up to an end
// marker, and `reached` moves past each complete one. Answers that the server might have given
// from a position of its own are held against the labels learnt from those it cannot have.
void fetch(connection& server, const std::string& uri, const announced_sizes& sizes,
           checkpoint& reached, destination& into, label_learner& labels, item_report& report,
           watch* watching) {
    request_order order;
    while (!is_done(reached.next_frame, sizes.total_size)) {
        const std::int64_t next_frame = reached.next_frame;
        report.progress(next_frame, sizes.total_size);
        server.send_binary(encode_offset_request(next_frame));
        const auto asked = std::chrono::steady_clock::now();
        if (watching != nullptr)
            watching->sent("offset request: " + std::to_string(next_frame));
        const std::string awaited = "the answer at offset " + std::to_string(next_frame);
        std::int64_t segment_count = 0;
        // A server that sends without end is stopped far past any honest overshoot.
        const auto check = [&] {
            check_answer(uri, sizes, {next_frame, segment_count, into.size()});
        };
        const bool in_order = order.asks(next_frame);
        answer_labels answer(next_frame, sizes.segment_size);
        // Checked at each frame's head: into a stream its media go out before the answer ends.
        const auto head_seen = [&](const frame_labels& seen) {
            answer.saw(seen);
            if (!in_order && labels.known())
                answer.check(uri, *labels.known());
        };
        while (receive_answer_frame(server, into, awaited, check, head_seen, report)) {
            ++segment_count;
            check();
        }
        if (watching != nullptr)
            watching->answered(answer_summary(next_frame, segment_count,
                                              into.size() - reached.bytes,
                                              std::chrono::steady_clock::now() - asked));
        const std::int64_t advanced = advance(next_frame, segment_count, sizes.segment_size);
        // An answer that does not move the offset forward would be asked for again and again.
        check_progress(uri, next_frame, advanced, segment_count, sizes.segment_size);
        order.answered(advanced);
        if (in_order && labels.learn(answer))
            into.learnt_labels(*labels.known());
        reached = {advanced, into.size()};
        into.keep(reached);
    }
}

} // namespace

void websocket_downloader(const download_request& request, const connect_plan& plan,
                          destination& into, item_report& report) {
    // Several connections, where asked for and the destination takes the ranges.
    if ((request.split.connections > 1 || into.holds_ranges()) && into.piece_file() >= 0)
        return split_downloader(request, plan, into, report);
    if (request.split.connections > 1)
        report.note("-x " + std::to_string(request.split.connections) + ": " + into.name() +
                    " takes the bytes only in order: downloading over one connection");

    opening_shown shown;
    std::optional<announced_sizes> announced;
    std::optional<label_learner> labels;
    checkpoint reached;
    retry_schedule retries(request.retry);
    watch* const watching = request.connect.watch.get();

    // Steps 1 to 7 are one attempt; a failure worth retrying is followed by another while the
    // retry policy allows, each going on from the last complete answer.
    for (;;) {
        const checkpoint before = reached;
        try {
            // 1. Connect, presenting the Origin and the extra header lines.
            connection server(plan);

            // 2. to 4. Open the exchange with the first message and take the announced sizes.
            const announced_sizes sizes =
                open_session(server, request.first_message, report, shown, watching);

            // 5. Where the download starts: for a fresh one, at offset 0 with nothing received;
            // on connecting again, where the last attempt stopped, under the same announcement.
            if (!announced) {
                reached = into.start(sizes);
                announced = sizes;
                labels.emplace(sizes.segment_size, into.known_labels());
            } else {
                check_same_announcement(*announced, sizes, server.uri());
            }

            // 6. Ask for the data offset by offset.
            fetch(server, server.uri(), sizes, reached, into, *labels, report, watching);

            // 7. Every byte is here: the connection has done its work.
            server.close();
            break;
        } catch (const failure& failed) {
            // Stopped: no attempt follows.
            if (request.connect.stop.stop_requested())
                throw;
            const std::optional<seconds_fraction> wait = retries.after_failure(
                failed.worth_retrying(), reached.next_frame > before.next_frame);
            if (!wait)
                throw;
            // The answer in flight is asked for again: what arrived of it goes. A connection
            // that failed before the announcement started nothing to cut.
            if (announced)
                into.truncate(reached.bytes);
            report.retrying(failed.what(), reached.next_frame, retries.failed_in_row(),
                            request.retry.retries, wait->count());
            wait_between_attempts(*wait, request.connect.stop);
        }
    }

    // 8. Make the result whole: the save, for a file.
    into.finish();

    // 9. Report.
    report.done(into.size(), announced->total_size, into.result());
}

} // namespace wsd
