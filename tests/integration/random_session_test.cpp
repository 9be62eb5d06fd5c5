// wsd against servers that play random but reproducible sessions: random sizes, segments, frames
// and fragments, clean or broken by a fault at a random point. Each server knows how its session
// must end. In the retry mode each session is played by several connections in turn, every one
// but the last cut by a fault, and wsd retries. WSD_SESSION_SEED=<n> replays one seed alone, in
// both modes.
#include "support/download.hpp"

#include "peer/segment_peer.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

using namespace wsd_test;

namespace {

constexpr std::uint64_t session_count = 300;
constexpr std::uint64_t retried_session_count = 200;

struct session {
    script played;
    std::vector<std::string> more_args;
    outcome expected;
    std::vector<directory_listing> starting_point;
};

// A session over several connections, each but the last ended by a fault.
struct retried_session {
    script played;
    // The whole report, and the media every complete answer brings once.
    std::string out;
    std::string media;
    // The messages each connection carries.
    std::vector<std::vector<message>> asked;
    // How each retry line on stderr ends: where the download stands, and which retry follows.
    std::vector<std::string> retry_notes;
};

constexpr int retries_allowed = 1000;

// The steps of each reply in short, for the failure message.
std::string story_of(const script& played) {
    std::ostringstream story;
    for (std::size_t i = 0; i < played.connections.size(); ++i) {
        const script& connection = played.connections[i];
        story << "\n connection " << i << ":"
              << (connection.handshake_reply ? " handshake refused" : story_of(connection));
    }
    for (std::size_t i = 0; i < played.replies.size(); ++i) {
        story << "\n  reply " << i << ":";
        for (const action& step : played.replies[i]) {
            switch (step.what) {
            case action::kind::text:
            case action::kind::binary:
                story << (step.what == action::kind::text ? " text(" : " binary(")
                      << step.payload.size() << ")/" << step.fragments;
                break;
            case action::kind::raw:
                story << " raw(" << step.payload.size() << ")";
                break;
            case action::kind::ping:
                story << " ping";
                break;
            case action::kind::close_frame:
                story << " close";
                break;
            case action::kind::drop:
                story << " fin";
                break;
            case action::kind::reset:
                story << " reset";
                break;
            default:
                story << " stall";
                break;
            }
        }
    }
    return story.str();
}

class session_maker {
  public:
    explicit session_maker(std::uint64_t seed) : random_(seed) {}

