#include "download/job/batch.hpp"

#include "download/console/console_text.hpp"
#include "download/failure.hpp"
#include "download/job/download_archive.hpp"
#include "download/job/download_job.hpp"
#include "download/net/uri.hpp"
#include "download/session/connect_plan.hpp"
#include "download/signals.hpp"
#include "download/targets/output_target.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace wsd {

namespace {

// As often as the meter of one item is redrawn.
constexpr auto board_interval = std::chrono::milliseconds(200);

enum class item_state { waiting, running, saved, skipped, failed, stopped };
constexpr std::size_t item_states = 6;

struct item_run {
    item_state state = item_state::waiting;
    int status = 0;
    // The bytes its meter showed last.
    std::size_t bytes = 0;
    // The item's lines while it runs beside others, shown whole as it ends.
    std::unique_ptr<console> held;
};

class batch {
  public:
    batch(const std::vector<download_request>& items, const batch_settings& settings,
          console& console)
        : items_(items), settings_(settings), console_(console), runs_(items.size()) {
        if (!settings.exec.words.empty())
            hook_.emplace(settings.exec);
        if ((settings.jobs > 1 || settings.board) && items.size() > 1)
            for (item_run& run : runs_)
                run.held = std::make_unique<wsd::console>(console);
    }

    int run() {
        try {
            // Read once, for the keys of the items here.
            if (!settings_.archive.empty()) {
                std::vector<std::string> keys;
                for (const download_request& item : items_)
                    keys.push_back(archive_key(item.connect.uri, item.first_message));
                archive_.emplace(settings_.archive, keys);
            }
            // The TLS files are loaded once, for every item's connections to share.
            if (items_.size() > 1) {
                std::vector<std::string> uris;
                for (const download_request& item : items_)
                    uris.push_back(item.connect.uri);
                tls_.emplace(items_.front().connect, uris);
            }
        } catch (const failure& failed) {
            console_.error(failed.what());
            return static_cast<int>(failed.kind());
        }
        // From here on a signal stops the run: the running items end, none starts.
        stop_request stop;
        stop_ = &stop;
        const std::size_t workers =
            std::min(items_.size(), static_cast<std::size_t>(std::max(settings_.jobs, 1)));
        std::vector<std::thread> threads;
        for (std::size_t i = 1; i < workers; ++i)
            threads.emplace_back([this] { work(); });
        std::thread board;
        if (settings_.board && items_.size() > 1)
            board = std::thread([this] { draw_board(); });
        work();
        for (std::thread& thread : threads)
            thread.join();
        if (board.joinable()) {
            {
                const std::lock_guard lock(mutex_);
                all_ended_ = true;
            }
            board_wake_.notify_all();
            board.join();
            // The board goes before the summary.
            console_.report("");
        }
        const int signal = stopping_signal();
        const int status = signal != 0 ? ending_status(signal) : run_status();
        // One item's report stands alone; a share of none has said so in a note, and in JSON
        // gives its summary too.
        if (items_.size() > 1 || (items_.empty() && settings_.form == report_form::json))
            summarize(status, signal != 0 ? std::string("interrupted by SIG") + sigabbrev_np(signal)
                              : fail_fast_stop_ ? "--fail-fast"
                                                : "");
        return status;
    }

  private:
    // Takes the next item in list order until none is left or no more may start.
    void work() {
        for (;;) {
            std::size_t index = 0;
            {
                const std::lock_guard lock(mutex_);
                if (stop_starting_ || stop_->token().stop_requested() || next_ >= items_.size())
                    return;
                index = next_++;
                runs_[index].state = item_state::running;
            }
            const job_outcome outcome = run_item(index);
            bool others_running = false;
            int status = 0;
            {
                const std::lock_guard lock(mutex_);
                item_run& run = runs_[index];
                run.status = outcome.status;
                run.state = outcome.stopped       ? item_state::stopped
                            : outcome.status != 0 ? item_state::failed
                            : outcome.saved       ? item_state::saved
                                                  : item_state::skipped;
                if (run.held) {
                    run.bytes = run.held->last_redrawn().second;
                    run.held->release();
                }
                if (outcome.status != 0 && !outcome.stopped && settings_.fail_fast) {
                    stop_starting_ = true;
                    others_running = std::any_of(runs_.begin(), runs_.end(), [](const auto& r) {
                        return r.state == item_state::running;
                    });
                    status = run_status();
                    fail_fast_stop_ = fail_fast_stop_ || others_running;
                }
            }
            // The running items end as a signal would end them, their partial files kept.
            if (others_running)
                stop_->request_stop(status);
        }
    }

