/*
 * Turns the -o option into a choice, the choice into a path, and the path into the object that
 * receives the bytes. output_choice_of looks at the text alone; target_path asks the file system
 * whether a plain path is a directory; open_destination picks the destination by standard output,
 * -c and no_clobber.
 */
#include "download/output_target.hpp"

#include "download/download_buffer.hpp"
#include "download/failure.hpp"
#include "download/partial_file.hpp"
#include "download/save.hpp"
#include "download/standard_output.hpp"

#include <sys/stat.h>

namespace wsd {

namespace {

// A path that does not exist or cannot be examined counts as no directory, so target_path takes it
// as a file name. stat follows symbolic links, so a link to a directory counts as one.
bool is_directory(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

} // namespace

output_choice output_choice_of(const std::string& option) {
    if (option.empty())
        return {};
    if (option == "-")
        return {.where = output_choice::kind::standard_output, .path = ""};
    if (option.ends_with('/'))
        return {.where = output_choice::kind::directory, .path = option};
    return {.where = output_choice::kind::file, .path = option};
}

std::string target_path(const output_choice& output, const std::string& first_message) {
    std::string file = first_message + ".mp4";
    switch (output.where) {
    case output_choice::kind::named_after_item:
        return file;
    case output_choice::kind::standard_output:
        return "-";
    case output_choice::kind::directory:
        // No separator is added, because output_choice_of gives this kind only to a path that ends
        // in '/'.
        return output.path + file;
    case output_choice::kind::file:
        break;
    }
    return is_directory(output.path) ? output.path + "/" + file : output.path;
}

std::unique_ptr<destination> open_destination(const download_request& request,
                                              const std::string& path, item_report& report) {
    // Refused before anything is made: continuing needs a partial file beside the target, and
    // standard output has none.
    if (request.output.is_standard_output() && request.resume)
        throw failure(failure_kind::command_line,
                      "-c cannot continue a download written to standard output");
    if (request.output.is_standard_output())
        return std::make_unique<standard_output>();
    const existing_file existing =
        request.no_clobber ? existing_file::keep : existing_file::replace;
    // A -c run receives into a partial file that a later run can continue.
    if (request.resume)
        return std::make_unique<partial_file>(path, request.connect.uri, request.first_message,
                                              report, existing);
    return std::make_unique<download_buffer>(path, existing);
}

} // namespace wsd
