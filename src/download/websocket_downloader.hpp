// Downloads one media file from a segment server over a WebSocket connection.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace wsd {

// Extra header lines of the opening handshake, each a name and a value.
using extra_header = std::vector<std::pair<std::string, std::string>>;

// Connects to `uri` presenting `origin` and `headers`, fetches the item named by `first_message`
// segment by segment, saves it as `first_message` + ".mp4" and reports on standard output.
// `timeout` bounds the connect and each single wait for the server.
// Throws wsd::failure (or std::bad_alloc) when anything fails; nothing is written then.
void websocket_downloader(const std::string& uri, const std::string& origin,
                          const extra_header& headers, const std::string& first_message,
                          std::chrono::seconds timeout);

} // namespace wsd
