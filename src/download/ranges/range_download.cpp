// One item as one range download: its ranges, the connections on them and the one attempt loop
// each connection runs.
#include "download/websocket_downloader.hpp"

#include "download/checks/download_observer.hpp"
#include "download/console/trace_log.hpp"
#include "download/failure.hpp"
#include "download/net/uri.hpp"
#include "download/protocol/segment_protocol.hpp"
#include "download/ranges/observed_sink.hpp"
#include "download/ranges/piece_store.hpp"
#include "download/ranges/range_claims.hpp"
#include "download/ranges/range_plan.hpp"
#include "download/session/connection.hpp"
#include "download/session/exchange.hpp"
#include "download/session/retry_policy.hpp"
#include "download/targets/receive_buffer.hpp"
#include "download/targets/target.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace wsd {

namespace {

// Into a stream, the bytes received past those gone out at most, before the connections ahead of
// the first range left wait for it.
constexpr std::size_t most_held_for_stream = std::size_t{64} << 20;

// Thrown on a connection's thread once another connection has failed the run: it stops there.
struct run_stopped {};
// Thrown where an answer was left unread: the connection connects again.
struct connection_spent {
    std::string why;
};
// Thrown before a request on a source that another connection has left out: the connection goes
// on from another.
struct source_left_out {};

// The frames past its range that a connection reads of one answer before it leaves the rest
// unread and connects again: more than a usual answer holds.
constexpr std::int64_t most_dropped_frames = 16;

// Over several sources or under -x auto, the shortest range a cut leaves where another
// connection takes it up.
constexpr std::int64_t shortest_cut_at_the_end = std::int64_t{1} << 20;

// -x auto asks a connection's next answers ahead, as long as each answer reaches as far as the
// one before: the server always has a request waiting, and no round trip lies between answers.
// At most this many answers in flight, and this many offsets asked ahead of the one being read,
// about what a fast link with a long round trip holds.
constexpr std::size_t most_answers_asked = 32;
constexpr std::int64_t most_bytes_asked_ahead = std::int64_t{4} << 20;

// What the download keeps of one range beside its claims and its bytes. Guarded by the download's
// mutex, but for the sink, which only the connection that owns the range touches.
struct range_slot {
    // Its number in the claims.
    std::size_t range = 0;
    // The bytes the report has been told of.
    std::size_t shown = 0;
    // The source it last came from, where the item has several, as the meter names it.
    std::string source = {};
    // Where its bytes go: its piece in the store, or the target's sink in order.
    answer_sink* sink = nullptr;
    // The sink's bytes counted in the download's held_: touched, as the piece, by the owner only.
    std::size_t counted = 0;
    // Answers that came while the server's labels were not known yet, each with the checkpoint
    // after it: the range keeps nothing past them until they have been held against the labels.
    std::vector<std::pair<answer_labels, checkpoint>> unchecked;
};

// One server that holds the item, and what the download has seen of it. The plan is set before
// any connection runs; the rest is guarded by the download's mutex.
struct item_mirror {
    std::unique_ptr<connect_plan> own;
    const connect_plan* plan = nullptr;
    // As messages name it: without user information.
    std::string shown;
    // It announced the item's sizes: a refusal after that is one of more connections.
    bool announced = false;
    // Why it was left out of the item; empty while it works.
    std::string dropped = {};
    // Why it cannot continue the partial download, before the first announcement is taken: it is
    // left out once another source continues it, and taken again where none does.
    std::string passed_over = {};
    // Its first frame has been held against the sample.
    bool compared = false;
    // The media bytes its answers brought.
    std::uint64_t bytes = 0;
};

// -x auto: how many connections are started, and the rate the count before brought. A count is
// measured once every connection started has answered once (or ended), over a window of at
// least `shortest_window` and one answer per connection; so is the share of each answer's time
// spent waiting for its first frame, which more connections fill.
struct growth {
    using clock = std::chrono::steady_clock;
    static constexpr auto shortest_window = std::chrono::milliseconds(20);
    // Each connection added must bring at least this share of what one brought on average.
    static constexpr double least_gain = 0.2;
    // A first answer still coming after this many round trips comes over a long path.
    static constexpr double long_path_round_trips = 4;

    int started = 1;
    bool done = false;
    bool window_open = false;
    clock::time_point window_from;
    std::size_t bytes_from = 0;
    std::size_t answers_from = 0;
    double waited = 0;
    double answering = 0;
    int last_count = 0;
    double last_rate = 0;
};

// What a request is for: its offset, the range then, the labels known then.
struct request_for {
    std::int64_t next_frame;
    std::int64_t from;
    std::int64_t until;
    std::optional<label_fields> known;
};

// The ranges of one item and the connections that work on them. In order: one connection, whose
// one range goes into the target in order through the target's own sink, the file path of a plain
// download; otherwise each range has a piece written at its place in the target's file.
class range_download {
  public:
    range_download(const download_request& request, const connect_plan& plan, target& into,
                   download_observer* checks, item_report& report)
        : request_(request), into_(into), checks_(checks), report_(report) {
        if (several_)
            begun_ = into_.continued_sizes();
        sources_.push_back({nullptr, &plan, net::uri_without_userinfo(request.connect.uri)});
        for (const std::string& uri : request.connect.mirrors) {
            connection_settings settings = request.connect;
            settings.uri = uri;
            settings.mirrors.clear();
            auto own = std::make_unique<connect_plan>(settings, plan);
            own->share_budget_of(plan);
            const connect_plan* made = own.get();
            sources_.push_back({std::move(own), made, net::uri_without_userinfo(uri)});
        }
    }
    ~range_download() {
        for (std::thread& thread : threads_)
            if (thread.joinable())
                thread.join();
    }
    range_download(const range_download&) = delete;
    range_download& operator=(const range_download&) = delete;

