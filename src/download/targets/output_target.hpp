// Where the media bytes of a download go: the target's name, and the target that takes the bytes.
#pragma once

#include "download/console/console.hpp"
#include "download/download_request.hpp"
#include "download/targets/target.hpp"

#include <memory>
#include <string>

namespace wsd {

// -o's value: nothing, a path, a path ending in '/' (a directory), or standard output: "-", or
// another name of its stream where that is no regular file (/dev/stdout, /dev/fd/1).
output_choice output_choice_of(const std::string& option);

// The name the download is saved as: the -o path; IDENTIFIER.mp4 inside it when it is a
// directory; IDENTIFIER.mp4 without -o; the regular file that a symbolic link there names. "-"
// for standard output, as the JSON object names it.
std::string target_path(const output_choice& output, const std::string& first_message);
// The same as the command line or list writes it: links not followed.
std::string written_target_path(const output_choice& output, const std::string& first_message);

// Whether `path`, links followed, is a device, a FIFO or a socket: written into as a stream.
bool is_stream(const std::string& path);

// Makes the directories that `path` (from target_path) lies in, mode 0777 less the umask, those
// there already left as they are; throws failure.
void make_directories_for(const std::string& path);

// The target for `path` (from target_path), made before connecting so that a target that cannot
// be written fails at once; throws failure. A target that is no regular file (a device, a FIFO,
// a socket) is written into as a stream. What it has to say goes to `report`.
std::unique_ptr<target> make_target(const download_request& request, const std::string& path,
                                    item_report& report);

} // namespace wsd
