#include "download/websocket_downloader.hpp"

#include "download/connection.hpp"
#include "download/console_report.hpp"
#include "download/failure.hpp"
#include "download/segment_protocol.hpp"

#include <functional>
#include <optional>
#include <string>

namespace wsd {

namespace {

// The head of a frame is read in small pieces until its header is known, so that the media
// bytes behind it need moving only as far as these pieces reach.
constexpr std::size_t head_piece = 256;
// A header longer than this is read with the rest of the frame and cut out afterwards.
constexpr std::size_t longest_head = 64 << 10;
// The rest of a frame goes straight into the buffer, in reads this large at least: no more than
// the room the buffer keeps past the announced size, so that an honest download never regrows it.
constexpr std::size_t body_piece = 64 << 10;

// Reads one frame of an answer. A segment frame's media bytes join the end of the buffer and
// true is returned; an end marker leaves the buffer as it was and gives false. `check` is called
// as the bytes of a long frame arrive.
bool receive_answer_frame(connection& server, destination& buffer, const std::string& awaited,
                          const std::function<void()>& check, console_report& report) {
    const std::size_t start = buffer.size();
    bool message_done = false;
    std::optional<std::size_t> media_start;
    while (!message_done && !media_start && buffer.size() - start < longest_head) {
        const auto got = server.read_some(buffer.spare(head_piece).first(head_piece), awaited);
        buffer.commit(got.size);
        message_done = got.message_done;
        media_start = media_offset(buffer.bytes_from(start));
    }
    // The header is known: drop it before the rest of the frame lands behind it; what is left
    // of the frame is media.
    if (media_start) {
        buffer.erase(start, *media_start);
        buffer.settle(buffer.size());
    }
    while (!message_done) {
        const auto got = server.read_some(buffer.spare(body_piece), awaited);
        buffer.commit(got.size);
        message_done = got.message_done;
        check();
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
    // A header too long to be read piecewise, or fewer than two underscores: all is media.
    buffer.erase(start, media_offset(buffer.bytes_from(start)).value_or(0));
    return true;
}

// The opening of the exchange: the first message out, the size reply in.
announced_sizes open_session(connection& server, const std::string& first_message,
                             console_report& report) {
    server.send_binary(encode_opening_message(first_message));
    report.sent(first_message);
    const std::string reply =
        decode_size_reply(server.read_message("the size reply", longest_size_reply));
    report.received(reply);
    const announced_sizes sizes = parse_size_reply(reply);
    report.sizes(sizes.total_size, sizes.segment_size);
    return sizes;
}

// Asks for the data offset by offset from `reached` on; each answer is segment frames up to an end
// marker, and `reached` moves past each complete one.
void fetch(connection& server, const std::string& uri, const announced_sizes& sizes,
           checkpoint& reached, destination& into, console_report& report) {
    while (!is_done(reached.next_frame, sizes.total_size)) {
        const std::int64_t next_frame = reached.next_frame;
        report.progress(next_frame, sizes.total_size);
        server.send_binary(encode_offset_request(next_frame));
        const std::string awaited = "the answer at offset " + std::to_string(next_frame);
        std::int64_t segment_count = 0;
        // A server that sends without end is stopped far past any honest overshoot.
        const auto check = [&] {
            check_answer(uri, sizes, {next_frame, segment_count, into.size()});
        };
        while (receive_answer_frame(server, into, awaited, check, report)) {
            ++segment_count;
            check();
        }
        const std::int64_t advanced = advance(next_frame, segment_count, sizes.segment_size);
        // An answer that does not move the offset forward would be asked for again and again.
        if (advanced <= next_frame)
            throw failure(failure_kind::protocol,
                          "the server at " + uri + " made no progress at offset " +
                              std::to_string(next_frame) + " (" + std::to_string(segment_count) +
                              (segment_count == 1 ? " segment" : " segments") + " of " +
                              std::to_string(sizes.segment_size) + " bytes)");
        reached = {advanced, into.size()};
        into.keep(reached);
    }
}

} // namespace

void websocket_downloader(const download_request& request, destination& into,
                          console_report& report) {
    // 1. Connect, presenting the Origin and the extra header lines.
    connection server(request);

    // 2. to 4. Open the exchange with the first message and take the announced sizes.
    const announced_sizes sizes = open_session(server, request.first_message, report);

    // 5. Where the download starts: for a fresh one, at offset 0 with nothing received.
    checkpoint reached = into.start(sizes);

    // 6. Ask for the data offset by offset.
    fetch(server, server.uri(), sizes, reached, into, report);

    // 7. Every byte is here: the connection has done its work.
    server.close();

    // 8. Make the result whole: the save, for a file.
    into.finish();

    // 9. Report.
    report.done(into.size(), sizes.total_size, into.result());
}

} // namespace wsd
