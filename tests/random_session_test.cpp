// wsd against servers that play random but reproducible sessions: random sizes, segments, frames
// and fragments, clean or broken by a fault at a random point. Each server knows how its session
// must end. WSD_SESSION_SEED=<n> replays one seed alone.
#include "support/download.hpp"

#include "peer/segment_peer.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <thread>

using namespace wsd_test;

namespace {

// Turns a seed into a complete scripted session plus the exit status, output and file it must lead
// to, then runs wsd against it and compares. The plan comes first: session_maker draws a clean
// session, working out offsets and media as it adds frames, and a chosen fault then trims both the
// script and the expected output. The scripted server plays the result, and the requests it
// received are checked against those the expected output shows. Worker threads share nothing but
// the seed list and an atomic index into it, so a session depends on its seed and not on
// scheduling.
constexpr std::uint64_t session_count = 300;

// What one seed yields: the server's side, the extra wsd arguments, the result to expect and the
// directory contents before the run. The parts are only valid together, since a change to the
// script changes the output that must follow.
struct session {
    script played;
    std::vector<std::string> more_args;
    outcome expected;
    std::vector<directory_listing> starting_point;
};

// The steps of each reply in short, for the failure message.
std::string story_of(const script& played) {
    std::ostringstream story;
    for (std::size_t i = 0; i < played.replies.size(); ++i) {
        story << "\n  reply " << i << ":";
        for (const action& step : played.replies[i]) {
            switch (step.what) {
            case action::kind::text:
            case action::kind::binary:
                // Payload size, then the number of fragments: a 12-byte binary message sent in
                // three pieces reads " binary(12)/3".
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

// Draws a session from one random stream. Adding, removing or reordering a draw changes what later
// draws yield, so a known seed would then stand for a different session.
class session_maker {
  public:
    explicit session_maker(std::uint64_t seed) : random_(seed) {}

    session make() {
        // Zero answers means that the size reply alone completes the session, which is why the
        // total is then drawn from -3 to 0.
        const std::int64_t answers = chance(8) ? 0 : between(1, 6);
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
        // With 2, 1 and 3 segments of size 10, the total lies between 31 and 60: the third
        // request, at offset 30, is still needed, and the answer to it reaches the end.
        const std::int64_t total_size =
            answers == 0
                ? between(-3, 0)
                : between((all_segments - last) * segment_size + 1, all_segments * segment_size);

        // The cast relies on the enumerators from close_fault to no_progress being consecutive,
        // with none outside that range.
        fault what = chance(50) ? static_cast<fault>(between(close_fault, no_progress)) : none;
        // A session without answers has no offset request that could fail to advance, so the fault
        // becomes one that strikes in the size reply.
        if (what == no_progress && answers == 0) {
            what = malformed_reply;
        }
        // The fault strikes in the reply to the opening message (0) or in an answer (1 on).
        const std::int64_t where = what == none ? -1
                                   : what == malformed_reply
                                       ? 0
                                       : between(what == no_progress, answers);
        // Lack of progress has two forms: a segment size of zero or less in the size reply, or an
        // answer without segments. The first shows at the very first request, hence only where the
        // fault is in answer 1. The comparison passed as the lower bound above is 1 for
        // no_progress, which keeps that fault out of reply 0.
        const bool bad_segment_size = what == no_progress && where == 1 && chance(50);
        const std::int64_t shown_segment_size = bad_segment_size ? between(-3, 0) : segment_size;

        session made;
        std::vector<std::vector<action>>& replies = made.played.replies;
        std::string reply = size_reply(total_size, shown_segment_size);
        if (what == malformed_reply) {
            reply = malformed_size_reply(total_size);
        }
        maybe_ping(replies.emplace_back());
        // The byte 0xfe never occurs in valid UTF-8, so a reply holding it must go out as a binary
        // message.
        replies.back().push_back(message(reply, reply.find('\xfe') != std::string::npos));

        std::string media;
        std::vector<std::int64_t> offsets;
        for (std::int64_t offset = 0, answer = 0; answer < answers; ++answer) {
            // Recorded before the answer is built: this is the offset wsd asks for to get that
            // answer.
            offsets.push_back(offset);
            // This reference holds only until the next emplace_back on replies, which may move the
            // vectors.
            std::vector<action>& steps = replies.emplace_back();
            for (std::int64_t i = 0; i < segments_per_answer[answer]; ++i) {
                maybe_ping(steps);
                steps.push_back(segment_frame(segment_size, media));
            }
            maybe_ping(steps);
            steps.push_back(end_marker_frame());
            // Offsets advance by the nominal segment size, whatever media the frames really
            // carried. Short or long segments change the saved size but not the next request.
            offset += segments_per_answer[answer] * segment_size;
        }

        // The reply appears as sent, while the two sizes appear as plain numbers, without the plus
        // signs, leading zeros or white space the fields may have had.
        const std::string head =
            report_head(reply, std::to_string(total_size), std::to_string(shown_segment_size));
        // Long enough that only a session with a planned stall should run into it.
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

        // A fault in answer 2 leaves two offsets, both already requested, and replies 0 to 2. The
        // clean case must have returned by now, since its position of -1 would become a huge size
        // here.
        offsets.resize(static_cast<std::size_t>(where));
        replies.resize(static_cast<std::size_t>(where) + 1);
        std::vector<action>& cut = replies.back();
        made.expected.out =
            where == 0 ? "sent message: item\n" : head + progress_lines(offsets, total_size);
        if (what == malformed_reply) {
            made.expected.exit_status = 4;
            // For a reply that is not valid UTF-8, the expected output stops after the sent
            // message.
            if (reply.find('\xfe') == std::string::npos) {
                made.expected.out += "recieved message: " + reply + "\n";
            }
        } else if (what == no_progress) {
            made.expected.exit_status = 4;
            if (!bad_segment_size) {
                // An end marker with no segment before it answers the request without moving the
                // offset.
                cut.clear();
                maybe_ping(cut);
                cut.push_back(end_marker_frame());
            }
        } else {
            // Never the last step, the end marker (or the size reply): the fault comes first.
            cut.resize(below(cut.size()));
            made.expected.exit_status = what == stall_fault ? 6 : 5;
            cut.push_back(fault_step(what));
            // The partial frame must be followed by the end of the connection, or wsd would wait
            // for the rest of it and time out instead.
            if (what == cut_fault) {
                cut.push_back(drop());
            }
            if (what == stall_fault) {
                // Replaces the 20-second limit, so that the planned stall costs about one second.
                made.more_args = {"--timeout", "1"};
            }
        }
        return made;
    }

  private:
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

    // Both ends are included, and low must not exceed high. The standard fixes the engine's
    // sequence but not the distribution's, so a seed may give another session with a different
    // standard library.
    std::int64_t between(std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>{low, high}(random_);
    }
    // An index from 0 to bound - 1. The bound must be at least 1, as zero would give an empty
    // range.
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

    // Holds no underscore, so a field made here cannot be mistaken for two. Size zero gives an
    // empty field.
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
        // Zero gets no minus sign. A value of 42 can come out as "+0042", which must still be read
        // as 42.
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
        // An extra field after the segment size, possibly empty, must not alter the sizes wsd
        // reads.
        if (chance(30)) {
            reply += '_';
            reply += alphanumeric(between(0, 5));
        }
        return reply;
    }

    std::string malformed_size_reply(std::int64_t total_size) {
        const std::string total = std::to_string(total_size);
        // In turn: no segment size, nothing at all, an empty segment size, a letter before the
        // total, a space inside a number, a total too large for 64 bits, and a byte that is not
        // UTF-8.
        const std::string replies[] = {
            "0_" + total,           "",
            "0_" + total + "_",     "0_x" + total + "_4",
            "0_" + total + "_4 4",  "0_99999999999999999999_4",
            "\xfe_" + total + "_4",
        };
        return replies[below(std::size(replies))];
    }

    // Pings may stand between messages and add nothing to the media or the expected output. The
    // draw is made whether or not a ping follows.
    void maybe_ping(std::vector<action>& steps) {
        if (chance(10)) {
            steps.push_back(ping());
        }
    }

    // With binary_only set, the draw between text and binary is skipped. Without it the payload
    // must be ASCII, as it may go out as text.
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
        // The media may itself contain underscores: only the first two end header fields. In four
        // of ten such frames its length is drawn from 0 to three bytes over the segment size.
        if (chance(90)) {
            const std::string own =
                bytes(chance(60) ? segment_size : between(0, segment_size + 3), ascii);
            // Drawn second field first, as in the size reply.
            const std::string second = alphanumeric(between(0, 3));
            payload = wsd_peer::segment_header(alphanumeric(between(0, 3)), second) + own;
            media += own;
        } else {
            // At least two bytes, because a message of one byte counts as an end marker.
            payload = bytes(between(2, segment_size + 3), ascii);
            // Removing the underscores and then putting back at most one keeps the payload short
            // of the two that would make its start a header.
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
        // Either the usual marker or one arbitrary ASCII byte: wsd must take both as the end of an
        // answer.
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
            // Keeps at least one byte and leaves out at least one, so the frame has begun but can
            // never be complete. The cut may fall in the frame header as well as in the payload.
            return raw(frame.substr(0, 1 + below(frame.size() - 1)));
        }
        default:
            return stall();
        }
    }

    std::mt19937_64 random_;
};

// Plays one seed from plan to verdict. The trace names the seed and its steps in any failure, and
// belongs to the calling thread, so parallel sessions don't mix theirs.
void expect_session_ends_as_planned(std::uint64_t seed) {
    session planned = session_maker(seed).make();
    SCOPED_TRACE("seed " + std::to_string(seed) + story_of(planned.played));
    scripted_server server{planned.played};
    std::vector<std::string> args = download_args(server);
    args.insert(args.end(), planned.more_args.begin(), planned.more_args.end());

    expect_runs_end_with(args, planned.expected, {}, planned.starting_point);

    const auto& connections = server.finish();
    // The ASSERT leaves this function only, so the worker goes on with its next seed. More than
    // one connection would mean that wsd tried again unasked.
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].messages, requests_shown_in(planned.expected.out))
        << connections[0].ended_by;
}

TEST(random_session, ends_as_its_server_planned) {
    std::vector<std::uint64_t> seeds;
    for (std::uint64_t seed = 1; seed <= session_count; ++seed) {
        seeds.push_back(seed);
    }
    if (const char* one = std::getenv("WSD_SESSION_SEED")) {
        // Text that doesn't start with a number replays seed 0.
        seeds = {std::strtoull(one, nullptr, 10)};
    }
    // Most of a session is waiting on the loopback, so run more sessions than there are cores.
    const unsigned workers = std::clamp(std::thread::hardware_concurrency() * 2, 4u, 16u);
    std::atomic<std::size_t> next = 0;
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < workers; ++i) {
        pool.emplace_back([&] {
            // Each fetch-and-increment hands out a different index, so no seed runs twice. Workers
            // that find the list used up stop, as all but one do when a single seed is replayed.
            for (std::size_t at = next++; at < seeds.size(); at = next++) {
                expect_session_ends_as_planned(seeds[at]);
            }
        });
    }
    for (std::thread& worker : pool) {
        // The workers use seeds and next by reference, so they must finish before these go out of
        // scope. Destroying a thread that is still joinable would also end the program.
        worker.join();
    }
}

} // namespace
