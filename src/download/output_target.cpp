#include "download/output_target.hpp"

#include "download/download_buffer.hpp"
#include "download/failure.hpp"
#include "download/partial_file.hpp"
#include "download/save.hpp"
#include "download/standard_output.hpp"

#include <sys/stat.h>

namespace wsd {

namespace {

bool is_directory(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

} // namespace

std::string output_path(const download_request& request) {
    const std::string file = request.first_message + ".mp4";
    if (request.output.empty())
        return file;
    if (request.output == "-")
        return request.output;
    if (request.output.ends_with('/'))
        return request.output + file;
    return is_directory(request.output) ? request.output + "/" + file : request.output;
}

std::unique_ptr<destination> open_destination(const download_request& request,
                                              const std::string& path) {
    if (request.output == "-" && request.resume)
        throw failure(failure_kind::command_line,
                      "-c cannot continue a download written to standard output");
    if (request.output == "-")
        return std::make_unique<standard_output>();
    const existing_file existing =
        request.no_clobber ? existing_file::keep : existing_file::replace;
    // A -c run receives into a partial file that a later run can continue.
    if (request.resume)
        return std::make_unique<partial_file>(path, request.connect.uri, request.first_message,
                                              existing);
    return std::make_unique<download_buffer>(path, existing);
}

} // namespace wsd
