// The download subsystem's entry: one item, from the segment server into its target.
#pragma once

#include "download/console/console.hpp"
#include "download/download_request.hpp"
#include "download/session/connect_plan.hpp"

namespace wsd {

class download_observer;
class target;

// Connects to the request's URI presenting its Origin and header lines, fetches the item named
// by its first message into `into`, finishes it and tells `report` how it goes; `checks`, where
// there are any, watch the bytes. The item is one range download: over up to
// request.split.connections connections where `into` takes ranges, each on a range of offsets of
// its own; otherwise over one, whose one range [0, total_size) goes into `into` in order. Throws
// wsd::failure (or std::bad_alloc) when anything fails; `into` is not finished then.
void websocket_downloader(const download_request& request, const connect_plan& plan, target& into,
                          download_observer* checks, item_report& report);

} // namespace wsd
