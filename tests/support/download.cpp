/*
 * Builds the inputs of a wsd download test and checks what the run left behind. The script
 * builders tell a scripted server what to answer, while the report builders spell the stdout that
 * wsd should print for those answers. expect_runs_end_with ties this together: for each starting
 * directory it runs wsd afresh, compares exit status and stdout, then hands stderr and the
 * directory to the other two expect functions. Mismatches are reported as non-fatal gtest
 * failures, so one run can show several.
 */
#include "download.hpp"

#include <algorithm>
#include <gtest/gtest.h>

namespace wsd_test {

std::vector<std::string> download_args(const scripted_server& server, const std::string& item) {
    return {"-u", server.uri(), "-m", item, "-g", origin};
}

// The first reply answers the opening message with the sizes, the second answers the single offset
// request.
script whole_item() {
    return {.replies = {{text("0_4_4")}, answer("abcd")}};
}

script four_bytes() {
    return {.replies = {{text(wsd_peer::size_reply(4, 2))}, answer("ab"), answer("cd")}};
}

// `args` is a copy, so the caller's list stays as it was and can be extended again for another
// case.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

std::string report_head(const std::string& shown_reply, const std::string& total,
                        const std::string& segment, const std::string& item) {
    // "recieved" as the report spells it, on purpose (see the exchange tests).
    std::string head = "sent message: " + item + "\nrecieved message: " + shown_reply + "\n";
    // An empty `total` stands for a report that stops after the size reply; `segment` is then
    // ignored.
    if (!total.empty()) {
        head += "total_size: " + total + "\nsegment_size: " + segment + "\n";
    }
    return head;
}

std::string progress_lines(const std::vector<std::int64_t>& offsets, std::int64_t total) {
    std::string lines;
    for (const std::int64_t offset : offsets) {
        lines += std::to_string(offset) + "/" + std::to_string(total) + "\r";
    }
    return lines;
}

// This last line ends in "\n", not "\r", so requests_shown_in does not take it for an offset
// request.
std::string saved_lines(std::size_t bytes, std::int64_t total, const std::string& item) {
    return std::to_string(bytes) + "/" + std::to_string(total) + "\nsaved as " + item + ".mp4\n";
}

std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // Neighbours differ by 7 or 8 modulo 256. The i / 251 term keeps the pattern from
        // repeating every 256 bytes: byte 0 is 0, byte 256 is 1792 + 1, which is 1 modulo 256.
        bytes[i] = static_cast<char>(i * 7 + i / 251);
    }
    return bytes;
}

std::vector<message> requests_shown_in(const std::string& report) {
    const std::string opening = "sent message: ";
    if (!report.starts_with(opening)) {
        return {};
    }
    std::vector<message> requests{
        {true, report.substr(opening.size(), report.find('\n') - opening.size())}};
    for (std::size_t end = report.find('\r'); end != std::string::npos;
         end = report.find('\r', end + 1)) {
        // The line begins after the previous "\r" or "\n", and the offset is what stands before
        // the slash: "0/4\r2/4\r" gives the requests "0" and "2".
        const std::size_t line = report.find_last_of("\r\n", end - 1) + 1;
        requests.push_back({true, report.substr(line, report.find('/', line) - line)});
    }
    return requests;
}

run_options trusting(const scripted_server& server, const std::filesystem::path& dir) {
    // The environment holds just the path, so `dir` must outlive the run.
    const std::filesystem::path pem = dir / "trusted.pem";
    write_file(pem, server.certificate_pem());
    return {.environment = {{"SSL_CERT_FILE", pem.string()}}};
}

void expect_one_diagnostic(const std::string& err) {
    const std::string head = "wsd: error: ";
    const bool one_line = err.starts_with(head) && err.ends_with('\n') &&
                          std::count(err.begin(), err.end(), '\n') == 1;
    // The final newline is itself a control character and is left out; for empty text nothing is
    // subtracted, as end() - 1 would be out of range. Taking each byte as unsigned keeps bytes
    // from 0x80 up from comparing as negative.
    const bool plain = std::none_of(err.begin(), err.end() - (err.empty() ? 0 : 1),
                                    [](unsigned char c) { return c < 0x20 || c == 0x7f; });
    EXPECT_TRUE(one_line && plain)
        << "not one plain diagnostic line: " << testing::PrintToString(err);
}

void expect_same_contents(const directory_listing& actual, const directory_listing& expected) {
    for (const auto& [name, bytes] : expected) {
        const auto found = actual.find(name);
        if (found == actual.end()) {
            ADD_FAILURE() << name << " is missing";
        } else if (found->second != bytes) {
            const std::string& got = found->second;
            // The comparison stops at the end of the shorter text, so "abc" against "abcdef"
            // reports offset 3.
            const auto differ = std::mismatch(got.begin(), got.end(), bytes.begin(), bytes.end());
            ADD_FAILURE() << name << " holds " << got.size() << " bytes where " << bytes.size()
                          << " are expected; they differ first at offset "
                          << (differ.first - got.begin())
                          << "\n  holds:    " << testing::PrintToString(got.substr(0, 64))
                          << "\n  expected: " << testing::PrintToString(bytes.substr(0, 64));
        }
    }
    // The first loop can't see names that are in `actual` alone, such as a temporary file, so they
    // are looked for here.
    for (const auto& [name, bytes] : actual) {
        if (!expected.contains(name)) {
            ADD_FAILURE() << name << " is left behind (" << bytes.size() << " bytes)";
        }
    }
}

void expect_runs_end_with(const std::vector<std::string>& args, const outcome& expected,
                          const run_options& options,
                          const std::vector<directory_listing>& starting_points) {
    for (const directory_listing& start : starting_points) {
        SCOPED_TRACE(start.empty() ? "in an empty directory"
                                   : "in a directory holding " + start.begin()->first);
        temp_dir dir;
        make_entries(dir.path(), start);

        const run_result result = run_wsd(dir.path(), args, options);

        EXPECT_EQ(result.exit_status, expected.exit_status) << result.err;
        EXPECT_EQ(result.out, expected.out);
        // The expected listing starts as a copy of the starting point: a failed run must leave
        // exactly that, a successful one adds or replaces item.mp4.
        directory_listing after = start;
        if (expected.exit_status == 0) {
            EXPECT_EQ(result.err, "");
            after["item.mp4"] = expected.file;
        } else {
            expect_one_diagnostic(result.err);
        }
        expect_same_contents(directory_contents(dir.path()), after);
    }
}

} // namespace wsd_test