    // The first connection here, the others on threads of their own; then the pieces are made
    // one file.
    void run() {
        connection_loop(0);
        for (std::thread& thread : threads_)
            thread.join();
        if (request_.split.automatic)
            report_.connections_used(worked_);
        if (several_) {
            std::vector<item_report::source_shown> shown;
            for (const item_mirror& source : sources_)
                shown.push_back({source.shown, source.bytes, source.dropped});
            report_.sources_used(std::move(shown));
        }
        if (failed_)
            std::rethrow_exception(failed_);
        // No connection learnt the labels: there was nothing to hold the answers against.
        bool sends = false;
        {
            const std::lock_guard lock(mutex_);
            for (const auto& slot : slots_)
                for (const auto& [answer, reached] : std::exchange(slot->unchecked, {}))
                    claims_->keep(slot->range, reached);
            sends = !in_order_ && take_in_order();
        }
        if (sends)
            send_taken();
        finish();
    }

  private:
    void connection_loop(int index);
    void fetch_range(connection& server, request_order& order, range_slot& slot, std::size_t source,
                     int index);
    // Asks for the answers after the one at `request` ahead, each `span` long as the last one
    // read, into `ahead`, while they lie in the range.
    void ask_ahead(connection& server, range_slot& slot, const request_for& request,
                   std::int64_t span, std::deque<std::int64_t>& ahead);
    // Reads an answer as read_answer does; a protocol failure where others are in flight makes
    // the item's connections ask for one answer at a time.
    answer_read read_ahead_answer(connection& server, const announced_sizes& sizes,
                                  std::int64_t next_frame, request_order& order, answer_sink& sink,
                                  const answer_hooks& hooks, item_report& report);
    // An answer asked ahead does not start where the one before ended: the item's connections
    // ask one answer at a time from now on. Gives why the connection connects again.
    std::string stop_asking_ahead(std::int64_t reached, std::int64_t asked);
    // -x auto: how many connections to add now, measured after an answer of the first.
    int grow();
    // The same, during the item's first answer, `so_far` seconds after it was asked for.
    int grow_over_long_path(double so_far);
    // Takes a step from the count started to `wanted`, measured at `rate`: gives how many to add,
    // none once more do not pay. Called with mutex_ held.
    int step(double rate, int wanted);
    // Connection `index` has answered (`took` seconds, `waited` of them before the first frame
    // came), or ended.
    void settled(int index, bool answered, double waited = 0, double took = 0);
    // Starts `count` more connections; on the first connection's thread only, which alone
    // starts them.
    void start_connections(int count);
    // Gives how many connections to start besides the first, once the first announcement is here;
    // `extra_connection` when it came on one of those, opening.
    int announce(const announced_sizes& sizes, const std::string& uri, std::size_t source,
                 bool extra_connection);
    // The source a new connection goes to: round robin over those that work.
    std::size_t first_source(int index);
    bool announced_by(std::size_t source);
    // Leaves `source` out of the item for `why`, once; gives the next source that works, or
    // nothing where none is left.
    std::optional<std::size_t> drop_source(std::size_t source, const std::string& why);
    // The source after `source` to go to: one that works and was not passed over, else, before
    // the first announcement is taken, the first passed over, with none then passed over any
    // more. Called with mutex_ held.
    std::optional<std::size_t> next_source(std::size_t source);
    // The note that `source` is left out for `why`. Called with mutex_ held.
    void tell_left_out(std::size_t source, const std::string& why);
    // Throws source_left_out where `source` is left out of the item.
    void leave_if_left_out(std::size_t source);
    // Over several sources, before the first announcement is taken: a -c run goes on only from a
    // source that announces the sizes its partial download was begun under. Gives the source to
    // try next where `source` announces others and another is left to try; the last goes on
    // afresh, as one source alone would.
    std::optional<std::size_t> pass_over(const announced_sizes& sizes, const std::string& uri,
                                         std::size_t source);
    // The failure of the item once no source is left: `last`'s kind, each source named.
    std::exception_ptr no_source_left(const failure& last);
    // Gives back the range of a connection that goes to another source.
    void hand_back(range_slot& slot);
    bool announced_yet();
    // Asks `server`, of `source`, for the first frame alone, where the source was not compared
    // yet: the first source's is the sample, every other's must hold the same bytes. Throws
    // failure (protocol) where it does not.
    void compare_bytes(connection& server, const announced_sizes& sizes, std::size_t source);
    // The ranges to work on from the first announcement, and the one connection's sink in order
    // where the download goes in order. Called with no lock held, before other connections run.
    std::vector<range_checkpoint> start_target(const announced_sizes& sizes);
    void add_slot(std::size_t range);
    // Gives the next range to work on, or nothing once none is left: then the connection is out
    // of those alive.
    range_slot* take();
    std::optional<request_for> next_request(range_slot& slot);
    bool claim(range_slot& slot, std::int64_t frame_offset);
    void received(range_slot& slot, std::size_t bytes);
    checkpoint reached_of(range_slot& slot);
    // The bytes the item holds, this range's piece counted as it is now. Called by its owner.
    std::uint64_t held(range_slot& slot);
    // What arrived of the answer in flight goes: it is asked for again from `reached`.
    void drop_answer_in_flight(range_slot& slot, const checkpoint& reached);
    // A connection ends for good, giving back its range, if any; false where none is left alive
    // to take up what is left, or nothing was announced yet.
    bool give_up(range_slot* slot);
    void lost(const std::string& why);
    // The failure of the connection that was the last alive, being handled.
    std::exception_ptr last_failure(const failure& failed);
    void answered(range_slot& slot, const checkpoint& reached, const answer_labels& answer,
                  bool in_order, const std::string& uri);
    // Holds the answers that waited for the labels against them. Called with mutex_ held.
    void check_waiting(const std::string& uri);
    void refused(const std::string& why);
    void fail(std::exception_ptr failure);
    void finish();
    // The checks told that every byte is here, and the target made whole.
    void finish_target(std::size_t length);
    // Takes what has become whole in order of offset for the stream and the checks; true where
    // the caller is to send it (send_taken()), no other connection being at it. Called with
    // mutex_ held.
    bool take_in_order();
    // Sends what is taken, until nothing is left. Called with no lock held.
    void send_taken();
    // Where the bytes go out in order from the target's file; -1 where they stay.
    int stream() const { return in_order_ ? -1 : into_.stream(); }
    // Whether the checks are told the bytes in order of offset from the store.
    bool observed() const { return !in_order_ && checks_ != nullptr && checks_->takes_bytes(); }

