// wsd: downloads one media file that a server hands out in segments over a WebSocket connection,
// and saves it as the item's identifier followed by ".mp4" (or where -o says).
//
// Exit statuses: 0 when the file was saved or the help or version text was printed; otherwise
// the failure's kind, as the table in download/failure.hpp gives them.

#include "download/batch.hpp"
#include "download/console.hpp"
#include "download/download_job.hpp"
#include "download/download_request.hpp"
#include "download/failure.hpp"
#include "download/item_list.hpp"
#include "download/net/uri.hpp"
#include "download/output_target.hpp"
#include "download/signals.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <new>
#include <optional>
#include <span>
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

// What the command line gives, option by option.
struct command_line {
    std::string ws_uri;
    // One item each, in the order given.
    std::vector<std::string> first_message;
    std::string origin_url;
    int timeout_seconds = 60;
    std::string output;
    bool no_clobber = false;
    bool quiet = false;
    std::string progress;
    bool json = false;
    std::vector<std::string> header_lines;
    std::vector<std::string> user_agents;
    std::string proxy;
    wsd::tls_settings tls;
    bool ipv4_only = false;
    bool ipv6_only = false;
    int retries = 0;
    double retry_delay = 0;
    double retry_max_time = 0;
    bool resume = false;
};

// The options of the item and the handshake: -u, -m, -g first, as the help text shows them.
void add_item_options(CLI::App& app, command_line& given) {
    app.add_option("-u,--uri", given.ws_uri, "websocket uri, for exmaple: " + quoted(example_uri))
        ->type_name("URI");
    app.add_option("-m,--first_message", given.first_message,
                   "first message to be sent, for example:" + quoted(example_message))
        ->type_name("MESSAGE")
        ->allow_extra_args(false);
    app.add_option("-g,--origin", given.origin_url,
                   "set origin url, for example: " + quoted(example_origin))
        ->type_name("ORIGIN")
        ->check(one_header_line);
    app.add_option("--timeout", given.timeout_seconds,
                   "give up when connecting, or waiting for the server, takes longer than this "
                   "many seconds (default 60)")
        ->type_name("SECONDS")
        ->check(CLI::Range(1, 86400 * 365).description(""));
}

// Where the bytes go and how the run is reported.
void add_output_options(CLI::App& app, command_line& given) {
    app.add_option("-o,--output", given.output,
                   "save the media as PATH instead of MESSAGE.mp4, or as MESSAGE.mp4 inside PATH "
                   "when it is a directory; - writes it to standard output as it arrives, and the "
                   "report to standard error")
        ->type_name("PATH");
    app.add_flag("--no-clobber", given.no_clobber,
                 "never replace an existing file: when the target exists, say so and exit 0 "
                 "without connecting");
    auto* quiet_flag =
        app.add_flag("-q,--quiet", given.quiet, "print no report, only errors (on standard error)");
    auto* progress_option =
        app.add_option("--progress", given.progress,
                       "how the report shows progress: none, plain (a line per request; the "
                       "default) or meter (percent, rate and time left)")
            ->type_name("KIND")
            ->check(CLI::IsMember({"none", "plain", "meter"}).description(""));
    auto* json_flag = app.add_flag(
        "--json", given.json,
        "instead of the report, print one JSON object on one line at the end of the run");
    progress_option->excludes(quiet_flag)->excludes(json_flag);
}

// How the server is reached: header lines, proxy, TLS, address family.
void add_connection_options(CLI::App& app, command_line& given) {
    app.add_option("-H,--header", given.header_lines,
                   "add a header line to the opening handshake, for example: " +
                       quoted("Cookie: session=1") + " (repeatable)")
        ->type_name("'NAME: VALUE'")
        ->allow_extra_args(false);
    app.add_option("-A,--user-agent", given.user_agents,
                   "send this User-Agent instead of the browser's (the last -A or -H User-Agent "
                   "wins)")
        ->type_name("TEXT")
        ->allow_extra_args(false);
    app.add_option("--proxy", given.proxy,
                   "tunnel through this proxy: http://[USER:PASSWORD@]HOST:PORT (HTTP CONNECT), "
                   "socks5h://[USER:PASSWORD@]HOST:PORT (SOCKS5, the proxy resolves the name) or "
                   "socks5://... (the name resolved here); no proxy variable of the environment "
                   "is read")
        ->type_name("URL");
    app.add_option("--cacert", given.tls.ca_file,
                   "trust the certificates in this PEM file instead of the system's")
        ->type_name("FILE");
    app.add_option("--capath", given.tls.ca_path,
                   "trust the certificates in this hashed directory (openssl rehash) instead of "
                   "the system's")
        ->type_name("DIR");
    app.add_flag("-k,--insecure", given.tls.insecure,
                 "do not check the server's certificate or name (a warning says so on each run)");
    app.add_option("--cert", given.tls.certificate, "present this PEM client certificate (chain)")
        ->type_name("FILE");
    app.add_option("--key", given.tls.private_key,
                   "the PEM private key of --cert, when it is not in the certificate file")
        ->type_name("FILE");
    auto* ipv4_flag =
        app.add_flag("-4,--ipv4", given.ipv4_only, "connect over IPv4 addresses only");
    app.add_flag("-6,--ipv6", given.ipv6_only, "connect over IPv6 addresses only")
        ->excludes(ipv4_flag);
}

