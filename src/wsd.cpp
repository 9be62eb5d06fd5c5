// wsd: downloads one media file that a server hands out in segments over a WebSocket connection,
// and saves it as the item's identifier followed by ".mp4" (or where -o says).
//
// Exit statuses: 0 when the file was saved or the help or version text was printed; otherwise
// the failure's kind, as the table in download/failure.hpp gives them.

#include "download/byte_count.hpp"
#include "download/checks/checksum_file.hpp"
#include "download/config_file.hpp"
#include "download/console/console.hpp"
#include "download/console/console_text.hpp"
#include "download/console/trace_log.hpp"
#include "download/download_checks.hpp"
#include "download/download_request.hpp"
#include "download/failure.hpp"
#include "download/job/batch.hpp"
#include "download/job/download_job.hpp"
#include "download/job/exec_hook.hpp"
#include "download/job/item_list.hpp"
#include "download/job/streamed_list.hpp"
#include "download/net/route.hpp"
#include "download/net/uri.hpp"
#include "download/net/versions.hpp"
#include "download/protocol/handshake_header.hpp"
#include "download/secret_file.hpp"
#include "download/signals.hpp"
#include "download/targets/output_target.hpp"
#include "download/time_value.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <new>
#include <optional>
#include <set>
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

constexpr double one_year = 86400.0 * 365;

// A refusal of the parser's own kind, so that it comes with the usage line; its text is ours.
CLI::ParseError refused(const std::string& message) {
    return CLI::ParseError(message, CLI::ExitCodes::ValidationError);
}

// A time option's value in seconds from `lowest` to `highest`, rewritten as plain seconds.
CLI::Validator seconds_between(const std::string& option, double lowest, double highest) {
    return CLI::Validator(
        [=](std::string& value) {
            const auto seconds = wsd::seconds_in(value);
            if (!seconds)
                throw refused(option +
                              " takes seconds, such as 30 or 2.5, or a time with its "
                              "unit: 500ms, 10s, 2m, 1h (not \"" +
                              value + "\")");
            if (*seconds < lowest || *seconds > highest)
                throw refused(option + " " + value + " is out of range: it takes " +
                              wsd::seconds_text(lowest) + " to " + wsd::seconds_text(highest) +
                              " seconds");
            char plain[64];
            std::snprintf(plain, sizeof plain, "%.17g", *seconds);
            value = plain;
            return std::string();
        },
        "");
}

// 0 seconds is no limit, as curl and wget take it: a year, as long as the option allows, is as
// good as none and keeps every deadline within the clocks' range.
CLI::Validator no_limit_at_zero() {
    return CLI::Validator(
        [](std::string& value) {
            if (const auto seconds = wsd::seconds_in(value); seconds && *seconds == 0)
                value = wsd::seconds_text(one_year);
            return std::string();
        },
        "");
}

// A count option's value: a whole number from `lowest` to `highest`.
CLI::Validator count_between(const std::string& option, long long lowest, long long highest) {
    return CLI::Validator(
        [=](std::string& value) {
            long long count = 0;
            const auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), count);
            const bool whole =
                !value.empty() && value.front() != '-' && end == value.data() + value.size();
            if (!whole || error == std::errc::invalid_argument)
                throw refused(option + " takes a whole number, such as 3 (not \"" + value + "\")");
            if (error != std::errc() || count < lowest || count > highest)
                throw refused(option + " " + value + " is out of range: it takes " +
                              std::to_string(lowest) + " to " + std::to_string(highest));
            return std::string();
        },
        "");
}

// An option whose empty value would silently mean "not given".
CLI::Validator not_empty(const std::string& option, const std::string& what) {
    return CLI::Validator(
        [=](const std::string& value) {
            if (value.empty())
                throw refused(option + " takes " + what + ", not an empty value");
            return std::string();
        },
        "");
}

// `left` in a column of `indent` characters, then `text` wrapped at blanks to lines of at most
// `width` characters, each further line indented as far; a word longer than a line stands alone.
std::string in_columns(const std::string& left, std::string_view text, std::size_t indent,
                       std::size_t width) {
    std::string out = left;
    std::size_t line_start = 0;
    if (out.size() >= indent) {
        out += "\n";
        line_start = out.size();
    }
    out.resize(line_start + indent, ' ');
    bool line_has_word = false;
    while (!text.empty()) {
        const std::size_t blank = std::min(text.find(' '), text.size());
        const std::string_view word = text.substr(0, blank);
        text.remove_prefix(std::min(blank + 1, text.size()));
        if (word.empty())
            continue;
        if (line_has_word && out.size() - line_start + 1 + word.size() > width) {
            out += "\n";
            line_start = out.size();
            out.resize(line_start + indent, ' ');
            line_has_word = false;
        }
        if (line_has_word)
            out += ' ';
        out += word;
        line_has_word = true;
    }
    return out + "\n";
}

// Where a script reads the help text, it learns that status 0 alone does not mean a download.
constexpr std::string_view help_without_a_download =
    "Without -u, -m or -g (or with one of them empty) wsd prints this help and exits with status "
    "0, as it always has, so that running it bare shows how to use it: a script checks that it "
    "passes all three, since status 0 alone does not mean that a file was saved.";

// The help text shows the usage line first, then the description as written, then the options
// wrapped to `width` columns, the exit statuses and where the manual is.
class help_layout : public CLI::Formatter {
  public:
    explicit help_layout(std::size_t width) : width_(width) {}

