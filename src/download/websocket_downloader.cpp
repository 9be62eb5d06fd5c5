#include "download/websocket_downloader.hpp"

#include "download/connection.hpp"
#include "download/console_text.hpp"
#include "download/download_buffer.hpp"
#include "download/failure.hpp"
#include "download/segment_protocol.hpp"

#include <cstdio>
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

void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// Reads one frame of an answer. A segment frame's media bytes join the end of the buffer and
// true is returned; an end marker leaves the buffer as it was and gives false.
bool receive_answer_frame(connection& server, download_buffer& buffer, const std::string& awaited) {
    const std::size_t start = buffer.size();
    bool message_done = false;
    std::optional<std::size_t> media_start;
    while (!message_done && !media_start && buffer.size() - start < longest_head) {
        const auto got = server.read_some(buffer.spare(head_piece).first(head_piece), awaited);
        buffer.commit(got.size);
        message_done = got.message_done;
        media_start = media_offset(buffer.bytes_from(start));
    }
    // The header is known: drop it before the rest of the frame lands behind it.
    if (media_start)
        buffer.erase(start, *media_start);
    while (!message_done) {
        const auto got = server.read_some(buffer.spare(body_piece), awaited);
        buffer.commit(got.size);
        message_done = got.message_done;
    }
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

} // namespace

void websocket_downloader(const std::string& uri, const std::string& origin,
                          const extra_header& headers, const std::string& first_message,
                          std::chrono::seconds timeout) {
    // 1. Connect, presenting the Origin and the extra header lines.
    connection server(uri, origin, headers, timeout);

    // 2. Open the exchange with the first message.
    server.send_binary(encode_opening_message(first_message));
    print("sent message: " + first_message + "\n");

    // 3. The size reply, shown as it came but with control characters made visible.
    const std::string reply = decode_size_reply(server.read_message("the size reply"));
    print("recieved message: " + printable(reply) + "\n");

    // 4. The announced sizes.
    const auto [total_size, segment_size] = parse_size_reply(reply);
    print("total_size: " + std::to_string(total_size) + "\n");
    print("segment_size: " + std::to_string(segment_size) + "\n");

    // 5. Nothing received yet.
    const std::string filename = first_message + ".mp4";
    download_buffer buffer(total_size, filename);
    std::int64_t next_frame = 0;

    // 6. Ask for the data offset by offset; each answer is segment frames up to an end marker.
    while (!is_done(next_frame, total_size)) {
        print(std::to_string(next_frame) + "/" + std::to_string(total_size) + "\r");
        std::fflush(stdout);
        server.send_binary(encode_offset_request(next_frame));
        const std::string awaited = "the answer at offset " + std::to_string(next_frame);
        std::int64_t segment_count = 0;
        while (receive_answer_frame(server, buffer, awaited))
            ++segment_count;
        const std::int64_t advanced = advance(next_frame, segment_count, segment_size);
        // An answer that does not move the offset forward would be asked for again and again.
        if (advanced <= next_frame)
            throw failure(failure_kind::protocol,
                          "the server at " + uri + " made no progress at offset " +
                              std::to_string(next_frame) + " (" + std::to_string(segment_count) +
                              (segment_count == 1 ? " segment" : " segments") + " of " +
                              std::to_string(segment_size) + " bytes)");
        next_frame = advanced;
    }

    // 7. Every byte is here: the connection has done its work.
    server.close();

    // 8. Save the bytes under the item's name.
    buffer.save();

    // 9. Report.
    print(std::to_string(buffer.size()) + "/" + std::to_string(total_size) + "\n");
    print("saved as " + filename + "\n");
}

} // namespace wsd
