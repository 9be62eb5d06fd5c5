#include "download/console_report.hpp"

#include "download/console_text.hpp"

#include <cstdio>

namespace wsd {

namespace {

void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

} // namespace

void console_report::sent(const std::string& first_message) {
    print("sent message: " + first_message + "\n");
}

void console_report::received(const std::string& reply) {
    print("recieved message: " + printable(reply) + "\n");
}

void console_report::sizes(std::int64_t total_size, std::int64_t segment_size) {
    print("total_size: " + std::to_string(total_size) + "\n");
    print("segment_size: " + std::to_string(segment_size) + "\n");
}

void console_report::progress(std::int64_t next_frame, std::int64_t total_size) {
    print(std::to_string(next_frame) + "/" + std::to_string(total_size) + "\r");
    // No line break: flushed so that a terminal shows it at once.
    std::fflush(stdout);
}

void console_report::done(std::size_t bytes, std::int64_t total_size, const std::string& name) {
    print(std::to_string(bytes) + "/" + std::to_string(total_size) + "\n");
    print("saved as " + name + "\n");
}

} // namespace wsd
