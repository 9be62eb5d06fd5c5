// Downloads one media file from a segment server over a WebSocket connection.
#pragma once

#include "download/connect_plan.hpp"
#include "download/console.hpp"
#include "download/destination.hpp"
#include "download/download_request.hpp"

namespace wsd {

// Connects to the request's URI presenting its Origin and header lines, fetches the item named
// by its first message segment by segment into `into`, finishes it and tells `report` how it
// goes. Throws wsd::failure (or std::bad_alloc) when anything fails; `into` is not finished then.
void websocket_downloader(const download_request& request, const connect_plan& plan,
                          destination& into, item_report& report);

} // namespace wsd
