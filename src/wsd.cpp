// wsd: downloads one media file that a server hands out in segments over a WebSocket connection,
// and saves it as the item's identifier followed by ".mp4".
//
// Exit statuses: 0 when the file was saved or the help or version text was printed; otherwise
// the failure's kind, as the table in download/failure.hpp gives them.

#include "download/console_text.hpp"
#include "download/download_buffer.hpp"
#include "download/download_request.hpp"
#include "download/failure.hpp"
#include "download/websocket_downloader.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace {

const std::string banner = "wsd " WSD_VERSION;
const std::string example_uri = "wss://media.example.com/";
const std::string example_message = "item_1234";
const std::string example_origin = "https://www.example.org";

const wsd::extra_header browser_header = {
    {"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
                   "Gecko) Chrome/90.0.4430.212 Safari/537.36"}};

// A line break would end the Origin header line and start another of the value's own making.
const CLI::Validator one_header_line(
    [](const std::string& value) {
        return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos
                   ? std::string()
                   : std::string("holds a carriage return, line feed or NUL, which a header line "
                                 "cannot carry");
    },
    "");

// The help text shows the usage line first, then the description, then the options.
class help_layout : public CLI::Formatter {
  public:
    std::string make_help(const CLI::App* app, std::string name,
                          CLI::AppFormatMode mode) const override {
        return make_usage(app, name) + "\n" + make_description(app) + make_groups(app, mode);
    }
};

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

std::string program_name(const char* argv0) {
    const std::string_view path = argv0 != nullptr ? argv0 : "wsd";
    const auto slash = path.rfind('/');
    return std::string(slash == path.npos ? path : path.substr(slash + 1));
}

// Asking for help wins wherever it stands, even where the parser would take it as a value.
bool asks_for_help(int argc, char** argv) {
    return std::any_of(argv + 1, argv + argc, [](std::string_view argument) {
        return argument == "-h" || argument == "--help";
    });
}

int fail(const std::string& message) {
    std::fflush(stdout);
    // One line, whatever the server or the command line put into the message.
    const std::string line = wsd::printable_line(message);
    std::fprintf(stderr, "wsd: error: %s\n", line.c_str());
    return static_cast<int>(wsd::failure_kind::other);
}

} // namespace

int main(int argc, char** argv) {
    // A closed pipe on standard output shows as a write error at the end, and a file size limit
    // (ulimit -f) as a failed write of the file, not as a killed run.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    const std::string name = program_name(argc > 0 ? argv[0] : nullptr);
    CLI::App app("example: " + name + " -u " + quoted(example_uri) + " -m " +
                     quoted(example_message) + " -g " + quoted(example_origin) + "\n\n" + banner,
                 name);
    const auto layout = std::make_shared<help_layout>();
    app.formatter(layout);
    // The parser's own rejections come with the usage line.
    app.failure_message([layout](const CLI::App* parser, const CLI::Error& error) {
        return layout->make_usage(parser, parser->get_name()) + "wsd: error: " + error.what() +
               "\nRun with --help for more information.\n";
    });

    std::string ws_uri;
    std::string first_message;
    std::string origin_url;
    int timeout_seconds = 60;
    app.add_option("-u,--uri", ws_uri, "websocket uri, for exmaple: " + quoted(example_uri))
        ->type_name("URI");
    app.add_option("-m,--first_message", first_message,
                   "first message to be sent, for example:" + quoted(example_message))
        ->type_name("MESSAGE");
    app.add_option("-g,--origin", origin_url,
                   "set origin url, for example: " + quoted(example_origin))
        ->type_name("ORIGIN")
        ->check(one_header_line);
    app.add_option("--timeout", timeout_seconds,
                   "give up when connecting, or waiting for the server, takes longer than this "
                   "many seconds (default 60)")
        ->type_name("SECONDS")
        ->check(CLI::Range(1, 86400 * 365).description(""));
    app.set_version_flag("--version", banner, "print the version and exit");

    if (asks_for_help(argc, argv)) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        return status == 0 ? 0 : static_cast<int>(wsd::failure_kind::command_line);
    }
    if (ws_uri.empty() || first_message.empty() || origin_url.empty()) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    }

    try {
        const wsd::download_request request{
            .uri = ws_uri,
            .origin = origin_url,
            .headers = browser_header,
            .first_message = first_message,
            .timeout = std::chrono::seconds(timeout_seconds),
        };
        wsd::download_buffer into(first_message + ".mp4");
        wsd::websocket_downloader(request, into);
        if (std::fflush(stdout) != 0 || std::ferror(stdout))
            return fail(std::string("cannot write to standard output: ") + std::strerror(errno));
    } catch (const wsd::failure& failure) {
        fail(failure.what());
        return static_cast<int>(failure.kind());
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    } catch (const std::exception& error) {
        return fail(error.what());
    }
    return 0;
}
