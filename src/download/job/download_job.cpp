#include "download/job/download_job.hpp"

#include "download/checks/download_observer.hpp"
#include "download/failure.hpp"
#include "download/job/exec_hook.hpp"
#include "download/net/uri.hpp"
#include "download/protocol/handshake_header.hpp"
#include "download/session/announcement.hpp"
#include "download/session/connect_plan.hpp"
#include "download/signals.hpp"
#include "download/targets/output_target.hpp"
#include "download/targets/partial_file.hpp"
#include "download/targets/save.hpp"
#include "download/websocket_downloader.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <utility>

namespace wsd {

std::unique_ptr<item_report> make_job_report(const download_request& request, console& console,
                                             report_form form) {
    const std::string uri = net::uri_without_userinfo(request.connect.uri);
    auto report =
        make_item_report(form, console, target_path(request.output, request.first_message),
                         {.item = request.first_message,
                          .uri = uri,
                          .progress_lines = request.progress_lines,
                          .spider = request.spider});
    if (request.one_of_several)
        report->name_item(request.first_message, uri);
    return report;
}

job_outcome run_download_job(download_request request, console& console, report_form form,
                             const connect_plan* tls_of) {
    const std::string path = target_path(request.output, request.first_message);
    const auto report = make_job_report(request, console, form);
    const int other = static_cast<int>(failure_kind::other);
    // What a failed -c run's diagnostic ends with, once there is a partial file to go on from: a
    // run refused its partial file (a link, another run's) has none of its own.
    bool opened = false;
    const auto after_failure = [&] {
        return request.resume && opened ? how_to_continue(path) : "";
    };
    const auto failed = [&](const std::string& message, int status) {
        // Whatever failed once the stop was requested, the item was stopped.
        if (request.connect.stop.stop_requested()) {
            const int signal = stopping_signal();
            // Without -c nothing stays: one line says what -c would have kept.
            if (signal != 0 && !request.resume)
                report->stopped(signal, "; nothing kept: -c keeps what arrived, for the same "
                                        "command to continue");
            report->cut_short(signal);
            return job_outcome{ending_status(signal), false, true};
        }
        report->finished(status, message + after_failure());
        return job_outcome{status, false};
    };
    try {
        // 1. The command line's own faults, found before anything is connected or written:
        // header lines that are refused, unreadable TLS files, a key that does not fit, a proxy
        // URL that is none.
        request.connect.headers =
            with_header_options(request.connect.headers, request.header_options);
        const connect_plan plan =
            tls_of ? connect_plan(request.connect, *tls_of) : connect_plan(request.connect);
        if (request.connect.tls.insecure)
            report->note("warning: --insecure: the server's certificate and name are not checked");

        // --spider: the announcement alone, held to --max-filesize; no target is looked at.
        if (request.spider) {
            const announced_sizes sizes = ask_announcement(request, plan, *report);
            if (const auto checks = make_download_observer(request.checks, path, false, ""))
                checks->announced(sizes);
            report->finished(0);
            return job_outcome{0, false};
        }

        // 2. A target that is there already is left alone under --no-clobber.
        if (request.no_clobber && !request.output.is_standard_output() && name_taken(path)) {
            report->note(path + " already exists, not replaced");
            report->finished(0);
            return job_outcome{0, false};
        }

        // The command of --exec takes a file that stays where it was saved.
        if (request.exec && (request.output.is_standard_output() || is_stream(path)))
            throw failure(failure_kind::command_line,
                          "--exec cannot run on " + path + ", which is no regular file");

        // 3. A target that cannot be written fails now, not after the download; its directories
        // made first when asked for.
        if (request.create_dirs && !request.output.is_standard_output())
            make_directories_for(path);
        const auto into = [&] {
            try {
                return make_target(request, path, *report);
            } catch (const failure& failed) {
                // A directory on the way is missing: say which option makes it.
                std::error_code ignored;
                const std::filesystem::path directory = std::filesystem::path(path).parent_path();
                if (failed.kind() != failure_kind::save || request.create_dirs ||
                    directory.empty() || std::filesystem::exists(directory, ignored))
                    throw;
                throw failure(failure_kind::save, std::string(failed.what()) +
                                                      "; --create-dirs makes the missing "
                                                      "directories");
            }
        }();
        opened = true;
        const auto checks = make_download_observer(request.checks, into->name(), into->streamed(),
                                                   request.resume ? partial_name(path) : "");

        // 4. The download itself, unless an earlier -c run saved it whole already.
        if (!into->saved_already())
            websocket_downloader(request, plan, *into, checks.get(), *report);
        else if (request.checks.checksum)
            check_saved_file(path, *request.checks.checksum);
        if (request.exec)
            request.exec->run(
                {path, request.first_message, net::uri_without_userinfo(request.connect.uri)},
                console, request.connect.stop);
        report->finished(0);
    } catch (const failure& failure) {
        return failed(failure.what(), static_cast<int>(failure.kind()));
    } catch (const std::bad_alloc&) {
        return failed("out of memory", other);
    } catch (const std::exception& error) {
        return failed(error.what(), other);
    }

    // 5. Bytes still buffered for standard output must get there for the run to count.
    if (!console.flush_standard_output()) {
        report->error(std::string("cannot write to standard output: ") + std::strerror(errno));
        return job_outcome{other, false};
    }
    return job_outcome{0, true};
}

} // namespace wsd
