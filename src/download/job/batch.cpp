#include "download/job/batch.hpp"

#include "download/console/console_text.hpp"
#include "download/failure.hpp"
#include "download/job/download_archive.hpp"
#include "download/job/download_job.hpp"
#include "download/session/connect_plan.hpp"
#include "download/signals.hpp"
#include "download/targets/save.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace wsd {

namespace {

// As often as the meter of one item is redrawn.
constexpr auto board_interval = std::chrono::milliseconds(200);

// Checked: its announcement asked for alone (--spider).
enum class item_state { waiting, running, saved, skipped, failed, stopped, checked };
constexpr std::size_t item_states = 7;

struct item_run {
    item_state state = item_state::waiting;
    int status = 0;
    // The bytes it ended with.
    std::size_t bytes = 0;
    // The item's lines while it runs beside others, shown whole as it ends.
    std::unique_ptr<console> held;
    checked_item item;
    // The TLS context that its connections share, as it was when the item was taken.
    const connect_plan* tls = nullptr;
};

// The items of a list read whole, or of the command line.
class known_items final : public item_source {
  public:
    explicit known_items(std::vector<checked_item> items) : items_(std::move(items)) {}
    std::optional<checked_item> next(const std::stop_token&) override {
        if (next_ == items_.size())
            return std::nullopt;
        return std::move(items_[next_++]);
    }
    bool ended() const override { return next_ == items_.size(); }
    bool whole() const override { return true; }

  private:
    std::vector<checked_item> items_;
    std::size_t next_ = 0;
};

class batch {
  public:
    batch(item_source& source, const batch_settings& settings, console& console)
        : source_(source), settings_(settings), console_(console) {
        if (!settings.exec.words.empty())
            hook_.emplace(settings.exec);
    }

    int run() {
        try {
            if (source_.whole()) {
                while (auto item = source_.next({}))
                    add(std::move(*item));
                list_ended_ = true;
            }
            // Read once, for the keys of the items here; those of a list that streams as they
            // come.
            if (!settings_.archive.empty()) {
                std::vector<std::string> keys;
                for (const item_run& run : runs_)
                    keys.push_back(key_of(run.item.request));
                archive_.emplace(settings_.archive, keys);
            }
            // The TLS files are loaded once, for every item's connections to share; those of a
            // list that streams once its first item comes.
            if (runs_.size() > 1) {
                std::vector<std::string> uris;
                for (const item_run& run : runs_) {
                    const connection_settings& connect = run.item.request.connect;
                    uris.push_back(connect.uri);
                    uris.insert(uris.end(), connect.mirrors.begin(), connect.mirrors.end());
                }
                tls_.emplace(runs_.front().item.request.connect, uris);
            }
        } catch (const failure& failed) {
            console_.error(failed.what());
            return static_cast<int>(failed.kind());
        }
        // From here on a signal stops the run: the running items end, none starts, and a wait
        // for the list's next lines ends.
        stop_request stop;
        stop_ = &stop;
        const std::stop_callback end_list_wait(stop.token(), [this] { list_stop_.request_stop(); });
        const std::size_t jobs = static_cast<std::size_t>(std::max(settings_.jobs, 1));
        const std::size_t workers = source_.whole() ? std::min(runs_.size(), jobs) : jobs;
        std::vector<std::thread> threads;
        for (std::size_t i = 1; i < workers; ++i)
            threads.emplace_back([this] { work(); });
        std::thread board;
        if (settings_.board && (runs_.size() > 1 || !source_.whole()))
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
        // What a stop left read but not taken is not started.
        std::stop_source stopped;
        stopped.request_stop();
        while (auto item = source_.next(stopped.get_token()))
            add(std::move(*item));
        const int signal = stopping_signal();
        int status = signal != 0 ? ending_status(signal) : run_status();
        if (!settings_.save_session.empty())
            status = save_session(status);
        // One item's report stands alone; a share of none has said so in a note, and in JSON
        // gives its summary too; so does a list left unread.
        if (runs_.size() > 1 || (runs_.empty() && settings_.form == report_form::json) ||
            !source_.ended())
            summarize(status, signal != 0 ? std::string("interrupted by SIG") + sigabbrev_np(signal)
                              : fail_fast_stop_ ? "--fail-fast"
                                                : "");
        return status;
    }

  private:
    static std::string key_of(const download_request& request) {
        return archive_key(request.connect.uri, request.first_message);
    }

    // Under the mutex, or before any worker starts.
    item_run& add(checked_item item) {
        item_run& run = runs_.emplace_back();
        run.item = std::move(item);
        if ((settings_.jobs > 1 || settings_.board) && run.item.request.one_of_several)
            run.held = std::make_unique<wsd::console>(console_);
        return run;
    }

    bool may_not_start() const { return stop_starting_ || stop_->token().stop_requested(); }

    // The next item to start, in list order, waiting for a streamed list's next lines; null once
    // none is left or may start.
    item_run* take() {
        const std::lock_guard taking(take_mutex_);
        {
            const std::lock_guard lock(mutex_);
            if (may_not_start() || (next_ == runs_.size() && list_ended_))
                return nullptr;
            if (next_ < runs_.size()) {
                item_run& run = runs_[next_++];
                run.state = item_state::running;
                run.tls = tls_ ? &*tls_ : nullptr;
                return &run;
            }
        }
        std::optional<checked_item> item;
        try {
            item = source_.next(list_stop_.get_token());
        } catch (const failure& failed) {
            // No wait could be had: the list ends there, told in its place.
            item.emplace().listed = {"", source_.name()};
            item->refused = failed.what();
        }
        if (item && item->refused.empty()) {
            try {
                if (archive_)
                    archive_->want(key_of(item->request));
                if (!tls_)
                    // Any item to come may be wss://.
                    tls_.emplace(item->request.connect, std::vector<std::string>{""});
            } catch (const failure& failed) {
                item->refused = failed.what();
            }
        }
        const std::lock_guard lock(mutex_);
        if (!item) {
            list_ended_ = true;
            return nullptr;
        }
        item_run& run = add(std::move(*item));
        ++next_;
        if (may_not_start())
            return nullptr;
        run.state = item_state::running;
        run.tls = tls_ ? &*tls_ : nullptr;
        return &run;
    }

