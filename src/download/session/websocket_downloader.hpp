// Downloads one media file from a segment server over a WebSocket connection.
#pragma once

#include "download/console/console.hpp"
#include "download/download_request.hpp"
#include "download/session/connect_plan.hpp"
#include "download/targets/destination.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace wsd {

// Connects to the request's URI presenting its Origin and header lines, fetches the item named
// by its first message segment by segment into `into`, finishes it and tells `report` how it
// goes. Throws wsd::failure (or std::bad_alloc) when anything fails; `into` is not finished then.
void websocket_downloader(const download_request& request, const connect_plan& plan,
                          destination& into, item_report& report);

// The steps of a session, shared with the download over several connections.
class connection;
class watch;

// Reads one frame of an answer. A segment frame's media bytes join the end of `buffer` and true is
// returned; an end marker leaves it as it was and gives false. `check` is called as the bytes of a
// long frame arrive; `head_seen` with a segment frame's labels, before any of its media settles.
bool receive_answer_frame(connection& server, destination& buffer, const std::string& awaited,
                          const std::function<void()>& check,
                          const std::function<void(const frame_labels&)>& head_seen,
                          item_report& report);

// What the report has shown of the opening: it shows it once, from the first session that got
// so far.
struct opening_shown {
    bool sent = false;
    bool announced = false;
};

// The opening of the exchange: the first message out, the size reply in.
announced_sizes open_session(connection& server, const std::string& first_message,
                             item_report& report, opening_shown& shown, watch* watching);

// The bytes held belong to the first announcement: those of another are never joined to them.
void check_same_announcement(const announced_sizes& first, const announced_sizes& again,
                             const std::string& uri);

// An answer that does not move the offset forward would be asked for again and again: a failure.
void check_progress(const std::string& uri, std::int64_t next_frame, std::int64_t advanced,
                    std::int64_t segment_count, std::int64_t segment_size);

} // namespace wsd