    const download_request& request_;
    trace_log* const trace_ = request_.connect.trace.get();
    // The item's sources: -u, then its mirrors.
    std::vector<item_mirror> sources_;
    const bool several_ = !request_.connect.mirrors.empty();
    // Over several sources, the sizes of the partial download that the sources are tried for in
    // turn, until the first announcement is taken.
    std::optional<announced_sizes> begun_;
    // The source whose announcement the others are held against, and the media of the first
    // frame as it came from the first to be compared.
    std::size_t sizes_from_ = 0;
    std::optional<std::string> sample_;
    std::size_t sample_from_ = 0;
    target& into_;
    download_observer* const checks_;
    item_report& report_;
    // Set once by the first announcement, before any other connection starts.
    bool in_order_ = true;
    // -x auto, until an answer ends elsewhere than the next one asked ahead begins.
    std::atomic<bool> asks_ahead_ = false;
    // How far the item's first answer reached past its offset.
    std::atomic<std::int64_t> first_span_ = 0;
    int connections_ = 1;
    // The one connection's sink in order, and the checks' watch on it.
    answer_sink* in_order_sink_ = nullptr;
    std::unique_ptr<observed_sink> observed_;
    // The ranges' bytes, where they go into the target's file at their offsets. Made before any
    // other connection runs.
    std::optional<piece_store> store_;
    // What the first connection has shown of the opening.
    opening_shown shown_;
    // Told the bytes of one frame at a time instead; nothing is ever written to it.
    console quiet_console_{stderr};