    session make() {
        const std::int64_t answers = chance(8) ? 0 : between(1, 6);
        const auto [segments_per_answer, segment_size, total_size] = layout(answers);

        fault what = chance(50) ? static_cast<fault>(between(close_fault, no_progress)) : none;
        if (what == no_progress && answers == 0) {
            what = malformed_reply;
        }
        // The fault strikes in the reply to the opening message (0) or in an answer (1 on).
        const std::int64_t where = what == none ? -1
                                   : what == malformed_reply
                                       ? 0
                                       : between(what == no_progress, answers);
        const bool bad_segment_size = what == no_progress && where == 1 && chance(50);
        const std::int64_t shown_segment_size = bad_segment_size ? between(-3, 0) : segment_size;

        session made;
        std::vector<std::vector<action>>& replies = made.played.replies;
        std::string reply = size_reply(total_size, shown_segment_size);
        if (what == malformed_reply) {
            reply = malformed_size_reply(total_size);
        }
        maybe_ping(replies.emplace_back());
        replies.back().push_back(message(reply, reply.find('\xfe') != std::string::npos));

        std::string media;
        std::vector<std::int64_t> offsets;
        for (std::int64_t offset = 0, answer = 0; answer < answers; ++answer) {
            offsets.push_back(offset);
            replies.push_back(answer_frames(segments_per_answer[answer], segment_size, media));
            offset += segments_per_answer[answer] * segment_size;
        }

        const std::string head =
            report_head(reply, std::to_string(total_size), std::to_string(shown_segment_size));
        made.more_args = {"--timeout", "20"};
        made.starting_point = {chance(30) ? earlier_download : directory_listing{}};
        if (what == none) {
            // A server that leaves right after the last end marker still delivered everything.
            // (Pings in the last answer then make a race of it: the pong may meet a reset; a
            // case of the exchange faults covers that.)
            const bool pinged =
                std::any_of(replies.back().begin(), replies.back().end(),
                            [](const action& step) { return step.what == action::kind::ping; });
            if (chance(20)) {
                replies.back().push_back(chance(50) && !pinged ? drop() : close_frame());
            }
            made.expected = {0,
                             head + progress_lines(offsets, total_size) +
                                 saved_lines(media.size(), total_size),
                             media};
            return made;
        }

        offsets.resize(static_cast<std::size_t>(where));
        replies.resize(static_cast<std::size_t>(where) + 1);
        std::vector<action>& cut = replies.back();
        made.expected.out =
            where == 0 ? "sent message: item\n" : head + progress_lines(offsets, total_size);
        if (what == malformed_reply) {
            made.expected.exit_status = 4;
            if (reply.find('\xfe') == std::string::npos) {
                made.expected.out += "recieved message: " + reply + "\n";
            }
        } else if (what == no_progress) {
            made.expected.exit_status = 4;
            if (!bad_segment_size) {
                cut.clear();
                maybe_ping(cut);
                cut.push_back(end_marker_frame());
            }
        } else {
            // Never the last step, the end marker (or the size reply): the fault comes first.
            cut.resize(below(cut.size()));
            made.expected.exit_status = what == stall_fault ? 6 : 5;
            cut.push_back(fault_step(what));
            if (what == cut_fault) {
                cut.push_back(drop());
            }
            if (what == stall_fault) {
                made.more_args = {"--timeout", "1"};
            }
        }
        return made;
    }

    // A session that connections play in turn, each but the last cut by a fault at a random
    // point; wsd, retrying as often as it takes, goes on from the last complete answer each time.
    retried_session make_retried() {
        const auto [segments_per_answer, segment_size, total_size] = layout(between(1, 6));
        // Each answer as the server always gives it: a connection that asks for its offset again
        // gets the same frames again.
        retried_session made;
        std::vector<std::int64_t> offsets;
        std::vector<std::vector<action>> answers;
        for (std::int64_t offset = 0; const std::int64_t segments : segments_per_answer) {
            offsets.push_back(offset);
            answers.push_back(answer_frames(segments, segment_size, made.media));
            offset += segments * segment_size;
        }

        std::optional<std::string> shown_reply;
        std::vector<std::int64_t> asked_offsets;
        // The answer after the last complete one, and the failed attempts since one came.
        std::size_t reached = 0;
        int failed_in_row = 0;
        const std::int64_t faults = between(1, 5);
        for (std::int64_t connection = 0; connection <= faults; ++connection) {
            const bool last = connection == faults;
            const std::size_t before = reached;
            script& played = made.played.connections.emplace_back();
            std::vector<wsd_test::message>& asked = made.asked.emplace_back();
            if (!last && chance(10)) {
                played.handshake_reply =
                    http_refusal(chance(50) ? "503 Service Unavailable" : "429 Too Many Requests");
            } else {
                // The same sizes on every connection, though not always written alike.
                const std::string reply = size_reply(total_size, segment_size);
                maybe_ping(played.replies.emplace_back());
                played.replies.back().push_back(message(reply));
                asked.push_back({true, "item"});
                // The answers asked for; the fault, if any, strikes in the last of them, or in
                // the opening when there are none.
                const std::size_t left = answers.size() - reached;
                const std::size_t asked_answers = last ? left : below(left + 1);
                if (last || asked_answers > 0) {
                    shown_reply = shown_reply.value_or(reply);
                }
                for (std::size_t i = reached; i < reached + asked_answers; ++i) {
                    played.replies.push_back(answers[i]);
                    asked.push_back({true, std::to_string(offsets[i])});
                    asked_offsets.push_back(offsets[i]);
                }
                reached += last || asked_answers == 0 ? asked_answers : asked_answers - 1;
                if (!last) {
                    // Never after the last step, the end marker (or the size reply).
                    std::vector<action>& cut = played.replies.back();
                    cut.resize(below(cut.size()));
                    const fault what = static_cast<fault>(between(close_fault, cut_fault));
                    cut.push_back(fault_step(what));
                    if (what == cut_fault) {
                        cut.push_back(drop());
                    }
                }
            }
            if (!last) {
                failed_in_row = reached > before ? 1 : failed_in_row + 1;
                made.retry_notes.push_back((shown_reply ? "; at offset " +
                                                              std::to_string(offsets[reached]) +
                                                              " of " + std::to_string(total_size)
                                                        : "") +
                                           "; retry " + std::to_string(failed_in_row) + " of " +
                                           std::to_string(retries_allowed) + " in 0 s");
            }
        }
        made.out =
            report_head(*shown_reply, std::to_string(total_size), std::to_string(segment_size)) +
            progress_lines(asked_offsets, total_size) + saved_lines(made.media.size(), total_size);
        return made;
    }

