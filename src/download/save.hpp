// Saving the downloaded bytes.
#pragma once

#include <string>
#include <string_view>

namespace wsd {

// Replaces `filename` with `bytes` atomically: written beside it, then renamed over it. On any
// failure an existing file stays as it was and nothing is left behind; throws failure.
void save_file(const std::string& filename, std::string_view bytes);

} // namespace wsd
