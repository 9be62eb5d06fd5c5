// Text from the server shown on the console.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wsd {

// `text`, from outside, with every control character but line feed and tab written as a visible
// escape (\x1b, \u009b), bidirectional controls too (\u202e), and each byte that is no UTF-8 as
// \xNN, so that a server cannot drive the terminal or disguise a line through what is echoed.
std::string printable(std::string_view text);

// The same on one line: line feeds and tabs are escaped too (\x0a, \x09).
std::string printable_line(std::string_view text);

// The bytes in lowercase hexadecimal, two digits each.
std::string hex_of(std::string_view bytes);

// The progress meter: "RECEIVED of TOTAL  PERCENT  RATE  TIME left" for `bytes` of `total`
// received in `seconds`, in binary units, dashes for what cannot be known yet; within `width`
// columns less one (0: no bound), the parts at the end left out first.
std::string meter_line(std::size_t bytes, std::int64_t total, double seconds, std::size_t width);

// The meter's last line: "received 912 MiB in 2.2 s (412 MiB/s on average)".
std::string meter_summary(std::size_t bytes, double seconds);

// The overall line of several items: "DONE/ITEMS items  BYTES  RATE" for `bytes` received in
// `seconds`.
std::string items_meter_line(std::size_t done, std::size_t items, std::size_t bytes,
                             double seconds);

} // namespace wsd
