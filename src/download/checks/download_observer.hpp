// The checks made on the bytes as they arrive: a largest size (--max-filesize) and a known digest
// (--checksum). They watch the bytes as the range download tells them, over any number of
// connections, whatever the target.
#pragma once

#include "download/download_checks.hpp"
#include "download/protocol/segment_protocol.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace wsd {

// What the range download tells the checks. Each call throws failure (too_large, checksum) where
// a check fails; called with no lock held, but for held(), on whichever connection's thread.
class download_observer {
  public:
    virtual ~download_observer() = default;

    // The announcement, before a byte is asked for.
    virtual void announced(const announced_sizes& sizes) = 0;
    // The bytes the item holds now, counted as they arrive in whatever order. Thread-safe.
    virtual void held(std::uint64_t bytes) const = 0;
    // Whether in_order() is to be told the bytes.
    virtual bool takes_bytes() const = 0;
    // The download's first `count` bytes are those an earlier run kept: read back from its file.
    virtual void continued(std::size_t count) = 0;
    // The download's next bytes in order of offset, once final.
    virtual void in_order(std::string_view bytes) = 0;
    // The bytes told so far end a complete answer: dropped() goes back to here.
    virtual void kept() = 0;
    // The bytes told since kept() come again.
    virtual void dropped() = 0;
    // Every byte has been told. A file is never saved under the target's name with the wrong
    // bytes, so this comes before the save; a stream has them already, so it comes after.
    virtual void finished() const = 0;
};

// The observer of `checks`, nothing where there are none. `name` is what the bytes become,
// `streamed` where they go out as they come; `kept_file` holds the bytes that a continued
// download starts with (the -c partial file).
std::unique_ptr<download_observer> make_download_observer(const download_checks& checks,
                                                          std::string name, bool streamed,
                                                          std::string kept_file);

// The file an earlier -c run saved whole checked against `expected`; throws failure (checksum).
void check_saved_file(const std::string& path, const expected_digest& expected);

} // namespace wsd