    job_outcome run_item(std::size_t index) {
        download_request request = items_[index];
        request.connect.stop = stop_->token();
        request.exec = hook_ ? &*hook_ : nullptr;
        console& shown = runs_[index].held ? *runs_[index].held : console_;
        const std::string key = archive_key(request.connect.uri, request.first_message);
        const connect_plan* tls = tls_ ? &*tls_ : nullptr;
        try {
            if (archive_ && archive_->holds(key)) {
                const auto report = item_report_of(request, shown);
                report->note(request.first_message + " is in " + settings_.archive +
                             ", not downloaded again");
                report->finished(0);
                return {0, false};
            }
            const job_outcome outcome = run_download_job(request, shown, settings_.form, tls);
            if (outcome.saved && archive_)
                archive_->add(key);
            return outcome;
        } catch (const failure& failed) {
            // The archive could not be read or written.
            item_report_of(request, shown)
                ->finished(static_cast<int>(failed.kind()), failed.what());
            return {static_cast<int>(failed.kind()), false};
        }
    }

    std::unique_ptr<item_report> item_report_of(const download_request& request,
                                                console& shown) const {
        auto report = make_item_report(settings_.form, shown,
                                       target_path(request.output, request.first_message));
        if (request.one_of_several)
            report->name_item(request.first_message,
                              net::uri_without_userinfo(request.connect.uri));
        return report;
    }

    // A line per running item and one for the whole run, redrawn a few times a second until every
    // item has ended.
    void draw_board() {
        const auto started = std::chrono::steady_clock::now();
        std::unique_lock lock(mutex_);
        while (!board_wake_.wait_for(lock, board_interval, [this] { return all_ended_; })) {
            std::vector<std::string> lines;
            std::size_t done = 0;
            std::size_t bytes = 0;
            for (std::size_t i = 0; i < runs_.size(); ++i) {
                const item_run& run = runs_[i];
                if (run.state == item_state::running) {
                    const auto [line, shown] = run.held->last_redrawn();
                    lines.push_back(printable_line(items_[i].first_message) + "  " +
                                    (line.empty() ? "connecting" : line));
                    bytes += shown;
                } else if (run.state != item_state::waiting) {
                    ++done;
                    bytes += run.bytes;
                }
            }
            const std::chrono::duration<double> seconds =
                std::chrono::steady_clock::now() - started;
            lines.push_back(items_meter_line(done, runs_.size(), bytes, seconds.count()));
            console_.redraw_board(lines);
        }
    }

    // The status of the first failed item in list order; 0 when none failed.
    int run_status() const {
        for (const item_run& run : runs_)
            if (run.state == item_state::failed)
                return run.status;
        return 0;
    }

    void summarize(int status, const std::string& ending) {
        std::array<std::size_t, item_states> count{};
        std::optional<std::size_t> first_failed;
        for (std::size_t i = 0; i < runs_.size(); ++i) {
            if (runs_[i].state == item_state::failed && !first_failed)
                first_failed = i;
            ++count[static_cast<std::size_t>(runs_[i].state)];
        }
        const auto of = [&](item_state state) { return count[static_cast<std::size_t>(state)]; };
        const std::size_t saved = of(item_state::saved);
        const std::size_t skipped = of(item_state::skipped);
        const std::size_t failed = of(item_state::failed);
        // Those running when the run was cut short.
        const std::size_t stopped = of(item_state::stopped);
        const std::size_t waiting = of(item_state::waiting);
        if (settings_.form == report_form::json) {
            nlohmann::ordered_json object = {{"items", runs_.size()},
                                             {"saved", saved},
                                             {"skipped", skipped},
                                             {"failed", failed}};
            // A run cut short counts what it left undone.
            if (stopped > 0 || waiting > 0) {
                object["stopped"] = stopped;
                object["not_started"] = waiting;
            }
            object["status"] = status;
            console_.report(object.dump() + "\n", true);
            return;
        }
        if (settings_.form == report_form::none && status == 0)
            return;
        std::string line = std::to_string(runs_.size()) + " items: " + std::to_string(saved) +
                           " saved, " + std::to_string(skipped) + " skipped, " +
                           std::to_string(failed) + " failed";
        if (first_failed)
            line += " (" + items_[*first_failed].first_message + ": status " +
                    std::to_string(runs_[*first_failed].status) + ")";
        if (stopped > 0)
            line += ", " + std::to_string(stopped) + " stopped";
        if (waiting > 0)
            line += ", " + std::to_string(waiting) + " not started";
        if (!ending.empty())
            line += " (" + ending + ")";
        // A run that failed says so even under -q.
        console_.note(line, status != 0);
    }

    const std::vector<download_request>& items_;
    const batch_settings& settings_;
    console& console_;
    std::optional<connect_plan> tls_;
    std::optional<download_archive> archive_;
    std::optional<exec_hook> hook_;
    std::mutex mutex_;
    std::vector<item_run> runs_;
    std::size_t next_ = 0;
    bool stop_starting_ = false;
    // --fail-fast stopped the items running then.
    bool fail_fast_stop_ = false;
    // The run's stop, which each job's connections listen to.
    stop_request* stop_ = nullptr;
    bool all_ended_ = false;
    std::condition_variable board_wake_;
};

} // namespace

int run_batch(const std::vector<download_request>& items, const batch_settings& settings,
              console& console) {
    return batch(items, settings, console).run();
}

} // namespace wsd