  private:
    struct sizes {
        std::vector<std::int64_t> segments_per_answer;
        std::int64_t segment_size;
        std::int64_t total_size;
    };

    // How many segments each of `answers` answers holds, and the sizes that announce them.
    sizes layout(std::int64_t answers) {
        std::vector<std::int64_t> segments_per_answer;
        for (std::int64_t i = 0; i < answers; ++i) {
            segments_per_answer.push_back(between(1, 3));
        }
        const std::int64_t segment_size = between(1, 64);
        // A total that the last answer, and no earlier one, reaches.
        std::int64_t all_segments = 0;
        for (const std::int64_t count : segments_per_answer) {
            all_segments += count;
        }
        const std::int64_t last = answers == 0 ? 0 : segments_per_answer.back();
        const std::int64_t total_size =
            answers == 0
                ? between(-3, 0)
                : between((all_segments - last) * segment_size + 1, all_segments * segment_size);
        return {segments_per_answer, segment_size, total_size};
    }

    // An answer: `segments` segment frames and the end marker, pings among them. Its media joins
    // `media`.
    std::vector<action> answer_frames(std::int64_t segments, std::int64_t segment_size,
                                      std::string& media) {
        std::vector<action> steps;
        for (std::int64_t i = 0; i < segments; ++i) {
            maybe_ping(steps);
            steps.push_back(segment_frame(segment_size, media));
        }
        maybe_ping(steps);
        steps.push_back(end_marker_frame());
        return steps;
    }

    enum fault {
        none,
        close_fault,
        fin_fault,
        reset_fault,
        cut_fault,
        stall_fault,
        malformed_reply,
        no_progress
    };

    std::int64_t between(std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>{low, high}(random_);
    }
    std::size_t below(std::size_t bound) {
        return static_cast<std::size_t>(between(0, static_cast<std::int64_t>(bound) - 1));
    }
    bool chance(int percent) { return between(1, 100) <= percent; }

    // Text frames carry ASCII only, so that they stay valid UTF-8 however they are cut.
    std::string bytes(std::int64_t size, bool ascii) {
        std::string made(static_cast<std::size_t>(size), '\0');
        for (char& byte : made) {
            byte = static_cast<char>(between(0, ascii ? 127 : 255));
        }
        return made;
    }

    std::string alphanumeric(std::int64_t size) {
        const std::string_view letters = "0123456789abcdefghijklmnopqrstuvwxyz";
        std::string made;
        for (std::int64_t i = 0; i < size; ++i) {
            made += letters[below(letters.size())];
        }
        return made;
    }