    std::string make_help(const CLI::App* app, std::string name,
                          CLI::AppFormatMode mode) const override {
        std::string statuses = "\nExit status:\n";
        for (const auto& [status, meaning] : wsd::exit_statuses)
            statuses += in_columns("  " + std::to_string(status), meaning, 6, width_);
        return make_usage(app, name) + "\n" + make_description(app) + make_groups(app, mode) +
               statuses + in_columns("", help_without_a_download, 0, width_) +
               "\nThe manual: man wsd\n";
    }
    std::string make_option(const CLI::Option* option, bool positional) const override {
        // Narrow terminals give the descriptions more room.
        const std::size_t indent = width_ >= 60 ? get_column_width() : 8;
        return in_columns("  " + make_option_name(option, positional) + make_option_opts(option),
                          make_option_desc(option), indent, width_);
    }
    // Only the value's name: options that exclude each other are refused with a message instead.
    std::string make_option_opts(const CLI::Option* option) const override {
        if (option->get_type_size() == 0 || option->get_type_name().empty())
            return "";
        return " " + get_label(option->get_type_name());
    }

  private:
    std::size_t width_;
};

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

std::string program_name(const char* argv0) {
    const std::string_view path = argv0 != nullptr ? argv0 : "wsd";
    const auto slash = path.rfind('/');
    return std::string(slash == path.npos ? path : path.substr(slash + 1));
}

// How many letters to insert, delete or change to turn `a` into `b`.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// "unknown option --quite; did you mean --quiet?" for the first argument the parser left, the
// suggestion where a long option is at most two letters away; nothing for a stray argument.
// curl's way to continue points to wsd's.
std::string unknown_option(const CLI::App& app) {
    const std::vector<std::string> left = app.remaining();
    if (left.empty() || !left.front().starts_with('-') || left.front() == "-")
        return "";
    const std::string given = left.front().substr(0, left.front().find('='));
    if (given.starts_with("-C") || given == "--continue-at")
        return "unknown option " + given + "; to continue a download, use -c (--continue)";
    std::string closest;
    std::size_t closest_distance = 3;
    if (given.starts_with("--")) {
        for (const CLI::Option* option : app.get_options()) {
            for (const std::string& name : option->get_lnames()) {
                const std::size_t distance = edit_distance(given.substr(2), name);
                if (distance < closest_distance) {
                    closest = "--" + name;
                    closest_distance = distance;
                }
            }
        }
    }
    return "unknown option " + given + (closest.empty() ? "" : "; did you mean " + closest + "?");
}

// Asking for help wins wherever it stands, even where the parser would take it as a value.
bool asks_for_help(int argc, char** argv) {
    return std::any_of(argv + 1, argv + argc, [](std::string_view argument) {
        return argument == "-h" || argument == "--help";
    });
}

// The banner, then what the program is built with, as curl -V shows it.
std::string version_text() {
    std::string text = wsd::net::build_description();
    // CLI11 is known only here; its version joins the other libraries'.
    text.insert(text.find('\n'), " CLI11/" CLI11_VERSION);
    // CLI11 adds the last line break.
    text.pop_back();
    return banner + "\n" + text;
}

// -v, --trace, --checksum and the bounds on size and speed, as given.
struct observe_options {
    bool verbose = false;
    std::string trace_file;
    bool trace_all_bytes = false;
    std::string checksum;
    std::string checksum_file;
    std::string max_filesize;
    std::string limit_rate;
    std::string speed_limit;
    double speed_time = 0;
};

// What the command line gives, option by option.
struct command_line {
    // The item's sources, in the order given: the first, then its mirrors.
    std::vector<std::string> ws_uri;
    // One item each, in the order given.
    std::vector<std::string> first_message;
    std::string origin_url;
    double timeout_seconds = 60;
    std::string output;
    bool no_clobber = false;
    bool quiet = false;
    std::string progress;
    bool json = false;
    bool spider = false;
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
    observe_options observe;
    bool create_dirs = false;
    // A count, or "auto".
    std::string connections = "1";
    std::string min_split_size = "16M";
    std::vector<std::string> resolve;
    std::vector<std::string> connect_to;
    std::string cookie_file;
    // --subprotocol, -L and --max-redirs.
    std::vector<std::string> subprotocols;
    bool follow_moves = false;
    int max_moves = 5;
};

// The options of the item and the handshake: -u, -m, -g first, as the help text shows them.
void add_item_options(CLI::App& app, command_line& given) {
    // "exmaple" is spelled so on purpose: the help has always read so, and scripts read it.
    // Given again, a mirror: -x tells of them, the text of -u being what scripts have read.
    app.add_option("-u,--uri", given.ws_uri, "websocket uri, for exmaple: " + quoted(example_uri))
        ->type_name("URI")
        ->allow_extra_args(false);
    app.add_option("-m,--first_message,--first-message", given.first_message,
                   "first message to be sent, for example:" + quoted(example_message))
        ->type_name("MESSAGE")
        ->allow_extra_args(false);
    app.add_option("-g,--origin", given.origin_url,
                   "set origin url, for example: " + quoted(example_origin))
        ->type_name("ORIGIN")
        ->check(one_header_line);
    app.add_option("--timeout", given.timeout_seconds,
                   "give up when connecting, or waiting for the server, takes longer than this "
                   "many seconds (default 60; 0: no limit); decimals and the units ms, s, m and h "
                   "are allowed, as in 2.5 or 500ms")
        ->type_name("SECONDS")
        // CLI11 runs the transform added last first.
        ->transform(seconds_between("--timeout", 0.001, one_year))
        ->transform(no_limit_at_zero());
}

// Where the bytes go and how the run is reported.
void add_output_options(CLI::App& app, command_line& given) {
    app.add_option("-o,--output", given.output,
                   "save the media as PATH instead of MESSAGE.mp4, or as MESSAGE.mp4 inside PATH "
                   "when it is a directory; - writes it to standard output as it arrives, and the "
                   "report to standard error")
        ->type_name("PATH")
        ->check(not_empty("--output", "a PATH"));
    app.add_flag("--no-clobber", given.no_clobber,
                 "never replace an existing file: when the target exists, say so and exit 0 "
                 "without connecting");
    app.add_flag("-q,--quiet", given.quiet,
                 "print no report and no notes (retries, warnings, what was found), only "
                 "errors (on standard error)");
    app.add_option("--progress", given.progress,
                   "how the report shows progress: none, plain (a line per request; the "
                   "default), meter (percent, rate and time left) or json (the report without "
                   "its progress lines, and a JSON object per line on standard error for each "
                   "running item about every 0.5 s and at its end; also with -q and --json)")
        ->type_name("KIND")
        ->check(CLI::IsMember({"none", "plain", "meter", "json"}).description(""));
    app.add_flag("--json", given.json,
                 "instead of the report, print one JSON object on one line at the end of the run");
}

