// The run's report on the console: what was sent, what the server announced, the progress and
// the result.
#pragma once

#include <cstdint>
#include <string>

namespace wsd {

class console_report {
  public:
    void sent(const std::string& first_message);
    // The size reply as it came, with control characters made visible.
    void received(const std::string& reply);
    void sizes(std::int64_t total_size, std::int64_t segment_size);
    // Before each offset request: rewritten in place on a terminal.
    void progress(std::int64_t next_frame, std::int64_t total_size);
    void done(std::size_t bytes, std::int64_t total_size, const std::string& name);
};

} // namespace wsd
