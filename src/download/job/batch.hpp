// A run of items: jobs started in list order, up to N at once, each reported whole, and the run's
// status decided from theirs. One item alone is a batch of one, with no summary.
//
// The threads of the process (at -j 4 -x 4 with the board: 18):
// - main: parses the command line and runs the batch in wsd.cpp (one item is a batch of one), as
//   its first worker too. It starts and joins every thread below but the connections, and ends
//   the process by returning from main (by the signal, after a signal's stop).
// - the signal watch (signals.cpp): started first by signal_policy in main, joined as main
//   returns. It touches only the watch's own state: on the first SIGINT, SIGTERM or SIGHUP it
//   requests the stop of each stop_request alive, whose callbacks wake the waits of every
//   connection (an eventfd write, io_context::stop: both safe from any thread); a second signal,
//   or one while no run can stop, ends the process there and then, once no temporary file has a
//   name (signals_held).
// - the batch's workers (batch.cpp): jobs - 1 of them, started by the batch, joined by it before
//   the summary. Each takes the next item under the batch's mutex and runs its job: the item's
//   request copy, report, held console and target are its own; the runs' table only under the
//   mutex. A stop lets no item start, and ends the one running.
// - the board's drawer (batch.cpp): with the meter on a terminal and several items; started by the
//   batch, woken and joined by it once every worker has ended. It reads the runs' table and each
//   held console's last line under the batch's mutex, and draws on the console.
// - each item's connections over -x N (ranges/): N - 1 threads started by its range download as
//   the sizes are announced, joined by it before it returns, the job's own thread being the
//   first connection. Each owns its connection (socket, io_context, eventfd) and its range's
//   bytes; the ranges, the target and the stream under the range download's mutex, the report
//   under its own. A stop wakes each connection's wait, each fails the range download, and the
//   others stop at their next claim.
// No other thread runs: c-ares, OpenSSL and Asio run on the thread that calls them.
#pragma once

#include "download/console/console.hpp"
#include "download/download_request.hpp"
#include "download/job/exec_hook.hpp"

#include <string>
#include <vector>

namespace wsd {

struct batch_settings {
    // Items downloading at once.
    int jobs = 1;
    // After the first failure no item starts, and the running ones are stopped.
    bool fail_fast = false;
    // --download-archive: empty for none.
    std::string archive = {};
    report_form form = report_form::plain;
    // The meter on a terminal: a line per running item and one for all, redrawn in place.
    bool board = false;
    // --exec: run for each item saved, one at a time.
    exec_settings exec = {};
};

// Downloads the items and returns the run's status: 0 when each was saved or skipped, otherwise
// the status of the first that failed, in list order, whatever order they ended in. A signal, or
// --fail-fast after a failure, stops the run: every running item ends at once, saying where it
// stopped, none starts, and the summary counts them.
int run_batch(const std::vector<download_request>& items, const batch_settings& settings,
              console& console);

} // namespace wsd