// Whether --progress KIND is the whole report, which -q and --json exclude: all kinds but the
// JSON lines of --progress=json, which go beside the report.
bool whole_report_kind(const std::string& kind) {
    return !kind.empty() && kind != "json";
}

void check_progress_kind(const command_line& given) {
    if (!whole_report_kind(given.progress))
        return;
    if (given.quiet)
        throw CLI::ExcludesError("--quiet", "--progress");
    if (given.json)
        throw CLI::ExcludesError("--progress", "--json");
}

// An item's announcement alone, for checking a catalogue.
void add_spider_option(CLI::App& app, command_line& given) {
    app.add_flag("--spider", given.spider,
                 "check each item without downloading it: connect, send the identifier and show "
                 "the size reply and the two sizes (with --json: item, uri, status, total_size "
                 "and segment_size), asking for no byte and opening no file; --max-filesize "
                 "still applies")
        ->excludes(app.get_option("--continue"))
        ->excludes(app.get_option("--download-archive"));
}

// The directories of the target.
void add_directory_options(CLI::App& app, command_line& given) {
    app.add_flag("--create-dirs", given.create_dirs,
                 "make the directories of the target first (of -o PATH, or of an identifier "
                 "that holds a path), mode 0777 less the umask; without it a missing directory "
                 "fails before connecting");
}

// How the server is reached: header lines, proxy, TLS, address family.
void add_connection_options(CLI::App& app, command_line& given) {
    app.add_option("-H,--header", given.header_lines,
                   "add a header line to the opening handshake, for example: " +
                       quoted("Cookie: session=1") +
                       " (repeatable); @FILE adds the lines of FILE, one a line, blank lines and "
                       "lines starting with # skipped, their values hidden as secrets")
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
        ->type_name("URL")
        ->check(not_empty("--proxy", "a URL"));
    app.add_option("--cacert", given.tls.ca_file,
                   "trust the certificates in this PEM file instead of the system's")
        ->type_name("FILE")
        ->check(not_empty("--cacert", "a FILE"));
    app.add_option("--capath", given.tls.ca_path,
                   "trust the certificates in this hashed directory (openssl rehash) instead of "
                   "the system's")
        ->type_name("DIR")
        ->check(not_empty("--capath", "a DIR"));
    app.add_flag("-k,--insecure", given.tls.insecure,
                 "do not check the server's certificate or name (a warning says so on each run)");
    app.add_option("--cert", given.tls.certificate, "present this PEM client certificate (chain)")
        ->type_name("FILE")
        ->check(not_empty("--cert", "a FILE"));
    app.add_option("--key", given.tls.private_key,
                   "the PEM private key of --cert, when it is not in the certificate file")
        ->type_name("FILE")
        ->check(not_empty("--key", "a FILE"));
    auto* ipv4_flag =
        app.add_flag("-4,--ipv4", given.ipv4_only, "connect over IPv4 addresses only");
    app.add_flag("-6,--ipv6", given.ipv6_only, "connect over IPv6 addresses only")
        ->excludes(ipv4_flag);
}

// A value that `parse` takes, refused with its reason where it throws.
template <class Parse> CLI::Validator parsed_by(Parse parse) {
    return CLI::Validator(
        [=](const std::string& value) {
            try {
                (void)parse(value);
            } catch (const wsd::failure& refusal) {
                throw refused(refusal.what());
            }
            return std::string();
        },
        "");
}

// Where the connections go, whatever the URI's name leads to, and the cookies sent there.
void add_reach_options(CLI::App& app, command_line& given) {
    app.add_option("--resolve", given.resolve,
                   "take ADDRESS (several separated by commas, IPv6 in brackets) for HOST at PORT "
                   "instead of looking the name up, wherever wsd looks it up (the server, a "
                   "proxy, the host of --connect-to); Host, SNI and the certificate check stay "
                   "the URI's; HOST * stands for every name (repeatable)")
        ->type_name("HOST:PORT:ADDRESS")
        ->allow_extra_args(false)
        ->check(parsed_by(wsd::net::parse_resolve));
    app.add_option("--connect-to", given.connect_to,
                   "connect to CONNECT_HOST at CONNECT_PORT (through the proxy's tunnel, when "
                   "there is one) where the URI names HOST at PORT; Host, SNI and the "
                   "certificate check stay the URI's; an empty HOST or PORT matches any, an "
                   "empty CONNECT_HOST or CONNECT_PORT keeps the URI's; the first that matches "
                   "is taken (repeatable)")
        ->type_name("HOST:PORT:CONNECT_HOST:CONNECT_PORT")
        ->allow_extra_args(false)
        ->check(parsed_by(wsd::net::parse_connect_to));
    app.add_option("--cookie-file", given.cookie_file,
                   "send the cookies of FILE (Netscape cookies.txt, as browsers export it) that "
                   "match the URI's host, path and scheme (secure ones over wss:// only), "
                   "unexpired, in one Cookie line, after the value of a -H Cookie line")
        ->type_name("FILE")
        ->check(not_empty("--cookie-file", "a FILE"));
}

