// Where the media bytes of a download go, as the command line chose it.
#pragma once

#include "download/destination.hpp"
#include "download/download_request.hpp"

#include <memory>
#include <string>

namespace wsd {

// The name the download is saved as: the -o path; IDENTIFIER.mp4 inside it when it is a
// directory (or ends in '/'); IDENTIFIER.mp4 without -o. "-" for standard output.
std::string output_path(const download_request& request);

// The destination for `path` (from output_path), made before connecting so that a target that
// cannot be written fails at once; throws failure.
std::unique_ptr<destination> open_destination(const download_request& request,
                                              const std::string& path);

} // namespace wsd