    std::mutex mutex_;
    // The checkpoints taken under mutex_, numbered, and the last of them that the target has kept,
    // under keeping_, which is never held together with mutex_.
    std::uint64_t kept_taken_ = 0;
    std::mutex keeping_;
    std::uint64_t kept_written_ = 0;
    // Told when bytes go out to the stream, or the run fails.
    std::condition_variable sent_;
    std::size_t sent_bytes_ = 0;
    // What is taken to go out in order and not sent yet, and whether a connection sends it: one
    // at a time, in the order taken, with no lock held.
    std::vector<piece_store::batch> to_send_;
    bool sending_ = false;
    std::optional<announced_sizes> sizes_;
    // Learnt from the answers of connections that asked from offset 0 in order.
    std::optional<label_learner> labels_;
    // Known once the sizes are; slots_[i] holds the bytes of range i.
    std::optional<range_claims> claims_;
    std::vector<std::unique_ptr<range_slot>> slots_;
    std::size_t received_ = 0;
    // The bytes the pieces of all ranges hold, kept as they arrive: what a server may make the
    // item hold is bounded for the item, however many connections bring it.
    std::atomic<std::uint64_t> held_ = 0;
    // The connections working, or about to: a range given back waits for one of them.
    int alive_ = 1;
    // The connections that failed for good and left their range to the others.
    int lost_ = 0;
    bool refusal_told_ = false;
    // -x auto's count, the answers of all connections, and which connections have answered once
    // or ended (how many, and how many of them answered).
    growth growth_;
    // The seconds from the first connection's opening message to the size reply: about a round
    // trip. Written and read on the first connection's thread only.
    double opening_round_trip_ = 0;
    std::size_t answers_ = 0;
    std::vector<char> settled_ = std::vector<char>(most_connections, 0);
    int settled_count_ = 0;
    int worked_ = 0;
    std::exception_ptr failed_;
    std::vector<std::thread> threads_;
};

// With retries asked for, a connection whose attempts have run out, or that is refused when it
// connects again, leaves its range to the others: what failed was that connection, not the item.
bool leaves_its_range(const failure& failed, const retry_policy& retry) {
    const failure_kind kind = failed.kind();
    return retry.retries > 0 &&
           (kind == failure_kind::connect ||
            ((kind == failure_kind::exchange || kind == failure_kind::timeout) &&
             failed.worth_retrying()));
}

// What a server of the item did, not the target or the checks: another source may do better.
bool from_the_source(const failure& failed) {
    const failure_kind kind = failed.kind();
    return kind == failure_kind::connect || kind == failure_kind::protocol ||
           kind == failure_kind::exchange || kind == failure_kind::timeout;
}

void range_download::connection_loop(int index) {
    retry_schedule retries(request_.retry);
    opening_shown own{.sent = true, .announced = true};
    opening_shown& shown = index == 0 ? shown_ : own;
    range_slot* current = nullptr;
    // No range is left for it: the connection is out of those alive.
    bool done = false;
    std::size_t source = first_source(index);
    // However it ends, -x auto counts it as settled.
    const struct settle {
        range_download& download;
        int index;
        ~settle() { download.settled(index, false); }
    } settle{*this, index};
    bool reconnecting = false;
    // Its range, if any, goes on from another source: nothing where none is left.
    const auto leave_source = [&](const std::string& why) {
        if (current) {
            drop_answer_in_flight(*current, reached_of(*current));
            hand_back(*current);
            current = nullptr;
        }
        retries = retry_schedule(request_.retry);
        return drop_source(source, why);
    };
    for (;;) {
        const checkpoint before = current ? reached_of(*current) : checkpoint{};
        bool opened = false;
        try {
            connection server(*sources_[source].plan,
                              [this](const std::string& text) { report_.note(text); });
            if (trace_ != nullptr && several_)
                trace_->info("connection " + std::to_string(index + 1) + " goes to " +
                             sources_[source].shown);
            const auto opening = growth::clock::now();
            const announced_sizes sizes =
                open_session(server, request_.first_message, report_, shown, trace_);
            if (index == 0)
                opening_round_trip_ =
                    std::chrono::duration<double>(growth::clock::now() - opening).count();
            opened = true;
            // Over several sources the first to announce gives the sample, before any other
            // connection runs; the others are held against it before their bytes are used.
            const bool first = several_ && !announced_yet();
            if (first) {
                if (const std::optional<std::size_t> next =
                        pass_over(sizes, server.uri(), source)) {
                    source = *next;
                    retries = retry_schedule(request_.retry);
                    continue;
                }
                compare_bytes(server, sizes, source);
            }
            const bool extra_connection = index > 0 && !std::exchange(reconnecting, true);
            const int extra = announce(sizes, server.uri(), source, extra_connection);
            if (several_ && !first)
                compare_bytes(server, sizes, source);
            // Threads are started with no lock held.
            for (int started = 1; started <= extra; ++started)
                threads_.emplace_back([this, started] { connection_loop(started); });
            request_order order;
            while (current || (current = take()) != nullptr) {
                fetch_range(server, order, *current, source, index);
                current = nullptr;
            }
            done = true;
            server.close();
            return;
        } catch (const run_stopped&) {
            return;
        } catch (const source_left_out&) {
            // Where none is left, the connection that left out the last fails the run.
            const std::optional<std::size_t> next = leave_source("");
            if (!next)
                return;
            source = *next;
            continue;
        } catch (const connection_spent& spent) {
            if (trace_ != nullptr)
                trace_->info(spent.why + ": connecting again");
            // What arrived of an answer cut off is asked for again.
            if (current)
                drop_answer_in_flight(*current, reached_of(*current));
            continue;
        } catch (const failure& failed) {
            // Stopped: the run ends, with no attempt, note or range given back.
            if (request_.connect.stop.stop_requested()) {
                fail(std::current_exception());
                return;
            }
            // Its bytes are all in: only the close failed.
            if (done) {
                if (!leaves_its_range(failed, request_.retry))
                    fail(std::current_exception());
                return;
            }
            // A server that takes fewer connections than asked leaves the others to go on; a
            // source that never answered is left out below.
            if (index > 0 && !opened && current == nullptr && (!several_ || announced_by(source))) {
                if (give_up(nullptr))
                    refused(failed.what());
                else
                    fail(last_failure(failed));
                return;
            }
            const checkpoint reached = current ? reached_of(*current) : checkpoint{};
            const std::optional<seconds_fraction> wait = retries.after_failure(
                failed.worth_retrying(), reached.next_frame > before.next_frame);
            // A source that keeps failing is left out: its range goes on from another.
            if (!wait && several_ && from_the_source(failed)) {
                const std::optional<std::size_t> next = leave_source(failed.what());
                if (!next) {
                    fail(no_source_left(failed));
                    return;
                }
                source = *next;
                continue;
            }
            // One connection alone has nobody to leave its range to.
            if (!wait && (in_order_ || !leaves_its_range(failed, request_.retry))) {
                fail(std::current_exception());
                return;
            }
            // The answer in flight is asked for again, by this connection or another.
            if (current)
                drop_answer_in_flight(*current, reached);
            if (!wait) {
                if (give_up(current))
                    lost(failed.what());
                else
                    fail(last_failure(failed));
                return;
            }
            {
                const std::lock_guard lock(mutex_);
                report_.retrying(failed.what(), reached.next_frame, retries.failed_in_row(),
                                 request_.retry.retries, wait->count());
            }
            wait_between_attempts(*wait, request_.connect.stop);
        } catch (...) {
            fail(std::current_exception());
            return;
        }
    }
}

void range_download::fetch_range(connection& server, request_order& order, range_slot& slot,
                                 std::size_t source, int index) {
    const announced_sizes sizes = *sizes_;
    answer_sink& sink = *slot.sink;
    // When the answer in flight was asked for, and brought its first frame.
    growth::clock::time_point asked;
    std::optional<growth::clock::time_point> first_frame;
    // -x auto looks for a long path during the first connection's first answer on the range
    // only: the item's first answer is one of those.
    bool watches_for_long_path = index == 0 && request_.split.automatic;
    if (several_) {
        const std::lock_guard lock(mutex_);
        slot.source = sources_[source].shown;
    }
    // Over several connections the report is told the bytes of all ranges, frame by frame.
    item_report quiet(quiet_console_, "");
    answer_hooks hooks{
        .keep_frame = [&](std::int64_t frame_offset) { return claim(slot, frame_offset); },
        .held =
            [&] {
                const std::uint64_t all = held(slot);
                if (!in_order_ && checks_ != nullptr)
                    checks_->held(all);
                return all;
            },
        .frame_kept =
            [&] {
                const auto now = growth::clock::now();
                if (!first_frame)
                    first_frame = now;
                if (!in_order_)
                    received(slot, sink.size());
                if (watches_for_long_path)
                    start_connections(
                        grow_over_long_path(std::chrono::duration<double>(now - asked).count()));
            },
        .known = std::nullopt,
        .others_in_flight = false,
        .request_note = "",
        .sum_up = in_order_,
        .most_dropped = most_dropped_frames,
    };
    // The answers asked for ahead of the one read, in the order asked, and how far the last
    // answer read reached past its offset.
    std::deque<std::int64_t> ahead;
    std::int64_t span = 0;
    while (const std::optional<request_for> request = next_request(slot)) {
        leave_if_left_out(source);
        hooks.known = request->known;
        const std::string note = in_order_ ? ""
                                           : " (range " + std::to_string(request->from) + " to " +
                                                 std::to_string(request->until) + ")";
        if (ahead.empty())
            ask_for_answer(server, request->next_frame, note, trace_);
        else if (ahead.front() == request->next_frame)
            ahead.pop_front();
        else
            throw connection_spent{stop_asking_ahead(request->next_frame, ahead.front())};
        ask_ahead(server, slot, *request, span, ahead);
        hooks.others_in_flight = hooks.others_in_flight || !ahead.empty();
        const std::size_t before = sink.size();
        first_frame.reset();
        asked = growth::clock::now();
        const answer_read read = read_ahead_answer(server, sizes, request->next_frame, order, sink,
                                                   hooks, in_order_ ? report_ : quiet);
        watches_for_long_path = false;
        span = read.advanced - request->next_frame;
        std::int64_t none = 0;
        first_span_.compare_exchange_strong(none, span);
        const checkpoint reached = {read.advanced, sink.size()};
        if (several_) {
            const std::lock_guard lock(mutex_);
            sources_[source].bytes += reached.bytes - before;
        }
        const auto now = growth::clock::now();
        settled(index, true,
                std::chrono::duration<double>(first_frame.value_or(now) - asked).count(),
                std::chrono::duration<double>(now - asked).count());
        if (index == 0 && request_.split.automatic)
            start_connections(grow());
        sink.keep(reached);
        answered(slot, reached, read.labels, read.in_order, server.uri());
        if (read.left)
            throw connection_spent{"the rest of an answer past the range is left unread"};
    }
    // What was asked for ahead is not needed: another connection has it, or nothing is left.
    if (!ahead.empty())
        throw connection_spent{"answers asked for ahead are left unread"};
}

void range_download::ask_ahead(connection& server, range_slot& slot, const request_for& request,
                               std::int64_t span, std::deque<std::int64_t>& ahead) {
    // A connection's first answer is taken to reach as far as the item's first one did.
    if (span <= 0)
        span = first_span_;
    // Only against a server that labels its frames with their offsets, so that answers it mixes
    // are caught before their bytes are kept.
    if (!asks_ahead_ || span <= 0 || request.known.value_or(0) == 0)
        return;
    const std::int64_t segment = sizes_->segment_size;
    for (std::int64_t next =
             request.next_frame + span * static_cast<std::int64_t>(ahead.size() + 1);
         ahead.size() + 1 < most_answers_asked &&
         span * static_cast<std::int64_t>(ahead.size() + 1) < most_bytes_asked_ahead;
         next += span) {
        // Claimed as it is asked for: no other connection is given a cut of it meanwhile.
        {
            const std::lock_guard lock(mutex_);
            const claimed_range& range = (*claims_)[slot.range];
            if (next >= range.until ||
                !claims_->claim(slot.range, std::min(next + span, range.until) - segment))
                return;
        }
        ask_for_answer(server, next, " (asked ahead)", trace_);
        ahead.push_back(next);
    }
}

// A server that does not answer one request after another may mix the answers asked ahead: what
// its labels show is wrong is asked for again, one answer at a time.
answer_read range_download::read_ahead_answer(connection& server, const announced_sizes& sizes,
                                              std::int64_t next_frame, request_order& order,
                                              answer_sink& sink, const answer_hooks& hooks,
                                              item_report& report) {
    try {
        return read_answer(server, sizes, next_frame, order, sink, hooks, report, trace_);
    } catch (const failure& failed) {
        if (!hooks.others_in_flight || failed.kind() != failure_kind::protocol || !asks_ahead_)
            throw;
        asks_ahead_ = false;
        throw connection_spent{std::string(failed.what()) +
                               ", with answers asked ahead: asking for one answer at a time"};
    }
}

std::string range_download::stop_asking_ahead(std::int64_t reached, std::int64_t asked) {
    asks_ahead_ = false;
    return "the answer before the one asked for ahead at offset " + std::to_string(asked) +
           " ended at " + std::to_string(reached) + ": asking for one answer at a time";
}

int range_download::announce(const announced_sizes& sizes, const std::string& uri,
                             std::size_t source, bool extra_connection) {
    {
        const std::lock_guard lock(mutex_);
        if (sizes_) {
            check_same_announcement(*sizes_, sizes, uri,
                                    source == sizes_from_ ? "" : sources_[sizes_from_].shown,
                                    extra_connection);
            sources_[source].announced = true;
            return 0;
        }
        sizes_from_ = source;
        sources_[source].announced = true;
        // It continues the partial download: those that could not are left out.
        for (std::size_t other = 0; other < sources_.size(); ++other) {
            item_mirror& passed = sources_[other];
            if (passed.passed_over.empty())
                continue;
            passed.dropped = std::exchange(passed.passed_over, {});
            tell_left_out(other, passed.dropped);
        }
    }
    const std::vector<range_checkpoint> ranges = start_target(sizes);
    const std::lock_guard lock(mutex_);
    sizes_ = sizes;
    labels_.emplace(sizes.segment_size, into_.known_labels());
    claims_.emplace(sizes, request_.split.min_split_size);
    for (const range_checkpoint& range : ranges)
        add_slot(claims_->add(range, false));
    // A small item takes fewer connections: one per range left.
    const auto left = std::count_if(ranges.begin(), ranges.end(), [](const auto& range) {
        return range.next_frame < range.until;
    });
    const auto extra = std::min<std::ptrdiff_t>(left, request_.split.automatic ? 1 : connections_);
    alive_ = std::max(1, static_cast<int>(extra));
    report_.connections(alive_);
    report_.continues_with(received_);
    return static_cast<int>(std::max<std::ptrdiff_t>(extra - 1, 0));
}

// The target's file I/O (its state, the disk taken ahead) runs here, with no lock held: only the
// first connection runs yet.
std::vector<range_checkpoint> range_download::start_target(const announced_sizes& sizes) {
    if (checks_ != nullptr)
        checks_->announced(sizes);
    // A fresh download starts with no range; a -c run where the last one stopped.
    std::vector<range_checkpoint> ranges = into_.start(sizes);
    const bool automatic = request_.split.automatic;
    in_order_ = !into_.takes_ranges() ||
                (!automatic && request_.split.connections == 1 && ranges.size() <= 1);
    connections_ = in_order_ ? 1 : request_.split.connections;
    asks_ahead_ = automatic && !in_order_;
    // -x auto cuts the ranges as for its most connections, which the first takes in turn.
    if (ranges.empty())
        for (const offset_range& range :
             split_ranges(sizes, connections_, request_.split.min_split_size))
            ranges.push_back({range.from, range.until, range.from, 0});
    if (!in_order_) {
        store_.emplace(into_.file(), into_.name(), [this](std::size_t range, std::size_t end) {
            const std::lock_guard lock(mutex_);
            return claims_->wrote(range, end);
        });
        return ranges;
    }
    const range_checkpoint& from = ranges.front();
    in_order_sink_ = &into_.in_order(from, sizes);
    if (checks_ != nullptr) {
        const auto kept = static_cast<std::size_t>(from.bytes);
        checks_->continued(kept);
        observed_ = std::make_unique<observed_sink>(*in_order_sink_, *checks_, kept);
        in_order_sink_ = observed_.get();
    }
    return ranges;
}

void range_download::add_slot(std::size_t range) {
    auto slot = std::make_unique<range_slot>();
    const claimed_range& claimed = (*claims_)[range];
    slot->range = range;
    slot->shown = claimed.reached.bytes;
    received_ += claimed.reached.bytes;
    slot->counted = claimed.reached.bytes;
    held_ += slot->counted;
    slot->sink =
        in_order_ ? in_order_sink_ : &store_->add(range, claimed.from, claimed.reached.bytes);
    slots_.push_back(std::move(slot));
}

range_slot* range_download::take() {
    const std::lock_guard lock(mutex_);
    if (failed_)
        throw run_stopped{};
    // Over several sources, or connections of -x auto that ask ahead, a range left to a slower
    // connection is cut further, so that a faster one takes up more of it than the least size
    // would let it: nothing lies idle at the end.
    const std::optional<std::size_t> range =
        several_ || request_.split.automatic
            ? claims_->take(std::min(request_.split.min_split_size, shortest_cut_at_the_end))
            : claims_->take();
    if (!range) {
        report_.connections(--alive_);
        return nullptr;
    }
    // A range cut off just now.
    if (*range == slots_.size())
        add_slot(*range);
    return slots_[*range].get();
}

// Before each request: the plain report shows the offset up to which every byte has arrived, on
// the request of the connection whose range holds it.
// Into a stream, the connections ahead wait while much is held that cannot go out yet; where the
// range waited for has lost its connection, one of them gives back its own to take it up.
std::optional<request_for> range_download::next_request(range_slot& slot) {
    std::unique_lock lock(mutex_);
    const auto held_back = [&] {
        const std::optional<std::size_t> lowest = claims_->lowest_open();
        return stream() >= 0 && lowest && *lowest != slot.range &&
               received_ >= sent_bytes_ + most_held_for_stream;
    };
    sent_.wait(lock, [&] {
        return failed_ || !held_back() || !(*claims_)[*claims_->lowest_open()].owned;
    });
    if (failed_)
        throw run_stopped{};
    // Taken after the wait: ranges cut meanwhile move the claims.
    const claimed_range& range = (*claims_)[slot.range];
    if (held_back() && !range.complete()) {
        claims_->give_back(slot.range);
        return std::nullopt;
    }
    if (range.complete())
        return std::nullopt;
    if (claims_->lowest_open() == slot.range)
        report_.progress(range.reached.next_frame, sizes_->total_size);
    return request_for{range.reached.next_frame, range.from, range.until, labels_->known()};
}

bool range_download::take_in_order() {
    if (stream() < 0 && !observed())
        return false;
    piece_store::batch taken = store_->take_in_order(
        *claims_, [&](std::size_t range) { return slots_[range]->unchecked.empty(); });
    if (!taken.spans.empty())
        to_send_.push_back(std::move(taken));
    if (sending_ || to_send_.empty())
        return false;
    sending_ = true;
    return true;
}

void range_download::send_taken() {
    const int stream = this->stream();
    std::function<void(std::string_view)> observe;
    if (observed())
        observe = [this](std::string_view bytes) { checks_->in_order(bytes); };
    try {
        for (;;) {
            std::vector<piece_store::batch> batches;
            {
                const std::lock_guard lock(mutex_);
                if (to_send_.empty()) {
                    sending_ = false;
                    return;
                }
                batches.swap(to_send_);
            }
            std::size_t bytes = 0;
            for (const piece_store::batch& batch : batches) {
                store_->send(batch, stream, observe);
                bytes += batch.bytes;
            }
            const std::lock_guard lock(mutex_);
            sent_bytes_ += bytes;
            sent_.notify_all();
        }
    } catch (...) {
        const std::lock_guard lock(mutex_);
        sending_ = false;
        throw;
    }
}

bool range_download::claim(range_slot& slot, std::int64_t frame_offset) {
    const std::lock_guard lock(mutex_);
    if (failed_)
        throw run_stopped{};
    return claims_->claim(slot.range, frame_offset);
}

void range_download::received(range_slot& slot, std::size_t bytes) {
    const std::lock_guard lock(mutex_);
    received_ += bytes - slot.shown;
    slot.shown = bytes;
    if (report_.shows_ranges()) {
        std::vector<item_report::range_shown> shown;
        shown.reserve(slots_.size());
        for (const auto& each : slots_)
            shown.push_back({(*claims_)[each->range].until - (*claims_)[each->range].from,
                             each->shown, each->source});
        report_.ranges(shown);
    }
    report_.receiving(received_);
}

checkpoint range_download::reached_of(range_slot& slot) {
    const std::lock_guard lock(mutex_);
    return (*claims_)[slot.range].reached;
}

// An answer to a request that a server answering from a position of its own would answer wrongly
// is held against the labels learnt from those it cannot; until they are known it waits, and the
// range keeps nothing past it.
void range_download::answered(range_slot& slot, const checkpoint& reached,
                              const answer_labels& answer, bool in_order, const std::string& uri) {
    std::vector<range_checkpoint> kept;
    std::uint64_t ticket = 0;
    bool sends = false;
    {
        const std::lock_guard lock(mutex_);
        claims_->answered(slot.range, reached);
        if (in_order && labels_->learn(answer)) {
            into_.learnt_labels(*labels_->known());
            check_waiting(uri);
        }
        if (!slot.unchecked.empty() || (!in_order && !labels_->known())) {
            slot.unchecked.emplace_back(answer, reached);
        } else {
            if (!in_order)
                answer.check(uri, *labels_->known());
            claims_->keep(slot.range, reached);
        }
        // The lowest range open may have changed although no byte went out.
        if ((*claims_)[slot.range].complete())
            sent_.notify_all();
        kept = claims_->checkpoints();
        ticket = ++kept_taken_;
        sends = !in_order_ && take_in_order();
    }
    if (sends)
        send_taken();
    // The state is written with no lock of the claims held, a checkpoint never after a later one.
    const std::lock_guard writing(keeping_);
    if (ticket > kept_written_) {
        kept_written_ = ticket;
        into_.keep(kept);
    }
}

std::uint64_t range_download::held(range_slot& slot) {
    const std::size_t size = slot.sink->size();
    // Unsigned: a piece that shrank takes its bytes off.
    const std::uint64_t change = size - slot.counted;
    slot.counted = size;
    return held_.fetch_add(change) + change;
}

void range_download::drop_answer_in_flight(range_slot& slot, const checkpoint& reached) {
    slot.sink->truncate(reached.bytes);
    held(slot);
    if (!in_order_)
        received(slot, reached.bytes);
}

bool range_download::give_up(range_slot* slot) {
    const std::lock_guard lock(mutex_);
    if (slot != nullptr)
        claims_->give_back(slot->range);
    report_.connections(--alive_);
    sent_.notify_all();
    return sizes_ && (alive_ > 0 || !claims_->left_behind());
}

void range_download::settled(int index, bool answered, double waited, double took) {
    const std::lock_guard lock(mutex_);
    if (answered) {
        ++answers_;
        growth_.waited += waited;
        growth_.answering += took;
    }
    auto& mark = settled_[static_cast<std::size_t>(index)];
    if (mark != 0)
        return;
    mark = 1;
    ++settled_count_;
    worked_ += answered ? 1 : 0;
}

int range_download::grow() {
    const std::lock_guard lock(mutex_);
    growth& g = growth_;
    if (g.done || failed_)
        return 0;
    const auto now = growth::clock::now();
    // A first answer spent mostly waiting needs no window: the waits are what more connections
    // fill.
    const bool waits = g.last_count == 0 && answers_ > 0 && g.waited > g.answering / 2;
    if (!g.window_open && !waits) {
        if (settled_count_ < g.started)
            return 0;
        g.window_open = true;
        g.window_from = now;
        g.bytes_from = received_;
        g.answers_from = answers_;
        g.waited = g.answering = 0;
        return 0;
    }
    const std::chrono::duration<double> took = now - g.window_from;
    if (!waits && (took < growth::shortest_window ||
                   answers_ - g.answers_from < static_cast<std::size_t>(g.started)))
        return 0;
    const double rate = waits ? static_cast<double>(received_) / g.answering
                              : static_cast<double>(received_ - g.bytes_from) / took.count();
    // At least twice as many; where the connections mostly wait, enough to fill the waits twice
    // over, since the answers take longer as more share the link.
    const double busy =
        std::max(1 - g.waited / std::max(g.answering, 1e-9), 1.0 / most_connections);
    return step(rate, std::max(2 * g.started, static_cast<int>(std::ceil(2 * g.started / busy))));
}

// A first answer still coming after several round trips (the opening's taken as one) comes over a
// path whose window TCP opens over those round trips, one connection at a time: connections
// opened together open theirs at once, and waiting for the answer's end to measure it would leave
// them unopened for most of that time.
int range_download::grow_over_long_path(double so_far) {
    const std::lock_guard lock(mutex_);
    growth& g = growth_;
    if (g.done || failed_ || g.last_count != 0 || answers_ != 0 ||
        so_far < growth::long_path_round_trips * opening_round_trip_)
        return 0;
    return step(static_cast<double>(received_) / so_far, most_connections);
}

int range_download::step(double rate, int wanted) {
    growth& g = growth_;
    // Whole MiB/s, but for the small rates of a first answer still under way.
    const auto mib = [](double bytes) {
        char text[32];
        const double value = bytes / (1 << 20);
        std::snprintf(text, sizeof text, value < 10 ? "%.1f" : "%.0f", value);
        return std::string(text);
    };
    const std::string measured = "-x auto: " + std::to_string(g.started) +
                                 (g.started == 1 ? " connection brings " : " connections bring ") +
                                 mib(rate) + " MiB/s";
    const bool pays = g.last_count == 0 || rate - g.last_rate >= growth::least_gain *
                                                                     (g.started - g.last_count) *
                                                                     g.last_rate / g.last_count;
    const int room = static_cast<int>(std::min<std::size_t>(
        claims_->room_for_more(), static_cast<std::size_t>(most_connections)));
    const int add = std::min({wanted - g.started, request_.split.connections - g.started, room});
    if (!pays || add <= 0) {
        g.done = true;
        if (trace_ != nullptr)
            trace_->info(measured +
                         (pays ? ""
                               : ", " + std::to_string(g.last_count) + " brought " +
                                     mib(g.last_rate) + " MiB/s") +
                         ": keeping " + std::to_string(g.started));
        return 0;
    }
    if (trace_ != nullptr)
        trace_->info(measured + ": adding " + std::to_string(add));
    g.last_count = g.started;
    g.last_rate = rate;
    g.started += add;
    g.window_open = false;
    alive_ += add;
    return add;
}

void range_download::start_connections(int count) {
    for (int added = 0; added < count; ++added) {
        const int index = static_cast<int>(threads_.size()) + 1;
        threads_.emplace_back([this, index] { connection_loop(index); });
    }
}

std::size_t range_download::first_source(int index) {
    const std::lock_guard lock(mutex_);
    std::vector<std::size_t> working;
    for (std::size_t source = 0; source < sources_.size(); ++source)
        if (sources_[source].dropped.empty())
            working.push_back(source);
    // None works: this connection fails as the one it goes to did.
    if (working.empty())
        return 0;
    return working[static_cast<std::size_t>(index) % working.size()];
}

bool range_download::announced_by(std::size_t source) {
    const std::lock_guard lock(mutex_);
    return sources_[source].announced;
}

std::optional<std::size_t> range_download::drop_source(std::size_t source, const std::string& why) {
    const std::lock_guard lock(mutex_);
    const bool first = sources_[source].dropped.empty();
    if (first)
        sources_[source].dropped = why;
    growth_.done = true;
    const std::optional<std::size_t> next = next_source(source);
    if (first && next)
        tell_left_out(source, why);
    return next;
}

std::optional<std::size_t> range_download::next_source(std::size_t source) {
    for (std::size_t step = 1; step < sources_.size(); ++step) {
        const std::size_t next = (source + step) % sources_.size();
        if (sources_[next].dropped.empty() && sources_[next].passed_over.empty())
            return next;
    }
    const auto passed = std::find_if(sources_.begin(), sources_.end(), [](const item_mirror& each) {
        return !each.passed_over.empty();
    });
    if (passed == sources_.end())
        return std::nullopt;
    // No source is left that could continue the partial download: it starts afresh.
    begun_.reset();
    for (item_mirror& each : sources_)
        each.passed_over.clear();
    return static_cast<std::size_t>(passed - sources_.begin());
}

void range_download::tell_left_out(std::size_t source, const std::string& why) {
    report_.note(sources_[source].shown + " is left out of this item (" + why +
                 "): going on with the others");
}

void range_download::leave_if_left_out(std::size_t source) {
    const std::lock_guard lock(mutex_);
    if (!sources_[source].dropped.empty())
        throw source_left_out{};
}

std::optional<std::size_t> range_download::pass_over(const announced_sizes& sizes,
                                                     const std::string& uri, std::size_t source) {
    const std::lock_guard lock(mutex_);
    if (!begun_)
        return std::nullopt;
    const std::optional<std::string> why = other_than_begun(*begun_, sizes, uri);
    if (!why)
        return std::nullopt;
    sources_[source].passed_over = *why;
    const std::optional<std::size_t> next = next_source(source);
    // None was left to try: this one goes on afresh.
    if (!begun_)
        return std::nullopt;
    return next;
}

std::exception_ptr range_download::no_source_left(const failure& last) {
    const std::lock_guard lock(mutex_);
    std::string each;
    for (const item_mirror& source : sources_)
        each += (each.empty() ? "" : "; ") + source.shown + " (" + source.dropped + ")";
    return std::make_exception_ptr(failure(last.kind(), "no source of the item is left: " + each));
}

bool range_download::announced_yet() {
    const std::lock_guard lock(mutex_);
    return sizes_.has_value();
}

void range_download::compare_bytes(connection& server, const announced_sizes& sizes,
                                   std::size_t source) {
    {
        const std::lock_guard lock(mutex_);
        if (sources_[source].compared || sizes.total_size == 0)
            return;
    }
    receive_buffer frame = receive_buffer::into_file_or_memory(-1, sizes, into_.name());
    request_order order;
    item_report quiet(quiet_console_, "");
    const answer_hooks hooks{
        .keep_frame = [](std::int64_t frame_offset) { return frame_offset == 0; },
        .held = [&] { return held_.load() + frame.size(); },
        .frame_kept = [] {},
        .known = std::nullopt,
        .others_in_flight = false,
        .request_note = " (the first frame, to compare the sources)",
        .sum_up = false,
        // The rest of a usual answer is read past, cheaper than connecting again over a long
        // round trip; a longer answer is left, and the connection made again.
        .most_dropped = most_dropped_frames,
    };
    const bool left = fetch_answer(server, sizes, 0, order, frame, hooks, quiet, trace_).left;
    const std::lock_guard lock(mutex_);
    if (!sample_) {
        sample_ = std::string(frame.bytes());
        sample_from_ = source;
    } else if (frame.bytes() != *sample_) {
        throw failure(failure_kind::protocol,
                      "the server at " + server.uri() + " holds other bytes than " +
                          sources_[sample_from_].shown + ": its frame at offset 0 differs");
    }
    sources_[source].compared = true;
    if (left)
        throw connection_spent{"the rest of an answer past the first frame is left unread"};
}

void range_download::hand_back(range_slot& slot) {
    const std::lock_guard lock(mutex_);
    claims_->give_back(slot.range);
    sent_.notify_all();
}

void range_download::lost(const std::string& why) {
    const std::lock_guard lock(mutex_);
    ++lost_;
    growth_.done = true;
    report_.note("a connection is lost for good (" + why + "): the others take up its range");
}

std::exception_ptr range_download::last_failure(const failure& failed) {
    const std::lock_guard lock(mutex_);
    if (lost_ == 0)
        return std::current_exception();
    return std::make_exception_ptr(
        failure(failed.kind(), std::string(failed.what()) + " (the last connection; " +
                                   std::to_string(lost_) +
                                   (lost_ == 1 ? " other was" : " others were") + " lost before)"));
}

void range_download::check_waiting(const std::string& uri) {
    for (const auto& slot : slots_) {
        for (const auto& [answer, reached] : slot->unchecked) {
            answer.check(uri, *labels_->known());
            claims_->keep(slot->range, reached);
        }
        slot->unchecked.clear();
    }
}

void range_download::refused(const std::string& why) {
    const std::lock_guard lock(mutex_);
    growth_.done = true;
    if (!std::exchange(refusal_told_, true))
        report_.note("the server took no further connection (" + why + "): going on with fewer");
}

void range_download::fail(std::exception_ptr failure) {
    const std::lock_guard lock(mutex_);
    if (!failed_)
        failed_ = std::move(failure);
    sent_.notify_all();
}

void range_download::finish() {
    if (in_order_) {
        const std::size_t length = in_order_sink_->size();
        if (observed_)
            observed_->finish();
        finish_target(length);
        report_.done(length, sizes_->total_size, into_.result());
        return;
    }
    // Into a stream, every byte has gone out in order by now; otherwise the pieces are made one
    // file.
    const std::size_t length = stream() >= 0 ? store_->taken() : store_->assemble(*claims_);
    finish_target(length);
    report_.done(length, sizes_->total_size, into_.result());
}

void range_download::finish_target(std::size_t length) {
    if (checks_ != nullptr && !into_.streamed())
        checks_->finished();
    into_.finish(length);
    if (checks_ != nullptr && into_.streamed())
        checks_->finished();
}

} // namespace

void websocket_downloader(const download_request& request, const connect_plan& plan, target& into,
                          download_observer* checks, item_report& report) {
    if (!into.takes_ranges() && request.split.connections > 1)
        report.note(
            "-x " + (request.split.automatic ? "auto" : std::to_string(request.split.connections)) +
            ": " + into.name() + " takes the bytes only in order: downloading over one connection");
    range_download(request, plan, into, checks, report).run();
}

} // namespace wsd