    // A size field as a server may write it: signs, leading zeros, white space around.
    std::string size_field(std::int64_t value) {
        const std::string digits = std::to_string(value < 0 ? -value : value);
        const std::string sign = value < 0 ? "-" : chance(20) ? "+" : "";
        const std::string zeros(chance(30) ? below(3) : 0, '0');
        std::string field = sign + zeros + digits;
        if (chance(20)) {
            field = (chance(50) ? " " : "\t") + field + (chance(50) ? " " : "");
        }
        return field;
    }

    std::string size_reply(std::int64_t total_size, std::int64_t segment_size) {
        // Drawn last field first, so that each seed keeps making the session it always made.
        const std::string segment = size_field(segment_size);
        const std::string total = size_field(total_size);
        std::string reply =
            wsd_peer::size_reply_of_fields(alphanumeric(between(0, 3)), total, segment);
        if (chance(30)) {
            reply += '_';
            reply += alphanumeric(between(0, 5));
        }
        return reply;
    }

    std::string malformed_size_reply(std::int64_t total_size) {
        const std::string total = std::to_string(total_size);
        const std::string replies[] = {
            "0_" + total,           "",
            "0_" + total + "_",     "0_x" + total + "_4",
            "0_" + total + "_4 4",  "0_99999999999999999999_4",
            "\xfe_" + total + "_4",
        };
        return replies[below(std::size(replies))];
    }

    void maybe_ping(std::vector<action>& steps) {
        if (chance(10)) {
            steps.push_back(ping());
        }
    }

    action message(std::string payload, bool binary_only = false) {
        const std::size_t fragments = chance(25) ? static_cast<std::size_t>(between(2, 4)) : 1;
        return binary_only || chance(70) ? binary(std::move(payload), fragments)
                                         : text(std::move(payload), fragments);
    }

    // A segment frame, mostly of a full segment: two header fields then media, or, without two
    // underscores, all media. Its media joins `media`.
    action segment_frame(std::int64_t segment_size, std::string& media) {
        const bool ascii = chance(30);
        std::string payload;
        if (chance(90)) {
            const std::string own =
                bytes(chance(60) ? segment_size : between(0, segment_size + 3), ascii);
            // Drawn second field first, as in the size reply.
            const std::string second = alphanumeric(between(0, 3));
            payload = wsd_peer::segment_header(alphanumeric(between(0, 3)), second) + own;
            media += own;
        } else {
            payload = bytes(between(2, segment_size + 3), ascii);
            std::replace(payload.begin(), payload.end(), '_', 'u');
            if (chance(50)) {
                payload[below(payload.size())] = '_';
            }
            media += payload;
        }
        const std::size_t fragments = chance(25) ? static_cast<std::size_t>(between(2, 4)) : 1;
        return ascii ? text(std::move(payload), fragments) : binary(std::move(payload), fragments);
    }

    action end_marker_frame() {
        return message(chance(50) ? std::string(wsd_peer::end_marker) : bytes(1, true));
    }

    action fault_step(fault what) {
        switch (what) {
        case close_fault:
            return close_frame();
        case fin_fault:
            return drop();
        case reset_fault:
            return reset();
        case cut_fault: {
            const std::string frame =
                frame_bytes(wsd_peer::segment_header("h", "h") + bytes(between(0, 300), false));
            return raw(frame.substr(0, 1 + below(frame.size() - 1)));
        }
        default:
            return stall();
        }
    }

    std::mt19937_64 random_;
};

void expect_session_ends_as_planned(std::uint64_t seed) {
    session planned = session_maker(seed).make();
    SCOPED_TRACE("seed " + std::to_string(seed) + story_of(planned.played));
    scripted_server server{planned.played};
    std::vector<std::string> args = download_args(server);
    args.insert(args.end(), planned.more_args.begin(), planned.more_args.end());

    expect_runs_end_with(args, planned.expected, {}, planned.starting_point);

    const auto& connections = server.finish();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].messages, requests_shown_in(planned.expected.out))
        << connections[0].ended_by;
}