// What happens after a failure: --retry and its bounds, -c.
void add_retry_options(CLI::App& app, command_line& given) {
    const auto retry_option =
        app.add_option("--retry", given.retries,
                       "after a failure that another attempt may get past (the network, a "
                       "timeout, a busy server), connect again up to this many times in a row, "
                       "going on from the last complete answer (default 0)")
            ->type_name("N")
            ->check(CLI::Range(0, 1000000).description(""));
    app.add_option("--retry-delay", given.retry_delay,
                   "wait exactly this long before each retry (decimals allowed; default: 1 s "
                   "doubling up to 60 s, with random jitter)")
        ->type_name("SECONDS")
        ->check(CLI::Range(0.0, 86400.0 * 365).description(""))
        ->needs(retry_option);
    app.add_option("--retry-max-time", given.retry_max_time,
                   "make no retry that would start later than this long after the first "
                   "attempt (default 0: no bound)")
        ->type_name("SECONDS")
        ->check(CLI::Range(0.0, 86400.0 * 365).description(""))
        ->needs(retry_option);
    app.add_flag("-c,--continue", given.resume,
                 "receive into IDENTIFIER.mp4.part with its state beside it, kept when the run "
                 "fails or is interrupted, so that the same command continues the download");
}

// What the command line says of a run of several items.
struct batch_line {
    std::string input_file;
    int jobs = 1;
    bool fail_fast = false;
    std::string archive;
    std::string shard;

    bool given() const {
        return !input_file.empty() || fail_fast || !archive.empty() || !shard.empty();
    }
};

// Several items in one run: the list, how many at once, and what is kept between runs.
void add_batch_options(CLI::App& app, batch_line& given) {
    app.add_option("-i,--input-file", given.input_file,
                   "download every item listed in FILE (- for standard input): one identifier a "
                   "line, blank lines and lines starting with # skipped; indented key=value "
                   "lines below an item set uri, origin, out or header (repeatable) for it "
                   "alone; -u, -g, -o and -H are the defaults of every item. With several items "
                   "the exit status is that of the first failed item in list order")
        ->type_name("FILE");
    app.add_option("-j,--jobs", given.jobs,
                   "download up to N items at once, started in list order (default 1); each "
                   "item's report is shown whole as it ends")
        ->type_name("N")
        ->check(CLI::Range(1, 1000).description(""));
    app.add_flag("--fail-fast", given.fail_fast,
                 "after the first item that fails, start no other, and stop those running as "
                 "SIGINT would (-c keeps their partial files); by default every item is tried");
    app.add_option("--download-archive", given.archive,
                   "skip the items whose URI (without user information) and identifier are "
                   "listed in FILE, and add each item saved to it")
        ->type_name("FILE");
    app.add_option("--shard", given.shard,
                   "take only the items at positions K, K+N, K+2N... of the list (from 0), so "
                   "that N machines share one list")
        ->type_name("K/N");
}

// The items of the command line: each -m, then the list file's.
std::vector<wsd::listed_item> listed_items(const command_line& given, const batch_line& batch) {
    std::vector<wsd::listed_item> items;
    for (const std::string& identifier : given.first_message)
        items.push_back({identifier, "-m " + identifier});
    if (batch.input_file.empty())
        return items;
    std::ifstream file;
    if (batch.input_file != "-") {
        file.open(batch.input_file);
        if (!file)
            throw wsd::failure(wsd::failure_kind::command_line,
                               "cannot read " + batch.input_file + ": " + std::strerror(errno));
    }
    std::vector<wsd::listed_item> listed =
        wsd::read_item_list(batch.input_file == "-" ? std::cin : file,
                            batch.input_file == "-" ? "standard input" : batch.input_file);
    items.insert(items.end(), listed.begin(), listed.end());
    return items;
}

// -H lines and -A values in the order given, so that the last User-Agent wins.
std::vector<wsd::header_option> header_options(const CLI::App& app, const command_line& given) {
    std::vector<wsd::header_option> options;
    std::size_t next_header = 0;
    std::size_t next_agent = 0;
    for (const CLI::Option* option : app.parse_order()) {
        if (option == app.get_option("-H"))
            options.push_back({"-H", given.header_lines.at(next_header++)});
        else if (option == app.get_option("-A"))
            options.push_back({"-A", given.user_agents.at(next_agent++)});
    }
    return options;
}

