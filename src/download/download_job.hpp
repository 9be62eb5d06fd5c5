// One item, from the checks before connecting to its outcome: what it reports, and the exit
// status it ends with.
#pragma once

#include "download/console.hpp"
#include "download/download_request.hpp"

namespace wsd {

// Checks the request (header lines, connection settings, the target), downloads the item into
// its target and reports it in `form` on `console`. Every failure of the item ends here: it is
// told once, on standard error, and its kind gives the status returned (0: saved, or left alone
// under --no-clobber).
int run_download_job(download_request request, console& console, report_form form);

} // namespace wsd
