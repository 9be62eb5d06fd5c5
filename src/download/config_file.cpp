/*
 * Reads a config file whole and splits its text into options, each with its line number for later
 * messages. Reading and parsing are separate: read_config_file decides what kind of file it has
 * before it reads, and config_options works on text alone. Problems in either are thrown as
 * command-line failures naming the file or the line. Names are passed on as written, without a
 * check that such an option exists.
 */
#include "download/config_file.hpp"

#include "download/failure.hpp"
#include "download/targets/save.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wsd {

namespace {

// A config file is a few lines; what is longer is no config file (standard input from a device).
constexpr std::size_t longest_config = 1 << 20;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The result is a view into the same text, so it lasts no longer than that does.
std::string_view without_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// The value of a line past its name: as it is, or between double quotes with escapes.
std::string value_of(std::string_view text, const std::string& where) {
    // Without an opening quote, backslashes and later quotes are ordinary characters.
    if (!text.starts_with('"'))
        return std::string(text);
    std::string value;
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] == '"') {
            // Blanks may follow the closing quote, but nothing else, not even a # comment.
            if (!without_blanks(text.substr(i + 1)).empty())
                throw failure(failure_kind::command_line,
                              where + ": text after the value's closing quote");
            return value;
        }
        // A backslash that ends the text escapes nothing; it is taken as it is, and the value then
        // fails as unclosed.
        if (text[i] == '\\' && i + 1 < text.size()) {
            // Stepping past the escaped character keeps \" from ending the value: "a\"b" gives
            // a"b.
            const char escaped = text[++i];
            value += escaped == 'n'   ? '\n'
                     : escaped == 't' ? '\t'
                     : escaped == 'r' ? '\r'
                                      : escaped;
        } else {
            value += text[i];
        }
    }
    throw failure(failure_kind::command_line, where + ": the value's double quote is not closed");
}

} // namespace

std::vector<config_option> config_options(std::string_view text, const std::string& where) {
    std::vector<config_option> options;
    std::size_t number = 0;
    while (!text.empty()) {
        // A last line without a line feed runs to the end of the text.
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        // Steps over the line feed too, but not past the end, which remove_prefix does not allow.
        text.remove_prefix(std::min(end + 1, text.size()));
        // Counted before blank lines and comments are skipped, so the number is the line's place
        // in the file.
        ++number;
        // Dropped before the blanks: a CR is not one, and would shield those in front of it.
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        line = without_blanks(line);
        if (line.empty() || line.starts_with('#'))
            continue;
        // -x takes what follows it, as -x4 on the command line; a long name ends at a blank or =.
        const bool is_short = line.size() >= 2 && line[0] == '-' && line[1] != '-';
        // "-x4" splits into "-x" and "4", and "timeout = 5" into "timeout" and "= 5".
        const std::size_t name_end =
            is_short ? 2 : std::min(line.find_first_of(" \t="), line.size());
        config_option option{std::string(line.substr(0, name_end)), std::nullopt, number};
        std::string_view rest = without_blanks(line.substr(name_end));
        // Only a long name takes "=" as a separator; "-x=4" has the value "=4".
        const bool equals = !is_short && rest.starts_with('=');
        if (equals)
            rest = without_blanks(rest.substr(1));
        // A bare "=" still gives a value, the empty one; a name alone leaves it unset.
        if (equals || !rest.empty())
            option.value = value_of(rest, where + ":" + std::to_string(number));
        options.push_back(std::move(option));
    }
    return options;
}

config_text read_config_file(const std::string& path) {
    const auto refused = [&](const std::string& why) {
        return failure(failure_kind::command_line, "-K " + path + ": " + why);
    };
    // Holds only a descriptor opened here; standard input is used through `from` and never handed
    // to it.
    owned_fd opened;
    int from = STDIN_FILENO;
    if (path != "-") {
        // Without waiting for a FIFO's writer: what it is decides first.
        opened.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (opened.get() < 0)
            throw refused(std::string("cannot open it: ") + std::strerror(errno));
        from = opened.get();
    }
    struct stat status {};
    struct stat input {};
    if (::fstat(from, &status) != 0)
        throw refused(std::string("cannot read it: ") + std::strerror(errno));
    // The same device and inode mean the same file, under whatever name. For "-" this compares
    // standard input with itself, so a pipe there passes the next test.
    const bool is_input = ::fstat(STDIN_FILENO, &input) == 0 && input.st_dev == status.st_dev &&
                          input.st_ino == status.st_ino;
    if (!S_ISREG(status.st_mode) && !is_input)
        throw refused("no regular file: a config file is read whole before the run (- reads "
                      "standard input)");
    // The standard input under another name is read as "-" is: waiting for what comes.
    if (from != STDIN_FILENO && is_input)
        ::fcntl(from, F_SETFL, ::fcntl(from, F_GETFL) & ~O_NONBLOCK);
    // The mode of a pipe or terminal says nothing about a stored file, so only a regular file can
    // set this.
    config_text read{.text = {},
                     .readable_by_all = S_ISREG(status.st_mode) && (status.st_mode & S_IROTH) != 0};
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        // A signal interrupted the read before any data came; it is tried again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw refused(std::string("cannot read it: ") + std::strerror(errno));
        if (got == 0)
            return read;
        read.text.append(buffer, static_cast<std::size_t>(got));
        // Tested after each piece, so endless input stops at most one buffer past the limit;
        // exactly 1 MiB still passes.
        if (read.text.size() > longest_config)
            throw refused("longer than 1 MiB, which no config file is");
    }
}

} // namespace wsd