// What the handshake offers and follows: subprotocols, moves.
void add_handshake_options(CLI::App& app, command_line& given) {
    app.add_option("--subprotocol", given.subprotocols,
                   "offer this WebSocket subprotocol in the handshake (repeatable, offered in "
                   "the order given); the server must agree to one of them")
        ->type_name("NAME")
        ->allow_extra_args(false)
        ->check(CLI::Validator(
            [](const std::string& value) {
                if (!wsd::is_token(value))
                    throw refused("--subprotocol takes a name of letters, digits and "
                                  "!#$%&'*+-.^_`|~ (not \"" +
                                  value + "\")");
                return std::string();
            },
            ""));
    auto* location_flag =
        app.add_flag("-L,--location", given.follow_moves,
                     "follow the server's moves: a handshake answered with 301, 302, 303, 307 or "
                     "308 is made again at its Location (never from wss:// to ws://, and without "
                     "the credentials, Authorization and Cookie when it moves to another host)");
    app.add_option("--max-redirs", given.max_moves, "with -L, follow at most N moves (default 5)")
        ->type_name("N")
        ->transform(count_between("--max-redirs", 0, 1000))
        ->needs(location_flag);
}

// What happens after a failure: --retry and its bounds, -c.
void add_retry_options(CLI::App& app, command_line& given) {
    const auto retry_option =
        app.add_option("--retry", given.retries,
                       "after a failure that another attempt may get past (the network, a "
                       "timeout, a busy server), connect again up to this many times in a row, "
                       "going on from the last complete answer (default 0)")
            ->type_name("N")
            ->transform(count_between("--retry", 0, 1000000));
    app.add_option("--retry-delay", given.retry_delay,
                   "wait exactly this many seconds before each retry (decimals and units as "
                   "for --timeout; default: 1 s doubling up to 60 s, with random jitter)")
        ->type_name("SECONDS")
        ->transform(seconds_between("--retry-delay", 0, one_year))
        ->needs(retry_option);
    app.add_option("--retry-max-time", given.retry_max_time,
                   "make no retry that would start later than this many seconds after the "
                   "first attempt (units as for --timeout; default 0: no bound)")
        ->type_name("SECONDS")
        ->transform(seconds_between("--retry-max-time", 0, one_year))
        ->needs(retry_option);
    app.add_flag("-c,--continue", given.resume,
                 "receive into IDENTIFIER.mp4.part with its state beside it, kept when the run "
                 "fails or is interrupted, so that the same command continues the download");
}

// A number of bytes, with k, M or G after it.
const CLI::Validator byte_amount(
    [](const std::string& value) {
        return wsd::byte_count(value) ? std::string()
                                      : std::string("not a number of bytes such as 500, 64k, "
                                                    "1.5M or 2G");
    },
    "");

const CLI::Validator digest_form(
    [](const std::string& value) {
        std::string why;
        return wsd::digest_option(value, why) ? std::string() : why;
    },
    "");

// What is shown of the run and what the bytes are checked against.
void add_observe_options(CLI::App& app, observe_options& given) {
    app.add_flag("-v,--verbose", given.verbose,
                 "tell on standard error what happens: addresses, proxy, TLS, the handshake's "
                 "lines (> sent, < received), each message sent ({) and each answer (}); the "
                 "values of Authorization, Proxy-Authorization, Cookie and Set-Cookie, those of "
                 "-H @FILE and every password show as [redacted]");
    auto* trace_option =
        app.add_option("--trace", given.trace_file,
                       "write what -v shows, and every message both ways with a dump of its first "
                       "64 bytes, to FILE (- for standard error; a new file is made 0600), each "
                       "line with the seconds since the start; the same values are redacted as "
                       "with -v; a FILE that cannot be written is said once and the download goes "
                       "on")
            ->type_name("FILE");
    app.add_flag("--trace-all-bytes", given.trace_all_bytes,
                 "dump the whole payload of each message in the trace, not its first 64 bytes")
        ->needs(trace_option);
    app.add_option("--checksum", given.checksum,
                   "check the bytes against this digest as they arrive (sha-256, sha-512, sha-1 "
                   "or md5, in either case, the dash optional); a mismatch saves no file and ends "
                   "with status 8")
        ->type_name("ALG=HEX")
        ->check(digest_form);
    app.add_option("--checksum-file", given.checksum_file,
                   "check each item against the digest that FILE lists for its target's path or "
                   "file name, in the forms of sha256sum and its kin: HEX, two blanks (or a blank "
                   "and *) and NAME, or ALG (NAME) = HEX as --tag writes it; an item's checksum= "
                   "and --checksum win, and an item FILE does not list is not checked (a note "
                   "says so)")
        ->type_name("FILE")
        ->check(not_empty("--checksum-file", "a FILE"));
    app.add_option("--max-filesize", given.max_filesize,
                   "end with status 9 when the server announces or sends more than SIZE bytes "
                   "(suffixes k, M, G)")
        ->type_name("SIZE")
        ->check(byte_amount);
    app.add_option("--limit-rate", given.limit_rate,
                   "receive at most RATE bytes per second, on average (suffixes k, M, G)")
        ->type_name("RATE")
        ->check(byte_amount);
    app.add_option("--speed-limit", given.speed_limit,
                   "a download slower than BYTES per second for --speed-time seconds (default "
                   "30) is a timeout (status 6)")
        ->type_name("BYTES")
        ->check(byte_amount);
    app.add_option(
           "--speed-time", given.speed_time,
           "how long a download may be slower than --speed-limit (given alone: a limit of 1 "
           "byte per second)")
        ->type_name("SECONDS")
        ->transform(seconds_between("--speed-time", 0.001, one_year));
}

// The checks and paces of the command line, in the request.
void add_observe_settings(wsd::download_request& request, const observe_options& given) {
    std::string why;
    if (!given.checksum.empty())
        request.checks.checksum = wsd::digest_option(given.checksum, why);
    if (!given.max_filesize.empty())
        request.checks.max_filesize = wsd::byte_count(given.max_filesize);
    if (!given.limit_rate.empty())
        request.connect.pace.limit_rate = *wsd::byte_count(given.limit_rate);
    // As curl has them: either one alone sets the other's default.
    if (!given.speed_limit.empty() || given.speed_time > 0) {
        request.connect.pace.speed_limit =
            given.speed_limit.empty() ? 1 : *wsd::byte_count(given.speed_limit);
        request.connect.pace.speed_time = std::chrono::milliseconds(
            std::llround((given.speed_time > 0 ? given.speed_time : 30) * 1000));
    }
}

