// A download by wsd as seen from outside: its command line and its console report.
#pragma once

#include "scripted_server.hpp"
#include "wsd_process.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace wsd_test {

inline const std::string origin = "https://www.example.org";

// -u URI -m ITEM -g ORIGIN for a download from `server`.
std::vector<std::string> download_args(const scripted_server& server,
                                       const std::string& item = "item");

// The report up to the first progress line: the opening message, the size reply as shown and,
// when given, the two sizes.
std::string report_head(const std::string& shown_reply, const std::string& total = "",
                        const std::string& segment = "", const std::string& item = "item");

// Trusts the server's certificate through SSL_CERT_FILE, a PEM file written into `dir`.
run_options trusting(const scripted_server& server, const std::filesystem::path& dir);

} // namespace wsd_test