    // Takes the next item in list order until none is left or no more may start.
    void work() {
        for (;;) {
            item_run* const taken = take();
            if (taken == nullptr)
                return;
            const job_outcome outcome = run_item(*taken);
            bool others_running = false;
            bool ending = false;
            int status = 0;
            {
                const std::lock_guard lock(mutex_);
                item_run& run = *taken;
                run.status = outcome.status;
                run.state = outcome.stopped       ? item_state::stopped
                            : outcome.status != 0 ? item_state::failed
                            : outcome.saved       ? item_state::saved
                            : settings_.spider    ? item_state::checked
                                                  : item_state::skipped;
                if (run.held) {
                    run.bytes = run.held->bytes_at_end();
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
                ending = stop_starting_;
            }
            // A worker waiting for the list's next lines starts no item either.
            if (ending)
                list_stop_.request_stop();
            // The running items end as a signal would end them, their partial files kept.
            if (others_running)
                stop_->request_stop(status);
        }
    }

    job_outcome run_item(item_run& run) {
        download_request request = run.item.request;
        request.connect.stop = stop_->token();
        request.exec = hook_ ? &*hook_ : nullptr;
        console& shown = run.held ? *run.held : console_;
        const std::string key = key_of(request);
        const connect_plan* tls = run.tls;
        try {
            // A streamed list's bad lines fail their item in its place.
            if (!run.item.refused.empty())
                throw failure(failure_kind::command_line, run.item.refused);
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
            // The archive could not be read or written, or the item was refused.
            item_report_of(request, shown)
                ->finished(static_cast<int>(failed.kind()), failed.what());
            return {static_cast<int>(failed.kind()), false};
        }
    }

    std::unique_ptr<item_report> item_report_of(const download_request& request,
                                                console& shown) const {
        return make_job_report(request, shown, settings_.form);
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
                    lines.push_back(printable_line(run.item.request.first_message) + "  " +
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
        const std::size_t checked = of(item_state::checked);
        if (settings_.form == report_form::json) {
            nlohmann::ordered_json object = {{"items", runs_.size()},
                                             {"saved", saved},
                                             {"skipped", skipped},
                                             {"failed", failed}};
            if (settings_.spider)
                object = {{"items", runs_.size()}, {"checked", checked}, {"failed", failed}};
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
        // A list read as it comes may have been stopped at one item.
        std::string line =
            std::to_string(runs_.size()) + (runs_.size() == 1 ? " item: " : " items: ") +
            (settings_.spider
                 ? std::to_string(checked) + " checked, "
                 : std::to_string(saved) + " saved, " + std::to_string(skipped) + " skipped, ") +
            std::to_string(failed) + " failed";
        if (first_failed)
            line += " (" + runs_[*first_failed].item.request.first_message + ": status " +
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

    // What is left undone, listed in the --save-session file; gives the run's status, that of
    // the file's failure where it was 0.
    int save_session(int status) {
        const std::string& path = settings_.save_session;
        std::string listed;
        bool refused = false;
        for (const item_run& run : runs_) {
            if (run.state != item_state::failed && run.state != item_state::stopped &&
                run.state != item_state::waiting)
                continue;
            // Another run would refuse its lines alike.
            refused = refused || !run.item.refused.empty();
            if (run.item.refused.empty())
                listed += list_lines(run.item.listed);
        }
        try {
            // A comment first, so that an identifier that starts with the bytes of a byte-order
            // mark is not read as one.
            save_file(path,
                      listed.empty()
                          ? ""
                          : "# what wsd left undone: wsd -i " + path + " does the rest\n" + listed,
                      existing_file::replace, 0600);
        } catch (const failure& failed) {
            console_.error(failed.what());
            return status != 0 ? status : static_cast<int>(failed.kind());
        }
        if (refused)
            console_.note("the items whose lines were refused are not listed in " + path);
        if (!source_.ended())
            console_.note("the items of " + source_.name() +
                          " not read whole yet are not listed in " + path);
        return status;
    }

    item_source& source_;
    const batch_settings& settings_;
    console& console_;
    std::optional<connect_plan> tls_;
    std::optional<download_archive> archive_;
    // Held by the one worker that takes the next item, while it waits for a streamed list.
    std::mutex take_mutex_;
    std::optional<exec_hook> hook_;
    std::mutex mutex_;
    // Never moved once made, so that each worker keeps its own.
    std::deque<item_run> runs_;
    std::size_t next_ = 0;
    // No item of the list is left to read.
    bool list_ended_ = false;
    // Ends the wait for the list's next lines: the run's stop, or no item may start.
    std::stop_source list_stop_;
    bool stop_starting_ = false;
    // --fail-fast stopped the items running then.
    bool fail_fast_stop_ = false;
    // The run's stop, which each job's connections listen to.
    stop_request* stop_ = nullptr;
    bool all_ended_ = false;
    std::condition_variable board_wake_;
};

} // namespace

int run_batch(std::vector<checked_item> items, const batch_settings& settings, console& console) {
    known_items source(std::move(items));
    return batch(source, settings, console).run();
}

int run_batch(item_source& items, const batch_settings& settings, console& console) {
    return batch(items, settings, console).run();
}

} // namespace wsd
