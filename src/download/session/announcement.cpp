/*
 * Gets an item's announced sizes by opening a session and closing it straight after, repeating
 * this on a fresh connection for as long as the retry schedule grants a wait.
 */
#include "download/session/announcement.hpp"

#include "download/failure.hpp"
#include "download/session/connection.hpp"
#include "download/session/exchange.hpp"
#include "download/session/retry_policy.hpp"
#include "download/stoppable_wait.hpp"

#include <optional>
#include <string>

namespace wsd {

announced_sizes ask_announcement(const download_request& request, const connect_plan& plan,
                                 item_report& report) {
    retry_schedule retries(request.retry);
    // The opening shows once, however many attempts it takes.
    opening_shown shown;
    for (;;) {
        try {
            // Made inside the try, so that a failure to connect goes through the same retry
            // decision as one in the exchange.
            connection server(plan, [&](const std::string& text) { report.note(text); });
            const announced_sizes sizes = open_session(server, request.first_message, report, shown,
                                                       request.connect.trace.get());
            server.close();
            return sizes;
        } catch (const failure& failed) {
            // A requested stop grants no wait, whatever the schedule has left.
            const std::optional<seconds_fraction> wait =
                request.connect.stop.stop_requested()
                    ? std::nullopt
                    : retries.after_failure(failed.worth_retrying(), false);
            // Rethrows the last attempt's failure unchanged, so the caller sees its own kind and
            // words.
            if (!wait)
                throw;
            report.retrying(failed.what(), 0, retries.failed_in_row(), request.retry.retries,
                            wait->count());
            wait_between_attempts(*wait, request.connect.stop);
        }
    }
}

} // namespace wsd
