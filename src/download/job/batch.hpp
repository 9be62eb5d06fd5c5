// A run of several items: jobs started in list order, up to N at once, each reported whole, and
// the run's status decided from theirs.
#pragma once

#include "download/console/console.hpp"
#include "download/download_request.hpp"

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
};

// Downloads the items and returns the run's status: 0 when each was saved or skipped, otherwise
// the status of the first that failed, in list order, whatever order they ended in. A signal, or
// --fail-fast after a failure, stops the run: every running item ends at once, saying where it
// stopped, none starts, and the summary counts them.
int run_batch(const std::vector<download_request>& items, const batch_settings& settings,
              console& console);

} // namespace wsd
