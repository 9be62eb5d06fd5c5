// --spider: what the server announces of an item, asked for as a download asks for it and then
// left there.
#pragma once

#include "download/console/console.hpp"
#include "download/download_request.hpp"
#include "download/protocol/segment_protocol.hpp"
#include "download/session/connect_plan.hpp"

namespace wsd {

// Connects, sends the item's identifier, reads the size reply (shown by `report` as a download
// shows it) and closes, sending no offset request; with the request's retries, as a download
// has them. Throws failure where no attempt got the announcement.
announced_sizes ask_announcement(const download_request& request, const connect_plan& plan,
                                 item_report& report);

} // namespace wsd