wsd::download_request request_from(const CLI::App& app, const command_line& given) {
    return {
        .connect =
            {
                .uri = given.ws_uri,
                .origin = given.origin_url,
                .headers = browser_header,
                .timeout = std::chrono::seconds(given.timeout_seconds),
                .proxy = given.proxy,
                .family = given.ipv4_only   ? wsd::address_family::ipv4
                          : given.ipv6_only ? wsd::address_family::ipv6
                                            : wsd::address_family::any,
                .tls = given.tls,
            },
        .header_options = header_options(app, given),
        .first_message = given.first_message.empty() ? "" : given.first_message.front(),
        .output = wsd::output_choice_of(given.output),
        .no_clobber = given.no_clobber,
        .retry =
            {
                .retries = given.retries,
                .delay = app.get_option("--retry-delay")->count() > 0
                             ? std::optional(wsd::seconds_fraction(given.retry_delay))
                             : std::nullopt,
                .max_time = wsd::seconds_fraction(given.retry_max_time),
            },
        .resume = given.resume,
    };
}

// The passwords of the URI and the proxy URL, overwritten where the arguments show to others (ps,
// /proc/PID/cmdline) once the parser holds copies of them; as -u VALUE, --uri=VALUE or -uVALUE.
void hide_passwords(int argc, char** argv, const command_line& given) {
    for (const std::string& value : {given.ws_uri, given.proxy}) {
        if (value.find('@') == std::string::npos)
            continue;
        for (int i = 1; i < argc; ++i) {
            const std::string_view argument = argv[i];
            if (argument.ends_with(value))
                wsd::net::hide_password(
                    std::span<char>(argv[i] + argument.size() - value.size(), value.size()));
        }
    }
}

// The form of the report asked for; the plain lines unless another is asked for.
wsd::report_form report_form_of(const command_line& given) {
    if (given.json)
        return wsd::report_form::json;
    if (given.quiet)
        return wsd::report_form::none;
    const std::map<std::string, wsd::report_form> forms = {{"none", wsd::report_form::none},
                                                           {"plain", wsd::report_form::plain},
                                                           {"meter", wsd::report_form::meter}};
    return given.progress.empty() ? wsd::report_form::plain : forms.at(given.progress);
}

// The command line, then the job it asks for; gives the exit status.
int run(int argc, char** argv) {
    const wsd::signal_policy signals;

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
    command_line given;
    add_item_options(app, given);
    add_output_options(app, given);
    add_connection_options(app, given);
    add_retry_options(app, given);
    batch_line batch;
    add_batch_options(app, batch);
    app.set_version_flag("--version", banner, "print the version and exit");

    // 1. Help, asked for or due: the command line lacks what a download needs.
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
    hide_passwords(argc, argv, given);
    const bool no_item = given.first_message.empty() ||
                         std::any_of(given.first_message.begin(), given.first_message.end(),
                                     [](const std::string& item) { return item.empty(); });
    if (batch.input_file.empty() && (given.ws_uri.empty() || no_item || given.origin_url.empty())) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    }

    // 2. One item: the download, reported on standard output, or on standard error while the
    // media goes to standard output.
    const wsd::download_request request = request_from(app, given);
    if (given.first_message.size() == 1 && !batch.given()) {
        wsd::console console(request.output.is_standard_output() ? stderr : stdout);
        return wsd::run_download_job(request, console, report_form_of(given)).status;
    }

    // 3. Several items: all of them checked before the first connects.
    std::vector<wsd::download_request> items;
    // What the checks have to say goes to standard error.
    wsd::console checks(stderr);
    try {
        items = wsd::item_requests(listed_items(given, batch), request,
                                   batch.shard.empty() ? wsd::shard{} : wsd::shard_of(batch.shard),
                                   checks);
    } catch (const wsd::failure& failed) {
        checks.note(std::string("error: ") + failed.what());
        return static_cast<int>(failed.kind());
    }
    if (items.empty()) {
        checks.note("shard " + batch.shard + " holds no item of the list");
        return 0;
    }
    std::FILE* const report_stream = items.front().output.is_standard_output() ? stderr : stdout;
    wsd::console console(report_stream);
    const wsd::report_form form = report_form_of(given);
    return wsd::run_batch(
        items,
        {.jobs = batch.jobs,
         .fail_fast = batch.fail_fast,
         .archive = batch.archive,
         .form = form,
         .board = form == wsd::report_form::meter && ::isatty(::fileno(report_stream)) == 1},
        console);
}

} // namespace

int main(int argc, char** argv) {
    // The job reports its own failures: what reaches here failed in setting up the command line,
    // out of memory most likely.
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "wsd: error: %s\n", error.what());
        return static_cast<int>(wsd::failure_kind::other);
    }
}