// One item over several connections: -x and the shortest range.
void add_split_options(CLI::App& app, command_line& given) {
    const CLI::Validator count = count_between("-x", 1, 16);
    app.add_option("-x,--connections", given.connections,
                   "download the item over up to N connections at once, each asking for a range "
                   "of its offsets (1 to 16; default 1); auto: start with one and add more while "
                   "they pay, up to 16, each asking for its next answers ahead where the server "
                   "labels its frames with their offsets. With -u given more than once, the "
                   "connections go to the "
                   "sources in turn")
        ->type_name("N")
        ->check(CLI::Validator(
            [count](std::string& value) {
                if (value == "auto")
                    return std::string();
                try {
                    return count(value);
                } catch (const CLI::ParseError&) {
                    throw refused("-x takes 1 to 16, or auto (not \"" + value + "\")");
                }
            },
            ""));
    app.add_option(
           "--min-split-size", given.min_split_size,
           "make no range of -x shorter than SIZE bytes (suffixes k, M, G; default 16M); "
           "with -u given more than once or -x auto, a connection that takes up part of another's "
           "range may leave it as short as 1M")
        ->type_name("SIZE")
        ->check(byte_amount);
}

// What the command line says of a run of several items.
struct batch_line {
    std::string input_file;
    int jobs = 1;
    bool fail_fast = false;
    std::string archive;
    std::string shard;
    bool trust_list = false;
    std::string save_session;

    bool given() const {
        return !input_file.empty() || fail_fast || !archive.empty() || !shard.empty();
    }
};

// Several items in one run: the list, how many at once, and what is kept between runs.
void add_batch_options(CLI::App& app, batch_line& given) {
    app.add_option("-i,--input-file", given.input_file,
                   "download every item listed in FILE (- for standard input): one identifier a "
                   "line, blank lines and lines starting with # skipped; indented key=value "
                   "lines below an item set uri (repeatable: its sources), origin, out, header "
                   "(repeatable) or checksum (ALG=HEX) for it alone; -u, -g, -o and -H are the "
                   "defaults of every item. With several items "
                   "the exit status is that of the first failed item in list order")
        ->type_name("FILE");
    app.add_flag("--trust-list", given.trust_list,
                 "let a list's identifiers and out= values name any path, absolute or with ..,"
                 " as -m does; without it they stay inside the output folder")
        ->needs("--input-file");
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
                   "listed in FILE, and add each item saved to it; FILE is a regular file, made "
                   "if missing")
        ->type_name("FILE");
    app.add_option("--shard", given.shard,
                   "take only the items at positions K, K+N, K+2N... of the list (from 0), so "
                   "that N machines share one list")
        ->type_name("K/N");
    app.add_option("--save-session", given.save_session,
                   "at the end of the run (a signal and --fail-fast too) list in FILE, made 0600, "
                   "the items that failed, were stopped or were not started, with their own keys, "
                   "so that -i FILE with the same options does the rest; FILE lists none when "
                   "all were saved")
        ->type_name("FILE")
        ->check(not_empty("--save-session", "a FILE"));
}

wsd::list_paths list_paths_of(const batch_line& batch) {
    return batch.trust_list ? wsd::list_paths::anywhere : wsd::list_paths::inside_folder;
}

// The items of -m, in the order given.
std::vector<wsd::listed_item> command_line_items(const command_line& given) {
    std::vector<wsd::listed_item> items;
    for (const std::string& identifier : given.first_message)
        items.push_back({identifier, "-m " + identifier});
    return items;
}

// --exec and its bound, as given.
struct exec_line {
    std::string command;
    double timeout = 0;
};

// A command to run for each item saved.
void add_exec_options(CLI::App& app, exec_line& given) {
    const auto exec_option =
        app.add_option("--exec", given.command,
                       "after each item is saved, run COMMAND, split into words as a shell splits "
                       "them (quotes, backslashes) but without a shell, {} standing for the saved "
                       "path; WSD_FILE, WSD_ITEM, WSD_URI and WSD_SIZE are in its environment and "
                       "its output goes to standard error; one runs at a time. When it fails, the "
                       "item fails with status 10, its file kept")
            ->type_name("'COMMAND ARGS...'")
            ->check(CLI::Validator(
                [](const std::string& value) {
                    try {
                        wsd::command_words(value);
                    } catch (const wsd::failure& failed) {
                        throw refused(failed.what());
                    }
                    return std::string();
                },
                ""));
    app.add_option("--exec-timeout", given.timeout,
                   "end the --exec command and its process group after this many seconds "
                   "(units as for --timeout; default: no bound)")
        ->type_name("SECONDS")
        ->transform(seconds_between("--exec-timeout", 0.001, one_year))
        ->needs(exec_option);
}

// -K: options from files, one a line.
void add_config_option(CLI::App& app, std::vector<std::string>& files) {
    app.add_option("-K,--config", files,
                   "read options from FILE (- for standard input) before the command line's, one "
                   "a line: --long value, --long=value, long = value or -x value; lines starting "
                   "with # are skipped, a value may be double-quoted with backslash escapes. "
                   "Repeatable options add up; for the others the command line wins "
                   "(repeatable; no file is read unless named)")
        ->type_name("FILE")
        ->allow_extra_args(false);
}

// A config file's line as arguments of the command line.
std::vector<std::string> arguments_of(const wsd::config_option& line) {
    const bool is_short = line.name.size() == 2 && line.name[0] == '-' && line.name[1] != '-';
    const std::string name = is_short || line.name.starts_with("--") ? line.name : "--" + line.name;
    if (!line.value)
        return {name};
    if (is_short)
        return {name, *line.value};
    return {name + "=" + *line.value};
}

