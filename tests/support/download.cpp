#include "download.hpp"

namespace wsd_test {

std::vector<std::string> download_args(const scripted_server& server, const std::string& item) {
    return {"-u", server.uri(), "-m", item, "-g", origin};
}

std::string report_head(const std::string& shown_reply, const std::string& total,
                        const std::string& segment, const std::string& item) {
    std::string head = "sent message: " + item + "\nrecieved message: " + shown_reply + "\n";
    if (!total.empty()) {
        head += "total_size: " + total + "\nsegment_size: " + segment + "\n";
    }
    return head;
}

run_options trusting(const scripted_server& server, const std::filesystem::path& dir) {
    const std::filesystem::path pem = dir / "trusted.pem";
    write_file(pem, server.certificate_pem());
    return {.environment = {{"SSL_CERT_FILE", pem.string()}}};
}

} // namespace wsd_test