// Runs `check` for each seed from 1 to `count`, or for the one WSD_SESSION_SEED names. Most of a
// session is waiting on the loopback, so more sessions run at once than there are cores.
template <class session_check> void for_each_seed(std::uint64_t count, session_check check) {
    std::vector<std::uint64_t> seeds;
    for (std::uint64_t seed = 1; seed <= count; ++seed) {
        seeds.push_back(seed);
    }
    if (const char* one = std::getenv("WSD_SESSION_SEED")) {
        seeds = {std::strtoull(one, nullptr, 10)};
    }
    const unsigned workers = std::clamp(std::thread::hardware_concurrency() * 2, 4u, 16u);
    std::atomic<std::size_t> next = 0;
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < workers; ++i) {
        pool.emplace_back([&] {
            for (std::size_t at = next++; at < seeds.size(); at = next++) {
                check(seeds[at]);
            }
        });
    }
    for (std::thread& worker : pool) {
        worker.join();
    }
}

TEST(random_session, ends_as_its_server_planned) {
    for_each_seed(session_count, expect_session_ends_as_planned);
}

// Each connection after the first asks first for the offset after the last complete answer, the
// one that was in flight when the connection before it failed: no other offset is asked twice.
void expect_asked_again_only_the_answer_in_flight(
    const std::deque<connection_record>& connections) {
    std::optional<std::uint64_t> in_flight;
    for (std::size_t i = 0; i < connections.size(); ++i) {
        const std::vector<message>& messages = connections[i].messages;
        for (std::size_t m = 1; m < messages.size(); ++m) {
            const std::uint64_t offset = wsd_peer::parse_offset_request(messages[m].payload);
            if (!in_flight) {
                EXPECT_EQ(offset, 0u) << "the first request, on connection " << i;
            } else if (m == 1) {
                EXPECT_EQ(offset, *in_flight) << "connection " << i << " did not go on from "
                                              << "the last complete answer";
            } else {
                EXPECT_GT(offset, *in_flight) << "connection " << i << " asked again";
            }
            in_flight = offset;
        }
    }
}

void expect_retried_session_ends_with_the_exact_bytes(std::uint64_t seed) {
    const retried_session planned = session_maker(seed).make_retried();
    SCOPED_TRACE("seed " + std::to_string(seed) + story_of(planned.played));
    scripted_server server{planned.played};
    temp_dir dir;
    std::vector<std::string> args = download_args(server);
    args.insert(args.end(), {"--timeout", "20", "--retry", std::to_string(retries_allowed),
                             "--retry-delay", "0"});

    const run_result result = run_wsd(dir.path(), args);

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, planned.out);
    expect_same_contents(directory_contents(dir.path()), {{"item.mp4", planned.media}});
    std::istringstream err(result.err);
    std::size_t notes = 0;
    for (std::string line; std::getline(err, line); ++notes) {
        ASSERT_LT(notes, planned.retry_notes.size()) << "more retries than faults: " << line;
        EXPECT_TRUE(line.starts_with("wsd: ") && line.ends_with(planned.retry_notes[notes]))
            << line << "\n  does not end with " << planned.retry_notes[notes];
    }
    EXPECT_EQ(notes, planned.retry_notes.size()) << result.err;
    const auto& connections = server.finish();
    ASSERT_EQ(connections.size(), planned.asked.size());
    for (std::size_t i = 0; i < connections.size(); ++i) {
        EXPECT_EQ(connections[i].messages, planned.asked[i])
            << "connection " << i << ", " << connections[i].ended_by;
    }
    expect_asked_again_only_the_answer_in_flight(connections);
}

TEST(random_session, with_retries_ends_with_the_exact_bytes_however_connections_fail) {
    for_each_seed(retried_session_count, expect_retried_session_ends_with_the_exact_bytes);
}

} // namespace