// The arguments of the config files `files` and then argv's: an option that takes one value and
// is on the command line (which `app` has parsed alone), or that an option there excludes, is left
// out of the files, where a later line wins over an earlier; the others add up. Each line is parsed
// alone first, so that what the parser refuses is told with its file and line; the whole parse that
// follows sets again every value these set. Throws failure (the command line); `warnings` gets what
// is worth a note.
std::vector<std::string> with_config_files(CLI::App& app, int argc, char** argv,
                                           const std::vector<std::string>& files,
                                           std::vector<std::string>& warnings) {
    std::set<const CLI::Option*> on_command_line;
    for (const CLI::Option* option : app.get_options())
        if (option->count() > 0)
            on_command_line.insert(option);
    // A whole report kind and --json or -q exclude each other, as check_progress_kind says after
    // the parse.
    const CLI::Option* progress = app.get_option("--progress");
    const CLI::Option* json = app.get_option("--json");
    const CLI::Option* quiet = app.get_option("--quiet");
    const auto whole_report_parsed = [&] { return whole_report_kind(progress->as<std::string>()); };
    const bool report_kind_given = on_command_line.contains(progress) && whole_report_parsed();
    const auto excluded_report = [&](const CLI::Option* option) {
        if (option == json || option == quiet)
            return report_kind_given;
        return option == progress && whole_report_parsed() &&
               (on_command_line.contains(json) || on_command_line.contains(quiet));
    };
    std::vector<std::pair<const CLI::Option*, std::vector<std::string>>> from_files;
    for (const std::string& file : files) {
        const std::string where = file == "-" ? "standard input" : file;
        const wsd::config_text read = wsd::read_config_file(file);
        bool headers = false;
        for (const wsd::config_option& line : wsd::config_options(read.text, where)) {
            const std::string at = where + ":" + std::to_string(line.line) + ": ";
            std::vector<std::string> arguments = arguments_of(line);
            try {
                app.parse(std::vector<std::string>(arguments.rbegin(), arguments.rend()));
            } catch (const CLI::Success&) {
            } catch (const CLI::RequiresError&) {
            } catch (const CLI::ExcludesError&) {
                // Help, version and what other options decide are for the whole parse.
            } catch (const CLI::ParseError& error) {
                const std::string unknown =
                    dynamic_cast<const CLI::ExtrasError*>(&error) ? unknown_option(app) : "";
                throw wsd::failure(wsd::failure_kind::command_line,
                                   at + (unknown.empty() ? error.what() : unknown));
            }
            const CLI::Option* option =
                app.get_option_no_throw(arguments.front().substr(0, arguments.front().find('=')));
            // "--", which the parser takes for the end of the options.
            if (option == nullptr)
                throw wsd::failure(wsd::failure_kind::command_line,
                                   at + line.name + " is no option");
            if (option == app.get_option("-K"))
                throw wsd::failure(wsd::failure_kind::command_line,
                                   at + "-K cannot be used in a config file");
            headers = headers || option == app.get_option("-H");
            // What the command line gives, or an option it gives excludes, wins over the files.
            const std::set<CLI::Option*> excluded = option->get_excludes();
            if (excluded_report(option) ||
                std::any_of(excluded.begin(), excluded.end(), [&](const CLI::Option* other) {
                    return on_command_line.contains(other);
                }))
                continue;
            if (option->get_type_size() > 0 && option->get_expected_max() <= 1) {
                if (on_command_line.contains(option))
                    continue;
                std::erase_if(from_files,
                              [&](const auto& earlier) { return earlier.first == option; });
            }
            from_files.emplace_back(option, std::move(arguments));
        }
        if (headers && read.readable_by_all)
            warnings.push_back("warning: " + where +
                               " holds header lines, which may carry secrets, and every user may "
                               "read it (chmod 600 " +
                               where + ")");
    }
    std::vector<std::string> combined;
    for (const auto& [option, arguments] : from_files)
        combined.insert(combined.end(), arguments.begin(), arguments.end());
    combined.insert(combined.end(), argv + 1, argv + argc);
    return combined;
}

// The items of the command line: each -m, then the list file's.
std::vector<wsd::listed_item> listed_items(const command_line& given, const batch_line& batch) {
    std::vector<wsd::listed_item> items = command_line_items(given);
    if (batch.input_file.empty())
        return items;
    std::ifstream file;
    if (batch.input_file != "-") {
        file.open(batch.input_file);
        if (!file)
            throw wsd::failure(wsd::failure_kind::command_line,
                               "cannot read " + batch.input_file + ": " + std::strerror(errno));
    }
    std::vector<wsd::listed_item> listed = wsd::read_item_list(
        batch.input_file == "-" ? std::cin : file,
        batch.input_file == "-" ? "standard input" : batch.input_file, list_paths_of(batch));
    items.insert(items.end(), listed.begin(), listed.end());
    return items;
}

// What -v and --trace show goes through `console`; a trace file that cannot be opened is a
// refused command line, said there. A trace's reader may hold the download up as long as the
// server may. Returns the status of that refusal, or 0.
int trace_through(wsd::console& console, const observe_options& given,
                  wsd::download_request& request) {
    try {
        request.connect.trace =
            wsd::make_trace_log(console, {.verbose = given.verbose,
                                          .trace_file = given.trace_file,
                                          .all_bytes = given.trace_all_bytes,
                                          .stall_bound = request.connect.timeout});
    } catch (const wsd::failure& failed) {
        console.error(failed.what());
        return static_cast<int>(failed.kind());
    }
    return 0;
}

// -H lines and -A values in the order given, so that the last User-Agent wins. The parser keeps
// the order of every parse (-K has each line parsed alone first): the last parse's comes last.
std::vector<wsd::header_option> header_options(const CLI::App& app, const command_line& given) {
    std::vector<wsd::header_option> options;
    std::size_t headers = given.header_lines.size();
    std::size_t agents = given.user_agents.size();
    const std::vector<CLI::Option*>& order = app.parse_order();
    for (auto option = order.rbegin(); option != order.rend() && headers + agents > 0; ++option) {
        if (*option == app.get_option("-H") && headers > 0)
            options.push_back({"-H", given.header_lines.at(--headers)});
        else if (*option == app.get_option("-A") && agents > 0)
            options.push_back({"-A", given.user_agents.at(--agents)});
    }
    std::reverse(options.begin(), options.end());
    return options;
}

