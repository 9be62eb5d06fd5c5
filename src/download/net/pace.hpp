// How fast the bytes of a download may come (--limit-rate) and must come (--speed-limit with
// --speed-time).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace wsd {

struct transfer_pace {
    // Bytes per second at most, on average over any few seconds; 0: no bound.
    std::int64_t limit_rate = 0;
    // Bytes per second at least, over each span of speed_time; 0: no bound.
    std::int64_t speed_limit = 0;
    std::chrono::milliseconds speed_time{0};
};

// Keeps reads under --limit-rate by pausing them; one for every connection of a download, shared
// between threads.
class rate_limit {
  public:
    using clock = std::chrono::steady_clock;

    // A request of `stop` ends every pause at once.
    explicit rate_limit(std::int64_t bytes_per_second, std::stop_token stop = {});
    // How many bytes the next read may take, after pausing as long as the bytes so far are ahead
    // of the rate; `pause` is told how long it was. Reads with no bound take `wanted`.
    std::size_t before_read(std::size_t wanted, clock::duration& pause);
    // A read took `count` bytes.
    void took(std::size_t count);

  private:
    std::mutex mutex_;
    std::stop_token stop_;
    double rate_;
    // Bytes that may be read at once; below zero while reads are ahead of the rate.
    double allowance_ = 0;
    clock::time_point refilled_ = clock::now();
};

// Finds a connection slower than --speed-limit for --speed-time. The time of pauses does not
// count.
class speed_watch {
  public:
    using clock = std::chrono::steady_clock;

    explicit speed_watch(const transfer_pace& pace);
    bool on() const { return pace_.speed_limit > 0; }
    const transfer_pace& settings() const { return pace_; }
    // When a read that brings nothing more would find the connection too slow; max when off.
    clock::time_point deadline();
    void paused(clock::duration pause) { window_start_ += pause; }
    // A read brought `count` bytes; false when the connection has been too slow for speed_time.
    [[nodiscard]] bool received(std::size_t count);

  private:
    transfer_pace pace_;
    bool started_ = false;
    clock::time_point window_start_;
    std::int64_t window_bytes_ = 0;
};

} // namespace wsd
