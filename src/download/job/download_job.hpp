// One item, from the checks before connecting to its outcome: what it reports, and the exit
// status it ends with.
#pragma once

#include "download/console/console.hpp"
#include "download/download_request.hpp"
#include "download/session/connect_plan.hpp"

#include <memory>

namespace wsd {

// How an item ended: its exit status, and whether its file was saved (a status of 0 without a
// save: left alone under --no-clobber).
struct job_outcome {
    int status;
    bool saved;
    // Cut short by the stop of the run (a signal, --fail-fast).
    bool stopped = false;
};

// Checks the request (header lines, connection settings, the target), downloads the item into
// its target and reports it in `form` on `console`. Every failure of the item ends here: it is
// told once, on standard error, and its kind gives the status returned (0: saved, or left alone
// under --no-clobber). Given `tls_of`, its connections share that plan's TLS context and sessions.
// Once the request's stop token (the batch's) is requested, every wait ends and the item ends
// stopped.
// The report of the request's item in `form`, named as its JSON lines name it.
std::unique_ptr<item_report> make_job_report(const download_request& request, console& console,
                                             report_form form);

job_outcome run_download_job(download_request request, console& console, report_form form,
                             const connect_plan* tls_of = nullptr);

} // namespace wsd