// Each of `values` as `parse` makes it.
template <class Parse> auto parsed_each(const std::vector<std::string>& values, Parse parse) {
    std::vector<decltype(parse(std::string()))> parsed;
    for (const std::string& value : values)
        parsed.push_back(parse(value));
    return parsed;
}

// The files of -H @FILE, --cookie-file and --checksum-file, read into the request; a refusal is
// said on `console`. Returns its status, or 0.
int read_value_files(wsd::console& console, const command_line& given,
                     wsd::download_request& request) {
    try {
        std::map<std::string, std::string> read_before;
        wsd::read_header_files(request, console, read_before);
        if (!given.cookie_file.empty()) {
            const std::string named = "--cookie-file " + given.cookie_file;
            request.connect.cookies = wsd::parse_cookie_file(
                wsd::read_secret_file(given.cookie_file, named, console), named);
        }
        if (const std::string& sums = given.observe.checksum_file; !sums.empty())
            request.checks.checksum_file =
                std::make_shared<const wsd::listed_digests>(wsd::parse_checksum_file(
                    wsd::read_option_file(sums, "--checksum-file " + sums, "checksum file"), sums));
    } catch (const wsd::failure& failed) {
        console.error(failed.what());
        return static_cast<int>(failed.kind());
    }
    return 0;
}

