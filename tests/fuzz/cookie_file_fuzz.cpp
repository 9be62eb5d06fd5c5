// A --cookie-file is either refused at a line, naming the file, or read into cookies that can go
// on one Cookie line as they are: written back as a file they read the same, each goes to its own
// domain and path, and the line they make holds no byte that would end it or split a cookie.
#include "download/failure.hpp"
#include "download/protocol/cookie_file.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool holds_any(std::string_view text, std::string_view bytes) {
    return std::any_of(text.begin(), text.end(), [&](unsigned char c) {
        return c < 0x20 || c == 0x7f || bytes.find(static_cast<char>(c)) != std::string_view::npos;
    });
}

std::string written_back(const std::vector<wsd::cookie>& cookies) {
    std::string text;
    for (const wsd::cookie& c : cookies)
        text += c.domain + "\t" + (c.subdomains ? "TRUE" : "FALSE") + "\t" + c.path + "\t" +
                (c.secure ? "TRUE" : "FALSE") + "\t" + std::to_string(c.expires) + "\t" + c.name +
                "\t" + c.value + "\n";
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<wsd::cookie> cookies;
    try {
        cookies = wsd::parse_cookie_file(text, "jar");
    } catch (const wsd::failure& refusal) {
        if (refusal.kind() != wsd::failure_kind::command_line ||
            !std::string_view(refusal.what()).starts_with("jar:"))
            std::abort();
        return 0;
    }
    for (const wsd::cookie& c : cookies) {
        if (c.domain.empty() || c.domain.starts_with('.') || c.path.empty() || c.name.empty() ||
            holds_any(c.name, ";= ") || holds_any(c.value, ";") || c.expires < 0)
            std::abort();
        if (wsd::matching_cookies({c}, c.domain, c.path, true, 0) != std::vector{c})
            std::abort();
    }
    if (wsd::parse_cookie_file(written_back(cookies), "again") != cookies)
        std::abort();
    const std::string line = wsd::cookie_line(cookies);
    if (holds_any(line, "") ||
        std::count(line.begin(), line.end(), ';') + 1 !=
            static_cast<std::ptrdiff_t>(std::max<std::size_t>(cookies.size(), 1)))
        std::abort();
    return 0;
}
