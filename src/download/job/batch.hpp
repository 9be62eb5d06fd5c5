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
//   mutex. A list that arrives while the run goes is read by one worker at a time, under the
//   batch's taking mutex but not its mutex, in a wait that the stop ends. A stop lets no item
//   start, and ends the one running.
// - the board's drawer (batch.cpp): with the meter on a terminal and several items; started by the
//   batch, woken and joined by it once every worker has ended. It reads the runs' table and each
//   held console's last line under the batch's mutex, and draws on the console.
// - each item's connections over -x N (ranges/): N - 1 threads started by its range download as
//   the sizes are announced, joined by it before it returns, the job's own thread being the
//   first connection. Each owns its connection (socket, io_context, eventfd) and its range's
//   bytes; the claims and the report under the range download's mutex, which no file I/O runs
//   under; the target's state one checkpoint at a time, and the stream and the checks' bytes in
//   order by one connection at a time (whichever finds none at it), in the order taken. A stop
//   wakes each connection's wait, each fails the range download, and the others stop at their
//   next claim.
// No other thread runs: c-ares, OpenSSL and Asio run on the thread that calls them.
#pragma once

#include "download/console/console.hpp"
#include "download/download_request.hpp"
#include "download/job/exec_hook.hpp"
#include "download/job/item_list.hpp"

#include <optional>
#include <stop_token>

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
    // --save-session: empty for none.
    std::string save_session = {};
    // --exec: run for each item saved, one at a time.
    exec_settings exec = {};
    // --spider: the items are checked, not saved.
    bool spider = false;
};

// The items of a run in list order: all of them known before the first starts, or a list that
// arrives while the run goes.
class item_source {
  public:
    item_source() = default;
    virtual ~item_source() = default;
    item_source(const item_source&) = delete;
    item_source& operator=(const item_source&) = delete;

    // The next item; nullopt at the end of the list, or once `stop` is requested while it waits
    // for the next lines.
    virtual std::optional<checked_item> next(const std::stop_token& stop) = 0;
    // Whether the list has come to its end.
    virtual bool ended() const = 0;
    // Whether every item is known at once: the batch then takes them all before the first starts.
    virtual bool whole() const { return false; }
    // The list as messages name it.
    virtual std::string name() const { return ""; }
};

// Downloads the items and returns the run's status: 0 when each was saved or skipped, otherwise
// the status of the first that failed, in list order, whatever order they ended in. A signal, or
// --fail-fast after a failure, stops the run: every running item ends at once, saying where it
// stopped, none starts, and the summary counts them. With --save-session the items that failed,
// were stopped or were not started are listed in that file at the end, for another run to do.
int run_batch(std::vector<checked_item> items, const batch_settings& settings, console& console);
// The same for items that come as the run goes.
int run_batch(item_source& items, const batch_settings& settings, console& console);

} // namespace wsd
