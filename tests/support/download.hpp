// A download by wsd as seen from outside: its command line, its console report, and what a run
// must leave behind.
#pragma once

#include "scripted_server.hpp"
#include "wsd_process.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace wsd_test {

inline const std::string origin = "https://www.example.org";

// -u URI -m ITEM -g ORIGIN for a download from `server`.
std::vector<std::string> download_args(const scripted_server& server,
                                       const std::string& item = "item");

// A server's script that serves the item "abcd" whole: the size reply 0_4_4, then one answer.
script whole_item();

// Every connection is served "abcd" in two answers of two bytes.
script four_bytes();

// `args` followed by `more`.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more);

// The report up to the first progress line: the opening message, the size reply as shown and,
// when given, the two sizes.
std::string report_head(const std::string& shown_reply, const std::string& total = "",
                        const std::string& segment = "", const std::string& item = "item");

// One progress line per offset request, "<offset>/<total>\r".
std::string progress_lines(const std::vector<std::int64_t>& offsets, std::int64_t total);
// The end of the report of a saved download.
std::string saved_lines(std::size_t bytes, std::int64_t total, const std::string& item = "item");

// Bytes that differ from their neighbours, so that a moved or lost byte shows.
std::string patterned(std::size_t size);

// The messages a report says were sent: the opening message once it shows, then one offset
// request per progress line ended by "\r".
std::vector<message> requests_shown_in(const std::string& report);

// Trusts the server's certificate through SSL_CERT_FILE, a PEM file written into `dir`.
run_options trusting(const scripted_server& server, const std::filesystem::path& dir);

// Exactly one line on stderr, "wsd: error: ...", with no control character in it.
void expect_one_diagnostic(const std::string& err);

// Compares listings without printing megabytes: sizes and the first differing offset.
void expect_same_contents(const directory_listing& actual, const directory_listing& expected);

// How a run must end: its exit status, its whole stdout and, for a success, the bytes saved as
// item.mp4.
struct outcome {
    int exit_status;
    std::string out;
    std::string file = {};
};

inline const directory_listing earlier_download = {{"item.mp4", "an earlier download\n"}};

// Runs wsd once in a directory made from each starting point (by default an empty one and one
// holding an earlier item.mp4). Each run ends as `expected` says: a success saves item.mp4 and
// says nothing on stderr; a failure gives one diagnostic and leaves the directory as it was.
void expect_runs_end_with(const std::vector<std::string>& args, const outcome& expected,
                          const run_options& options = {},
                          const std::vector<directory_listing>& starting_points = {
                              {}, earlier_download});

} // namespace wsd_test
