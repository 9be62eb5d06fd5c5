// One item over several connections at once, each on a range of offsets of its own.
#pragma once

#include "download/console/console.hpp"
#include "download/download_request.hpp"
#include "download/session/connect_plan.hpp"
#include "download/targets/destination.hpp"

namespace wsd {

// As websocket_downloader, over up to request.split.connections connections, into
// into.piece_file(). The first connection learns the sizes; every other one must see the same
// announcement. A connection that finishes its range early takes half of the largest range left.
// Extra connections that the server refuses leave the others to go on. Throws wsd::failure.
void split_downloader(const download_request& request, const connect_plan& plan, destination& into,
                      item_report& report);

} // namespace wsd
