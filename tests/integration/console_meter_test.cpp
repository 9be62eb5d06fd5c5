// The report on a terminal: the kinds of report the options and the terminal pick, and the meter
// of --progress=meter, how often it is redrawn.
#include "support/case_names.hpp"
#include "support/download.hpp"

#include "peer/segment_peer.hpp"

#include <chrono>
#include <csignal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

using namespace wsd_test;
using testing::IsEmpty;

namespace {

using wsd_test::PrintTo;

// Goes before the media bytes in the frames that the tests below build by hand, so that they can
// cut one frame into pieces or repeat it many times in a single reply.
const std::string frame_header = wsd_peer::segment_header("h", "h");

using terminal = run_options::terminal;

// The report's lines between the head and the final count, each ended by a carriage return.
struct meter_report {
    // In the order drawn, without their carriage returns; lines of spaces that erase the meter are
    // kept here too.
    std::vector<std::string> drawn;
    // Empty when the report stops right after a carriage return, as it does once the meter has
    // been erased and nothing more is printed.
    std::string end;
};

// Splits a report that starts with `head` into its redrawn lines and what follows the last one.
meter_report split_meter(const std::string& report, const std::string& head) {
    // A wrong head is reported but does not stop the test: the ASSERT macros need a function that
    // returns void, and this one returns the split.
    EXPECT_TRUE(report.starts_with(head)) << testing::PrintToString(report);
    meter_report split;
    // With an empty head, "0/4\r2/4\r4/4\n" would split into the drawn lines "0/4" and "2/4" and
    // the end "4/4\n". A report shorter than its head gives no lines, since find() past the end
    // finds nothing.
    std::size_t at = head.size();
    for (std::size_t end = report.find('\r', at); end != std::string::npos;
         end = report.find('\r', at)) {
        split.drawn.push_back(report.substr(at, end - at));
        at = end + 1;
    }
    // substr() throws when it starts past the end, so a report shorter than its head is clamped to
    // give an empty end instead.
    split.end = report.substr(std::min(at, report.size()));
    return split;
}

// Every redrawn line is a meter line of `total` (spaces after it cover a longer one before) or
// spaces that erase it; gives the byte counts shown, as near as their units tell.
std::vector<std::size_t> meter_counts(const meter_report& report, std::int64_t total) {
    // Both patterns below open with this, so group 1 is the number and group 2 its unit. The
    // decimals sit in a non-capturing group to keep that numbering.
    const std::string count = "(\\d+(?:\\.\\d)?) (B|KiB|MiB|GiB)";
    // A total of 0 allows no percentage, so dashes are expected in its place. Otherwise a line
    // reads like "2 B of 4 B  50.0%  --- B/s  -:-- left", where the dashes stand in for a rate and
    // a time not known yet.
    const std::regex meter(total == 0 ? count + "  --%  .* left *"
                                      : count + " of \\d+(\\.\\d)? (B|KiB|MiB|GiB)  \\d+\\.\\d%  "
                                                "(--- B/s  -:--|\\d+(\\.\\d)? "
                                                "(B|KiB|MiB|GiB)/s  \\d+:\\d\\d(:\\d\\d)?) left *");
    std::vector<std::size_t> counts;
    for (const std::string& line : report.drawn) {
        std::smatch match;
        if (std::regex_match(line, match, meter)) {
            const std::string unit = match[2];
            // The pattern admits four units, so the last branch can only be GiB.
            const double scale = unit == "B"     ? 1
                                 : unit == "KiB" ? 1024
                                 : unit == "MiB" ? 1 << 20
                                                 : 1 << 30;
            // The result is as coarse as the text: "98 KiB" gives 98 * 1024 = 100352 even when
            // 100,000 bytes were received. Tests that compare counts must leave room for that.
            counts.push_back(static_cast<std::size_t>(std::stod(match[1]) * scale));
        } else {
            // An erasure passes and adds no count, so the vector returned can be shorter than
            // `drawn`. A stray line fails the test, but the lines after it are still read.
            EXPECT_EQ(line.find_first_not_of(' '), std::string::npos)
                << "neither a meter line nor an erasure: " << testing::PrintToString(line);
        }
    }
    return counts;
}

// The end of a meter's report: the plain last lines, then the time taken and the average rate.
void expect_meter_end(const std::string& end, const std::string& plain_lines,
                      const std::string& bytes) {
    // The regex has to match all that follows the plain lines, so extra output after the summary
    // fails too. The average rate is optional in it. `bytes` goes into the pattern unescaped, so
    // callers must pass text without regex characters, such as "4 B".
    EXPECT_TRUE(end.starts_with(plain_lines)) << testing::PrintToString(end);
    EXPECT_TRUE(std::regex_match(end.substr(std::min(plain_lines.size(), end.size())),
                                 std::regex("received " + bytes +
                                            " in \\d+\\.\\d s( \\(\\d+(\\.\\d)? "
                                            "(B|KiB|MiB|GiB)/s on average\\))?\n")))
        << testing::PrintToString(end);
}

// The option is needed even on a terminal, where the report is plain unless the meter is asked
// for.
std::vector<std::string> meter_args(const scripted_server& server) {
    return with(download_args(server), {"--progress=meter"});
}

// The text reply announces 4 bytes in all, and the two answers bring "ab" and "cd". A plain report
// of this run therefore counts 0/4, 2/4 and 4/4, and the file saved holds "abcd".
script two_answers() {
    return {.replies = {{text("0_4_2")}, answer("ab"), answer("cd")}};
}

// Must be built from the same text as the first reply of the script played. The failure tests
// below have scripts of their own but open with the same reply, so they share this head.
const std::string two_answers_head = report_head("0_4_2", "4", "2");

// One run of two_answers() and the kind of report expected from it.
struct kind_case {
    std::string name;
    std::vector<std::string> more_args;
    // Which of the run's output streams is a terminal, chosen apart from where the media goes.
    terminal on_terminal;
    // The enum is unnamed but scoped to the struct, so the table below writes its values as
    // kind_case::plain and so on.
    enum { plain, meter, none } shown;
};

class report_kind : public testing::TestWithParam<kind_case> {};

// Runs the same download for each case and compares the whole of both streams. Where the media
// goes decides which stream must carry the report, so that is worked out from the arguments first.
TEST_P(report_kind, follows_the_options_and_the_terminal) {
    const kind_case& c = GetParam();
    scripted_server server{two_answers()};
    temp_dir dir;
    std::vector<std::string> args = download_args(server);
    args.insert(args.end(), c.more_args.begin(), c.more_args.end());

    const run_result result = run_wsd(dir.path(), args, {.on_terminal = c.on_terminal});

    EXPECT_EQ(result.exit_status, 0) << result.err;
    // A lone "-" among the arguments means `-o -`: the media takes standard output and the report
    // moves to standard error. Whole arguments are compared, so "-q" does not count.
    const bool to_stdout = std::find(args.begin(), args.end(), "-") != args.end();
    const std::string& report = to_stdout ? result.err : result.out;
    // The stream without the report is checked exactly: it holds the media and nothing else, or it
    // is empty.
    EXPECT_EQ(to_stdout ? result.out : result.err, to_stdout ? "abcd" : "");
    const std::string last = to_stdout ? "written to standard output" : "saved as item.mp4";
    if (c.shown == kind_case::none) {
        EXPECT_EQ(report, "");
    } else if (c.shown == kind_case::plain) {
        // A pipe and a terminal must get the same bytes here: a carriage return after each passing
        // count and a newline after the last.
        EXPECT_EQ(report, two_answers_head + "0/4\r2/4\r4/4\n" + last + "\n");
    } else {
        const meter_report meter = split_meter(report, two_answers_head);
        // split_meter accepts a report with nothing drawn, so at least one real meter line is
        // asked for.
        EXPECT_THAT(meter_counts(meter, 4), testing::Not(IsEmpty()));
        expect_meter_end(meter.end, "4/4\n" + last + "\n", "4 B");
    }
    if (!to_stdout) {
        EXPECT_EQ(file_bytes(dir / "item.mp4"), "abcd");
    }
}

// The cases without --progress expect the plain report on a pipe and on a terminal alike, so a
// terminal alone never brings the meter. The option is given both as one argument and as two, and
// -q both short and long.
const kind_case kinds[] = {
    {"pipe_by_default", {}, terminal::none, kind_case::plain},
    // The progress line as the report has always had it, rewritten in place by the terminal.
    {"terminal_by_default", {}, terminal::standard_output, kind_case::plain},
    {"terminal_asking_for_the_meter",
     {"--progress=meter"},
     terminal::standard_output,
     kind_case::meter},
    {"terminal_asking_for_plain",
     {"--progress=plain"},
     terminal::standard_output,
     kind_case::plain},
    {"pipe_asking_for_the_meter", {"--progress", "meter"}, terminal::none, kind_case::meter},
    {"terminal_asking_for_none", {"--progress=none"}, terminal::standard_output, kind_case::none},
    {"terminal_quiet", {"-q"}, terminal::standard_output, kind_case::none},
    {"media_on_stdout_report_on_a_terminal",
     {"-o", "-"},
     terminal::standard_error,
     kind_case::plain},
    {"media_on_stdout_meter_on_a_terminal",
     {"-o", "-", "--progress=meter"},
     terminal::standard_error,
     kind_case::meter},
    {"media_on_stdout_report_on_a_pipe", {"-o", "-"}, terminal::none, kind_case::plain},
    {"media_on_stdout_quietly", {"-o", "-", "--quiet"}, terminal::standard_error, kind_case::none},
};

// The empty prefix works while the suite is instantiated once; a second instantiation would need a
// prefix to tell the two apart.
INSTANTIATE_TEST_SUITE_P(, report_kind, testing::ValuesIn(kinds), case_name());

struct meter_width_case {
    std::string name;
    // The width given to the run's terminal, which every drawn line must stay below.
    unsigned short columns;
    // Whether the whole line shows, rate and time left included.
    bool whole;
};

class meter_width : public testing::TestWithParam<meter_width_case> {};

// Checks each drawn line against the width, then the closing lines, which must be the same
// whatever the width.
TEST_P(meter_width, fits_the_terminal_without_wrapping) {
    const meter_width_case& c = GetParam();
    scripted_server server{two_answers()};
    temp_dir dir;

    const run_result result =
        run_wsd(dir.path(), meter_args(server),
                {.on_terminal = terminal::standard_output, .terminal_columns = c.columns});

    EXPECT_EQ(result.exit_status, 0) << result.err;
    const meter_report meter = split_meter(result.out, two_answers_head);
    // Stops here when nothing was drawn, as the loop below would then pass without checking a
    // line.
    ASSERT_THAT(meter.drawn, testing::Not(IsEmpty()));
    for (const std::string& line : meter.drawn) {
        // Strictly less: at 30 columns a line may have 29 characters. One that fills the last
        // column can make a terminal wrap, and the next carriage return would then go back to the
        // wrong row.
        EXPECT_LT(line.size(), c.columns) << testing::PrintToString(line);
        // Looser than the pattern of meter_counts, since a narrow meter may drop the rate and the
        // time left; only the byte counts at its start are required. One digit is enough for a
        // total of 4.
        EXPECT_TRUE(line.find_first_not_of(' ') == std::string::npos ||
                    std::regex_match(line, std::regex("\\d B of 4 B  .*")))
            << testing::PrintToString(line);
    }
    // meter_counts insists on the rate and the time left, so it would fail on a line shortened to
    // fit.
    if (c.whole) {
        EXPECT_THAT(meter_counts(meter, 4), testing::Not(IsEmpty()));
    }
    expect_meter_end(meter.end, "4/4\nsaved as item.mp4\n", "4 B");
}

// A whole line such as "2 B of 4 B  50.0%  --- B/s  -:-- left" takes 37 characters: too many for
// 30 columns, and with ample room in 200.
const meter_width_case meter_widths[] = {
    {"of_30_columns", 30, false},
    {"of_200_columns", 200, true},
};

INSTANTIATE_TEST_SUITE_P(, meter_width, testing::ValuesIn(meter_widths), case_name());

// One answer whose bytes come slowly: the meter shows them arriving, not only the offset asked.
TEST(meter, redraws_within_one_long_answer_and_ends_with_the_final_count) {
    const std::string media = patterned(100'000);
    // The media travels in a single frame, so counts between 0 and 100,000 can only come from
    // redraws made while that frame is still arriving.
    const std::string frame = frame_bytes(frame_header + media);
    // The three pieces join up to the whole frame, followed by the end marker. The pauses in the
    // middle 400 bytes stretch the answer over several redraws. The cuts are offsets into the
    // frame, headers included, not into the media.
    scripted_server server{
        {.replies = {{text("0_100000_100000")},
                     {raw(frame.substr(0, 50'000)),
                      trickle(frame.substr(50'000, 400), std::chrono::milliseconds(3)),
                      raw(frame.substr(50'400) + frame_bytes(wsd_peer::end_marker))}}}};
    temp_dir dir;

    const run_result result =
        run_wsd(dir.path(), meter_args(server), {.on_terminal = terminal::standard_output});

    EXPECT_EQ(result.exit_status, 0) << result.err;
    const meter_report meter =
        split_meter(result.out, report_head("0_100000_100000", "100000", "100000"));
    const std::vector<std::size_t> counts = meter_counts(meter, 100'000);
    // The count at the first request, 0, and the full count are left out: they would show without
    // any redraw inside the answer.
    const auto within = std::count_if(counts.begin(), counts.end(),
                                      [](std::size_t n) { return n > 0 && n < 100'000; });
    EXPECT_GE(within, 2) << "counts drawn: " << testing::PrintToString(counts);
    // Equal neighbours count as sorted, which matters because two redraws can round to the same
    // text.
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
    // 100,000 / 1024 is 97.7, shown as 98 KiB.
    expect_meter_end(meter.end, "100000/100000\nsaved as item.mp4\n", "98 KiB");
    EXPECT_EQ(file_bytes(dir / "item.mp4"), media);
}

// Tens of answers of a thousand frames each: the meter is redrawn a few times a second, not per
// request nor per frame.
TEST(meter, is_redrawn_at_most_five_times_a_second) {
    // 30 answers of 1000 frames with one byte each make the 30,000 bytes announced in the first
    // reply; change one number and the others must follow.
    constexpr int answers = 30;
    std::string frames;
    for (int i = 0; i < 1000; ++i) {
        frames += frame_bytes(frame_header + "m");
    }
    frames += frame_bytes(wsd_peer::end_marker);
    script played{.replies = {{text("0_30000_1")}}};
    for (int i = 0; i < answers; ++i) {
        played.replies.push_back({raw(frames)});
    }
    scripted_server server{std::move(played)};
    temp_dir dir;

    // Timed around the whole run, start-up and exit included, so the limit below errs on the
    // generous side.
    const auto started = std::chrono::steady_clock::now();
    const run_result result =
        run_wsd(dir.path(), meter_args(server), {.on_terminal = terminal::standard_output});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(result.exit_status, 0) << result.err;
    const meter_report meter = split_meter(result.out, report_head("0_30000_1", "30000", "1"));
    const std::size_t drawn = meter_counts(meter, 30000).size();
    // Needed because the upper limit would also hold for a meter that is never drawn.
    EXPECT_GE(drawn, 1u);
    // Five a second is one redraw every 200 ms; the 2 leaves room for the first one and for
    // rounding at the edges. A run of 0.4 s may draw 4 lines, far fewer than its 30 answers.
    EXPECT_LE(static_cast<double>(drawn), 5 * took.count() + 2)
        << drawn << " redraws in " << took.count() << " s";
    expect_meter_end(meter.end, "30000/30000\nsaved as item.mp4\n", "29 KiB");
}

// A failure leaves no meter behind on the terminal: it is erased before the diagnostic.
TEST(meter, is_erased_before_a_diagnostic) {
    // The connection drops in place of the second answer, when 2 of the 4 bytes have arrived and
    // the meter is on screen.
    scripted_server server{{.replies = {{text("0_4_2")}, answer("ab"), {drop()}}}};
    temp_dir dir;

    const run_result result =
        run_wsd(dir.path(), meter_args(server), {.on_terminal = terminal::standard_output});

    EXPECT_EQ(result.exit_status, 5) << result.err;
    expect_one_diagnostic(result.err);
    const meter_report meter = split_meter(result.out, two_answers_head);
    // An ASSERT, because back() below is undefined on an empty vector.
    ASSERT_THAT(meter_counts(meter, 4), testing::Not(IsEmpty()));
    EXPECT_EQ(meter.drawn.back().find_first_not_of(' '), std::string::npos)
        << "the last line drawn is no erasure";
    // Nothing follows the erasure's carriage return, neither a final count nor a summary, so the
    // diagnostic finds an empty line.
    EXPECT_EQ(meter.end, "");
}

// The line of a -c run ended by a signal stands alone too: the meter is erased before it.
TEST(meter, is_erased_before_the_line_of_a_signal) {
    // The last answer starts with "c" and then stalls, which keeps the run waiting in mid-answer
    // until the signal comes.
    scripted_server server{{.replies = {{text("0_4_2")}, answer("ab"), {segment("c"), stall()}}}};
    temp_dir dir;
    // Started as a wsd_run, not through run_wsd, because the test has to act while the program is
    // still running.
    wsd_run run(dir.path(), with(meter_args(server), {"-c"}),
                {.on_terminal = terminal::standard_output});
    // One message for each reply of the script: with the third, "ab" has been received and the run
    // is waiting on the stalled answer.
    ASSERT_TRUE(server.await_messages(3, std::chrono::seconds(10)));
    // The meter is drawn at the first request and every 200 ms after: one more has come.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run.signal(SIGINT);
    const run_result result = run.finish();

    // The shell's convention for a process ended by a signal: 130 for SIGINT, which is 2.
    EXPECT_EQ(result.exit_status, 128 + SIGINT);
    // The offset is 2, not 3: the "c" belongs to an answer that never ended and is not counted.
    EXPECT_TRUE(result.err.starts_with("wsd: error: interrupted by SIGINT at offset 2 of 4"))
        << result.err;
    const meter_report meter = split_meter(result.out, two_answers_head);
    ASSERT_THAT(meter_counts(meter, 4), testing::Not(IsEmpty()));
    EXPECT_EQ(meter.drawn.back().find_first_not_of(' '), std::string::npos)
        << "the last line drawn is no erasure";
    EXPECT_EQ(meter.end, "");
}

// On a terminal that shows both streams, a diagnostic starts on a line of its own.
TEST(progress_line, is_ended_before_a_diagnostic_on_the_same_terminal) {
    scripted_server server{{.replies = {{text("0_4_2")}, answer("ab"), {segment("c"), drop()}}}};
    temp_dir dir;

    // With both streams on one terminal, the report and the diagnostic arrive together in
    // result.out, in the order written.
    const run_result result =
        run_wsd(dir.path(), download_args(server), {.on_terminal = terminal::both});

    EXPECT_EQ(result.exit_status, 5) << result.out;
    // The newline after "2/4\r" is the point of the test: without it the diagnostic would be
    // written over the progress line.
    EXPECT_TRUE(result.out.starts_with(two_answers_head + "0/4\r2/4\r\nwsd: error: "))
        << testing::PrintToString(result.out);
    EXPECT_THAT(result.out, testing::HasSubstr("the server closed the connection"));
}

// One script and its options, played three times: as they are, with -q, and with -q -v.
struct quiet_case {
    std::string name;
    script played;
    std::vector<std::string> more_args;
    int exit_status;
    // What stderr holds without -q; with it, nothing but errors.
    std::string note;
};

class quiet_run : public testing::TestWithParam<quiet_case> {};

// The plain run proves that the note is really printed; without it, silence under -q would prove
// nothing.
TEST_P(quiet_run, keeps_notes_off_standard_error_but_not_errors) {
    const quiet_case& c = GetParam();
    for (const bool quiet : {false, true}) {
        scripted_server server{c.played};
        temp_dir dir;
        // Only the --no-clobber case depends on this file, but each run gets a new directory with
        // it, so no run sees what another has saved.
        write_file(dir / "item.mp4", "there");
        std::vector<std::string> args = with(download_args(server), c.more_args);
        if (quiet) {
            args.push_back("-q");
        }

        const run_result result = run_wsd(dir.path(), args);

        EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
        const bool error = c.exit_status != 0;
        // A quiet run without an error looks for the empty string, which any text contains; the
        // exact comparison with "" below does the checking there.
        EXPECT_THAT(result.err, testing::HasSubstr(quiet && !error ? "" : c.note));
        if (quiet) {
            EXPECT_EQ(result.out, "");
            if (error) {
                expect_one_diagnostic(result.err);
            } else {
                EXPECT_EQ(result.err, "");
            }
        }
    }
    // -v brings the notes back.
    scripted_server server{c.played};
    temp_dir dir;
    write_file(dir / "item.mp4", "there");
    // -v comes after -q on the command line, and a new server plays the script from its start.
    const run_result verbose =
        run_wsd(dir.path(), with(download_args(server), with(c.more_args, {"-q", "-v"})));
    EXPECT_THAT(verbose.err, testing::HasSubstr(c.note));
}

// The retry case needs two connections: the first plays the script that ends the `error` case with
// status 3, and the second serves the whole file, so the run still exits with 0.
const quiet_case quiet_cases[] = {
    {"retry_line",
     {.connections = {script{.handshake_reply = ""}, two_answers()}},
     {"--retry", "1", "--retry-delay", "0"},
     0,
     "; retry 1 of 1 in 0 s\n"},
    {"already_there", two_answers(), {"--no-clobber"}, 0, "item.mp4 already exists, not replaced"},
    {"insecure_warning", two_answers(), {"-k"}, 0, "wsd: warning: --insecure"},
    {"error", {.handshake_reply = ""}, {}, 3, "wsd: error: cannot connect to "},
};

INSTANTIATE_TEST_SUITE_P(, quiet_run, testing::ValuesIn(quiet_cases), case_name());

} // namespace
