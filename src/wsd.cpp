// wsd: downloads one media file that a server hands out in segments over a WebSocket connection,
// and saves it as the item's identifier followed by ".mp4" (or where -o says).
//
// Exit statuses: 0 when the file was saved or the help or version text was printed; otherwise
// the failure's kind, as the table in download/failure.hpp gives them.

#include "download/connect_plan.hpp"
#include "download/console_report.hpp"
#include "download/console_text.hpp"
#include "download/download_request.hpp"
#include "download/failure.hpp"
#include "download/handshake_header.hpp"
#include "download/output_target.hpp"
#include "download/partial_file.hpp"
#include "download/save.hpp"
#include "download/websocket_downloader.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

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
    // Only the value's name: options that exclude each other are refused with a message instead.
    std::string make_option_opts(const CLI::Option* option) const override {
        if (option->get_type_size() == 0 || option->get_type_name().empty())
            return "";
        return " " + get_label(option->get_type_name());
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

// The diagnostic on stderr, then the end of the report; gives the exit status.
int fail(wsd::console_report& report, const std::string& message, int status) {
    // One line, whatever the server or the command line put into the message.
    const std::string line = wsd::printable_line(message);
    report.note("wsd: error: " + line);
    report.finished(status, line);
    return status;
}

// The kind of report asked for; by default the meter where the report goes to a terminal.
wsd::progress_kind report_kind(bool quiet, bool json, const std::string& progress,
                               std::FILE* stream) {
    if (quiet || json)
        return wsd::progress_kind::none;
    const std::map<std::string, wsd::progress_kind> kinds = {{"none", wsd::progress_kind::none},
                                                             {"plain", wsd::progress_kind::plain},
                                                             {"meter", wsd::progress_kind::meter}};
    if (!progress.empty())
        return kinds.at(progress);
    return ::isatty(fileno(stream)) ? wsd::progress_kind::meter : wsd::progress_kind::plain;
}

// The browser's header set with the -H lines and -A values added in the order given, so that the
// last User-Agent wins.
wsd::extra_header handshake_headers(const std::vector<CLI::Option*>& given,
                                    const CLI::Option* header_option,
                                    const std::vector<std::string>& header_lines,
                                    const CLI::Option* agent_option,
                                    const std::vector<std::string>& user_agents) {
    wsd::extra_header headers = browser_header;
    std::size_t next_header = 0;
    std::size_t next_agent = 0;
    for (const CLI::Option* option : given) {
        if (option == header_option)
            wsd::add_header(headers, wsd::header_from_option("-H", header_lines.at(next_header++)));
        else if (option == agent_option)
            wsd::add_header(headers, {"User-Agent", wsd::header_value_from_option(
                                                        "-A", user_agents.at(next_agent++))});
    }
    return headers;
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
    std::string output;
    bool no_clobber = false;
    bool quiet = false;
    std::string progress;
    bool json = false;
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
    app.add_option("-o,--output", output,
                   "save the media as PATH instead of MESSAGE.mp4, or as MESSAGE.mp4 inside PATH "
                   "when it is a directory; - writes it to standard output as it arrives, and the "
                   "report to standard error")
        ->type_name("PATH");
    app.add_flag("--no-clobber", no_clobber,
                 "never replace an existing file: when the target exists, say so and exit 0 "
                 "without connecting");
    auto* quiet_flag =
        app.add_flag("-q,--quiet", quiet, "print no report, only errors (on standard error)");
    auto* progress_option =
        app.add_option("--progress", progress,
                       "how the report shows progress: none, plain (a line per request) or meter "
                       "(percent, rate and time left; the default on a terminal)")
            ->type_name("KIND")
            ->check(CLI::IsMember({"none", "plain", "meter"}).description(""));
    auto* json_flag = app.add_flag(
        "--json", json,
        "instead of the report, print one JSON object on one line at the end of the run");
    progress_option->excludes(quiet_flag)->excludes(json_flag);
    std::vector<std::string> header_lines;
    std::vector<std::string> user_agents;
    auto* header_option =
        app.add_option("-H,--header", header_lines,
                       "add a header line to the opening handshake, for example: " +
                           quoted("Cookie: session=1") + " (repeatable)")
            ->type_name("'NAME: VALUE'")
            ->allow_extra_args(false);
    auto* agent_option =
        app.add_option(
               "-A,--user-agent", user_agents,
               "send this User-Agent instead of the browser's (the last -A or -H User-Agent "
               "wins)")
            ->type_name("TEXT")
            ->allow_extra_args(false);
    std::string proxy;
    app.add_option("--proxy", proxy,
                   "tunnel through this proxy: http://[USER:PASSWORD@]HOST:PORT (HTTP CONNECT), "
                   "socks5h://[USER:PASSWORD@]HOST:PORT (SOCKS5, the proxy resolves the name) or "
                   "socks5://... (the name resolved here); no proxy variable of the environment "
                   "is read")
        ->type_name("URL");
    wsd::tls_settings tls;
    app.add_option("--cacert", tls.ca_file,
                   "trust the certificates in this PEM file instead of the system's")
        ->type_name("FILE");
    app.add_option("--capath", tls.ca_path,
                   "trust the certificates in this hashed directory (openssl rehash) instead of "
                   "the system's")
        ->type_name("DIR");
    app.add_flag("-k,--insecure", tls.insecure,
                 "do not check the server's certificate or name (a warning says so on each run)");
    app.add_option("--cert", tls.certificate, "present this PEM client certificate (chain)")
        ->type_name("FILE");
    app.add_option("--key", tls.private_key,
                   "the PEM private key of --cert, when it is not in the certificate file")
        ->type_name("FILE");
    bool ipv4_only = false;
    bool ipv6_only = false;
    auto* ipv4_flag = app.add_flag("-4,--ipv4", ipv4_only, "connect over IPv4 addresses only");
    app.add_flag("-6,--ipv6", ipv6_only, "connect over IPv6 addresses only")->excludes(ipv4_flag);
    int retries = 0;
    double retry_delay = 0;
    double retry_max_time = 0;
    bool resume = false;
    const auto retry_option =
        app.add_option("--retry", retries,
                       "after a failure that another attempt may get past (the network, a "
                       "timeout, a busy server), connect again up to this many times in a row, "
                       "going on from the last complete answer (default 0)")
            ->type_name("N")
            ->check(CLI::Range(0, 1000000).description(""));
    const auto retry_delay_option =
        app.add_option("--retry-delay", retry_delay,
                       "wait exactly this long before each retry (decimals allowed; default: 1 s "
                       "doubling up to 60 s, with random jitter)")
            ->type_name("SECONDS")
            ->check(CLI::Range(0.0, 86400.0 * 365).description(""))
            ->needs(retry_option);
    app.add_option("--retry-max-time", retry_max_time,
                   "make no retry that would start later than this long after the first "
                   "attempt (default 0: no bound)")
        ->type_name("SECONDS")
        ->check(CLI::Range(0.0, 86400.0 * 365).description(""))
        ->needs(retry_option);
    app.add_flag("-c,--continue", resume,
                 "receive into IDENTIFIER.mp4.part with its state beside it, kept when the run "
                 "fails or is interrupted, so that the same command continues the download");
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

    // The header lines are checked in the try below, where their faults are reported.
    wsd::download_request request{
        .connect =
            {
                .uri = ws_uri,
                .origin = origin_url,
                .headers = browser_header,
                .timeout = std::chrono::seconds(timeout_seconds),
                .proxy = proxy,
                .family = ipv4_only   ? wsd::address_family::ipv4
                          : ipv6_only ? wsd::address_family::ipv6
                                      : wsd::address_family::any,
                .tls = tls,
            },
        .first_message = first_message,
        .output = output,
        .no_clobber = no_clobber,
        .retry =
            {
                .retries = retries,
                .delay = retry_delay_option->count() > 0
                             ? std::optional(wsd::seconds_fraction(retry_delay))
                             : std::nullopt,
                .max_time = wsd::seconds_fraction(retry_max_time),
            },
        .resume = resume,
    };
    const std::string path = wsd::output_path(request);
    // With the media on standard output, the report goes to standard error.
    std::FILE* const report_stream = output == "-" ? stderr : stdout;
    wsd::console_report report(report_kind(quiet, json, progress, report_stream), json,
                               report_stream, path);
    const int other = static_cast<int>(wsd::failure_kind::other);
    // What a failed -c run's diagnostic ends with, once there is a partial file to go on from.
    const auto after_failure = [&] { return resume ? wsd::how_to_continue(path) : ""; };
    try {
        // Unreadable files, a key that does not fit and a proxy URL that is none are the command
        // line's faults, found before anything is connected or written.
        request.connect.headers = handshake_headers(app.parse_order(), header_option, header_lines,
                                                    agent_option, user_agents);
        const wsd::connect_plan plan(request.connect);
        if (tls.insecure)
            report.note("wsd: warning: --insecure: the server's certificate and name are not "
                        "checked");
        if (no_clobber && output != "-" && wsd::name_taken(path)) {
            report.note("wsd: " + wsd::printable_line(path) + " already exists, not replaced");
            report.finished(0);
            return 0;
        }
        // Before connecting: a target that cannot be written fails now, not after the download.
        const auto into = wsd::open_destination(request, path);
        wsd::websocket_downloader(request, plan, *into, report);
        report.finished(0);
        if (std::fflush(stdout) != 0 || std::ferror(stdout))
            return fail(report,
                        std::string("cannot write to standard output: ") + std::strerror(errno),
                        other);
    } catch (const wsd::failure& failure) {
        return fail(report, failure.what() + after_failure(), static_cast<int>(failure.kind()));
    } catch (const std::bad_alloc&) {
        return fail(report, "out of memory" + after_failure(), other);
    } catch (const std::exception& error) {
        return fail(report, error.what() + after_failure(), other);
    }
    return 0;
}