wsd::download_request request_from(const CLI::App& app, const command_line& given) {
    return {
        .connect =
            {
                .uri = given.ws_uri.empty() ? "" : given.ws_uri.front(),
                .mirrors = given.ws_uri.empty()
                               ? std::vector<std::string>{}
                               : std::vector(given.ws_uri.begin() + 1, given.ws_uri.end()),
                .origin = given.origin_url,
                .headers = browser_header,
                .timeout = std::chrono::milliseconds(std::llround(given.timeout_seconds * 1000)),
                .proxy = given.proxy,
                .family = given.ipv4_only   ? wsd::address_family::ipv4
                          : given.ipv6_only ? wsd::address_family::ipv6
                                            : wsd::address_family::any,
                .tls = given.tls,
                .pinned = parsed_each(given.resolve, wsd::net::parse_resolve),
                .routes = parsed_each(given.connect_to, wsd::net::parse_connect_to),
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
        .create_dirs = given.create_dirs,
        .split = {.connections = given.connections == "auto" ? wsd::most_connections
                                                             : std::stoi(given.connections),
                  .automatic = given.connections == "auto",
                  .min_split_size = *wsd::byte_count(given.min_split_size)},
    };
}

// The passwords of the URI and the proxy URL, overwritten where the arguments show to others (ps,
// /proc/PID/cmdline) once the parser holds copies of them; as -u VALUE, --uri=VALUE or -uVALUE.
void hide_passwords(int argc, char** argv, const command_line& given) {
    std::vector<std::string> values = given.ws_uri;
    values.push_back(given.proxy);
    for (const std::string& value : values) {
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
    const std::map<std::string, wsd::report_form> forms = {
        {"none", wsd::report_form::none},
        {"plain", wsd::report_form::plain},
        {"meter", wsd::report_form::meter},
        // Its JSON lines replace the progress lines.
        {"json", wsd::report_form::plain}};
    return given.progress.empty() ? wsd::report_form::plain : forms.at(given.progress);
}

// The command line, then the job it asks for; gives the exit status.
int run(int argc, char** argv) {
    const wsd::signal_policy signals;

    const std::string name = program_name(argc > 0 ? argv[0] : nullptr);
    CLI::App app("example: " + name + " -u " + quoted(example_uri) + " -m " +
                     quoted(example_message) + " -g " + quoted(example_origin) + "\n\n" + banner,
                 name);
    // As wide as the terminal that shows it; 80 columns where it goes to a file or a pipe.
    const std::size_t columns = wsd::terminal_width(stdout);
    const auto layout = std::make_shared<help_layout>(columns > 0 ? columns : 80);
    app.formatter(layout);
    // The parser's own rejections come with the usage line, what was typed escaped as outside
    // text is.
    app.failure_message([layout](const CLI::App* parser, const CLI::Error& error) {
        const std::string unknown =
            dynamic_cast<const CLI::ExtrasError*>(&error) ? unknown_option(*parser) : "";
        return layout->make_usage(parser, parser->get_name()) +
               "wsd: error: " + wsd::printable_line(unknown.empty() ? error.what() : unknown) +
               "\nRun with --help for more information.\n";
    });
    command_line given;
    add_item_options(app, given);
    add_output_options(app, given);
    add_directory_options(app, given);
    add_connection_options(app, given);
    add_reach_options(app, given);
    add_handshake_options(app, given);
    add_retry_options(app, given);
    add_split_options(app, given);
    batch_line batch;
    add_batch_options(app, batch);
    add_spider_option(app, given);
    add_observe_options(app, given.observe);
    exec_line exec;
    add_exec_options(app, exec);
    std::vector<std::string> config_files;
    add_config_option(app, config_files);
    app.set_version_flag(
        "-V,--version", [] { return version_text(); },
        "print the version, the libraries' versions and the features built in, and exit");

    // 1. Help, asked for or due: the command line lacks what a download needs.
    if (asks_for_help(argc, argv)) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    }
    // Standard input holds one of them.
    const auto input_twice = [&] {
        const bool twice =
            batch.input_file == "-" &&
            std::find(config_files.begin(), config_files.end(), "-") != config_files.end();
        if (twice)
            wsd::console(stderr).error("-K - and -i - cannot both read standard input");
        return twice;
    };
    std::vector<std::string> warnings;
    try {
        try {
            app.parse(argc, argv);
        } catch (const CLI::RequiresError&) {
            // What an option requires may come from a config file.
            if (config_files.empty())
                throw;
        }
        if (input_twice())
            return static_cast<int>(wsd::failure_kind::command_line);
        if (!config_files.empty()) {
            std::vector<std::string> combined =
                with_config_files(app, argc, argv, config_files, warnings);
            // The lines parsed one by one left their values behind, those of lines left out too.
            given = command_line{};
            batch = batch_line{};
            exec = exec_line{};
            app.parse(std::vector<std::string>(combined.rbegin(), combined.rend()));
        }
        check_progress_kind(given);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        return status == 0 ? 0 : static_cast<int>(wsd::failure_kind::command_line);
    } catch (const wsd::failure& failed) {
        wsd::console(stderr).error(failed.what());
        return static_cast<int>(failed.kind());
    }
    if (input_twice())
        return static_cast<int>(wsd::failure_kind::command_line);
    hide_passwords(argc, argv, given);
    if (!exec.command.empty() && wsd::output_choice_of(given.output).is_standard_output()) {
        wsd::console(stderr).error("--exec cannot run on media written to standard output");
        return static_cast<int>(wsd::failure_kind::command_line);
    }
    const auto none_or_empty = [](const std::vector<std::string>& values) {
        return values.empty() ||
               std::any_of(values.begin(), values.end(),
                           [](const std::string& value) { return value.empty(); });
    };
    if (batch.input_file.empty() &&
        (none_or_empty(given.ws_uri) || none_or_empty(given.first_message) ||
         given.origin_url.empty())) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    }

    // 2. The items: the one of -m alone, whose faults its own report tells, or several, all of
    // them checked before the first connects.
    wsd::download_request request = request_from(app, given);
    add_observe_settings(request, given.observe);
    request.connect.subprotocols = given.subprotocols;
    request.connect.follow_moves = given.follow_moves;
    request.connect.max_moves = given.max_moves;
    request.spider = given.spider;
    request.progress_lines = given.progress == "json";
    // -v brings back the notes that -q keeps off.
    const bool notes = !given.quiet || given.observe.verbose;
    for (const std::string& warning : warnings)
        wsd::console(stderr, notes).note(warning);
    const wsd::report_form form = report_form_of(given);
    // What the checks have to say goes to standard error.
    wsd::console checks(stderr, notes);
    if (const int status = read_value_files(checks, given, request); status != 0)
        return status;
    // A list that arrives as it is written is read as the run goes, but with --shard, which
    // needs all of it.
    const bool streamed =
        !batch.input_file.empty() && batch.shard.empty() && wsd::list_streams(batch.input_file);
    // The session file lists each -m item again, as a line of its own.
    for (const std::string& identifier : given.first_message) {
        const std::string why = wsd::unlistable(identifier);
        if (!batch.save_session.empty() && !why.empty()) {
            wsd::console(stderr).error(wsd::bad_setting("--save-session", batch.save_session,
                                                        "the item " + quoted(identifier) +
                                                            " of -m cannot be listed: " + why)
                                           .what());
            return static_cast<int>(wsd::failure_kind::command_line);
        }
    }
    std::vector<wsd::checked_item> items;
    if (given.first_message.size() == 1 && !batch.given()) {
        items.push_back({request, command_line_items(given).front()});
        wsd::take_listed_digest(items.front().request, checks);
    } else if (!streamed) {
        try {
            items = wsd::checked_items(
                listed_items(given, batch), request,
                batch.shard.empty() ? wsd::shard{} : wsd::shard_of(batch.shard), checks);
        } catch (const wsd::failure& failed) {
            checks.error(failed.what());
            return static_cast<int>(failed.kind());
        }
        if (items.empty()) {
            checks.note("shard " + batch.shard + " holds no item of the list");
            // The archive is checked all the same; --json sums up the share of none.
            wsd::console console(request.output.is_standard_output() ? stderr : stdout, notes);
            return wsd::run_batch(items,
                                  {.archive = batch.archive,
                                   .form = form,
                                   .save_session = batch.save_session,
                                   .spider = given.spider},
                                  console);
        }
    }

    // 3. The run, reported on standard output, or on standard error while the media goes to
    // standard output; one item is a batch of one, reported alone.
    const wsd::output_choice& first_output =
        streamed ? request.output : items.front().request.output;
    std::FILE* const report_stream = first_output.is_standard_output() ? stderr : stdout;
    wsd::console console(report_stream, notes);
    if (const int status = trace_through(console, given.observe, request); status != 0)
        return status;
    for (wsd::checked_item& item : items)
        item.request.connect.trace = request.connect.trace;
    const wsd::batch_settings settings = {
        .jobs = batch.jobs,
        .fail_fast = batch.fail_fast,
        .archive = batch.archive,
        .form = form,
        .board = form == wsd::report_form::meter && ::isatty(::fileno(report_stream)) == 1,
        .save_session = batch.save_session,
        .exec = {.words = exec.command.empty() ? std::vector<std::string>()
                                               : wsd::command_words(exec.command),
                 .timeout = std::chrono::milliseconds(std::llround(exec.timeout * 1000))},
        .spider = given.spider};
    if (!streamed)
        return wsd::run_batch(std::move(items), settings, console);
    try {
        wsd::streamed_list list(batch.input_file, list_paths_of(batch), command_line_items(given),
                                request, console);
        return wsd::run_batch(list, settings, console);
    } catch (const wsd::failure& failed) {
        console.error(failed.what());
        return static_cast<int>(failed.kind());
    }
}

} // namespace

int main(int argc, char** argv) {
    // The job reports its own failures: what reaches here failed in setting up the command line,
    // out of memory most likely.
    try {
        const int status = run(argc, argv);
        // Stopped by a signal, once every thread has ended and everything is said: the process
        // ends by that signal, as a shell expects of a program it interrupted.
        wsd::end_as_stopped();
        return status;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "wsd: error: %s\n", error.what());
        return static_cast<int>(wsd::failure_kind::other);
    }
}
