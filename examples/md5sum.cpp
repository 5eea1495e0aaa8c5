// md5sum: prints or checks MD5 digests of files, a coreutils-compatible
// md5sum for the options below. Standard output, standard error and the exit
// status are what coreutils 9.1 gives, in the C locale.
//
//   md5sum [OPTION]... [FILE]...   "<digest>  <name>" per file ("-" or no
//                                   FILE: standard input)
//   md5sum -c [OPTION]... [LIST]... checks the digests that each list names
//
// Several files are hashed at once: each is read in chunks, the chunks of up
// to `slots` files go through MD5::update_many together, and files that end
// go through MD5::finalize_many. Results come out in the order given, and
// memory stays at `slots` chunks whatever the number of files. Files are
// read, not mapped: the kernel's copy costs the same on every machine,
// where a page walk per 4 KiB of mapping costs far more on some virtual
// machines than on others.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "md5.h"

namespace {

const char* const program = "md5sum";

// Files hashed at once, and the bytes read from each per round; chosen by
// measurement (see the README).
const std::size_t slots = 32;
const std::size_t chunk_size = 128 * 1024;

// ----------------------------------------------------------------------------
// Text: how names appear in digest lines, check results and messages.

// A name holding a backslash, newline or carriage return is written escaped
// in a digest line, and the line starts with a backslash.
bool needs_escape(const std::string& name)
{
    return name.find_first_of("\\\n\r") != std::string::npos;
}

std::string escape(const std::string& name)
{
    std::string out;
    for (const char c : name) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

// The inverse of escape(); false for any other escape or a lone backslash
// at the end.
bool unescape(const std::string& text, std::string& name)
{
    name.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            name += text[i];
            continue;
        }
        if (++i == text.size())
            return false;
        switch (text[i]) {
        case '\\':
            name += '\\';
            break;
        case 'n':
            name += '\n';
            break;
        case 'r':
            name += '\r';
            break;
        default:
            return false;
        }
    }
    return true;
}

bool printable(unsigned char c)
{
    return c >= 0x20 && c < 0x7f;
}

// A name in an error message, quoted as a POSIX shell would need it: as it
// is when nothing in it is special, in single quotes (double quotes when it
// holds a single quote and nothing that is special inside them), and with
// each run of unprintable bytes in $'...' escapes.
std::string quote(const std::string& name)
{
    bool special = name.empty() || name[0] == '#' || name[0] == '~';
    bool unprintable = false;
    for (const char c : name) {
        special = special || std::strchr(" !\"$&'()*:;<=>?[\\^`|", c) != nullptr;
        unprintable = unprintable || !printable(static_cast<unsigned char>(c));
    }
    if (!special && !unprintable)
        return name;
    if (!unprintable && name.find('\'') != std::string::npos &&
        name.find_first_of("\"$`\\!") == std::string::npos)
        return '"' + name + '"';

    std::string out = "'";
    bool in_dollar = false;
    for (const char c : name) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (printable(byte)) {
            if (in_dollar)
                out += "''";
            in_dollar = false;
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
            continue;
        }
        if (!in_dollar)
            out += "'$'";
        in_dollar = true;
        static const char letters[] = "abtnvfr"; // \a (7) to \r (13)
        if (byte >= 7 && byte <= 13) {
            out += '\\';
            out += letters[byte - 7];
        } else {
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", byte);
            out += octal;
        }
    }
    return out + "'";
}

void complain(const std::string& message)
{
    std::fprintf(stderr, "%s: %s\n", program, message.c_str());
}

void complain_errno(const std::string& name, int error)
{
    complain(quote(name) + ": " + std::strerror(error));
}

void print(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// ----------------------------------------------------------------------------
// Hashing many files at once.

// A file's digest in hexadecimal, or "" with the errno that stopped it.
struct Result {
    int error;
    std::string digest;
};

// Hashes the files it is given, up to `slots` at a time, and reports each
// result in the order the files were added.
class FileHasher {
public:
    typedef std::function<void(const Result&)> Report;

    // The buffers are left uninitialised: zeroing them would touch every
    // page, which costs more than hashing a thousand small files.
    FileHasher() : buffers_(new unsigned char[slots * chunk_size])
    {
        for (std::size_t i = 0; i < slots; ++i)
            free_buffers_.push_back(&buffers_[i * chunk_size]);
    }

    // Queues a file ("-": standard input); hashes earlier ones to keep the
    // queue short.
    void add(const std::string& name, Report report)
    {
        queue_.push_back(Entry{name, std::move(report)});
        report_done();
        while (queue_.size() > 4 * slots) {
            start_files();
            read_and_hash();
            report_done();
        }
    }

    // Queues something that reads no file, reported in its turn (a message
    // that must come out between the results of the files around it).
    void add_note(Report report)
    {
        queue_.push_back(Entry{std::string(), std::move(report)});
        queue_.back().state = State::done;
        report_done();
    }

    // Hashes and reports everything queued.
    void finish()
    {
        while (!queue_.empty()) {
            start_files();
            read_and_hash();
            report_done();
        }
    }

private:
    enum class State { waiting, reading, done };

    struct Entry {
        std::string name;
        Report report;
        State state = State::waiting;
        int fd = -1;
        unsigned char* buffer = nullptr;
        MD5 context;
        int error = 0;
    };

    // Opens waiting files, in order, while buffers are free. Standard input
    // is read by one entry at a time, so a second "-" waits for the first.
    void start_files()
    {
        bool reading_stdin = false;
        for (Entry& entry : queue_) {
            if (entry.state == State::reading)
                reading_stdin = reading_stdin || entry.fd == STDIN_FILENO;
            if (entry.state != State::waiting)
                continue;
            if (free_buffers_.empty())
                return;
            const bool standard_input = entry.name == "-";
            if (standard_input && reading_stdin)
                return;
            entry.fd = standard_input ? STDIN_FILENO : open(entry.name.c_str(), O_RDONLY);
            if (entry.fd < 0) {
                entry.error = errno;
                entry.state = State::done;
                continue;
            }
            reading_stdin = reading_stdin || standard_input;
            entry.buffer = free_buffers_.back();
            free_buffers_.pop_back();
            entry.state = State::reading;
        }
    }

    // One chunk from every file being read, hashed side by side; files that
    // end are finalized side by side.
    void read_and_hash()
    {
        pieces_.clear();
        ended_.clear();
        for (Entry& entry : queue_) {
            if (entry.state != State::reading)
                continue;
            ssize_t got;
            do
                got = read(entry.fd, entry.buffer, chunk_size);
            while (got < 0 && errno == EINTR);
            if (got > 0) {
                pieces_.push_back({&entry.context, entry.buffer, static_cast<MD5::size_type>(got)});
                continue;
            }
            if (got < 0)
                entry.error = errno;
            else
                ended_.push_back(&entry.context);
            close_file(entry);
        }
        MD5::update_many(pieces_.data(), static_cast<unsigned>(pieces_.size()));
        MD5::finalize_many(ended_.data(), static_cast<unsigned>(ended_.size()));
    }

    void close_file(Entry& entry)
    {
        if (entry.fd != STDIN_FILENO)
            close(entry.fd);
        entry.fd = -1;
        free_buffers_.push_back(entry.buffer);
        entry.buffer = nullptr;
        entry.state = State::done;
    }

    void report_done()
    {
        while (!queue_.empty() && queue_.front().state == State::done) {
            // Only a file read to its end has a finalized context, and only
            // a finalized context has a hexdigest.
            Entry& entry = queue_.front();
            entry.report(Result{entry.error, entry.context.hexdigest()});
            queue_.pop_front();
        }
    }

    std::unique_ptr<unsigned char[]> buffers_;
    std::vector<unsigned char*> free_buffers_;
    std::deque<Entry> queue_;
    std::vector<MD5::Piece> pieces_;
    std::vector<MD5*> ended_;
};

// ----------------------------------------------------------------------------
// Options.

struct Options {
    bool check = false;
    int binary = -1; // -1: not given; 0: --text; 1: --binary
    bool tag = false;
    bool zero = false;
    bool ignore_missing = false;
    bool quiet = false;
    bool status = false;
    bool strict = false;
    bool warn = false;
};

// ----------------------------------------------------------------------------
// Printing digests.

int print_digests(const std::vector<std::string>& names, const Options& options)
{
    int status = 0;
    FileHasher hasher;
    for (const std::string& name : names) {
        hasher.add(name, [&status, &options, name](const Result& result) {
            if (result.digest.empty()) {
                complain_errno(name, result.error);
                status = 1;
                return;
            }
            const bool escaped = !options.zero && needs_escape(name);
            const std::string shown = escaped ? escape(name) : name;
            std::string line = escaped ? "\\" : "";
            if (options.tag)
                line += "MD5 (" + shown + ") = " + result.digest;
            else
                line += result.digest + (options.binary == 1 ? " *" : "  ") + shown;
            line += options.zero ? '\0' : '\n';
            print(line);
        });
    }
    hasher.finish();
    return status;
}

// ----------------------------------------------------------------------------
// Checking lists.

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

bool hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A list line's digest text and name. Accepted, as coreutils accepts them:
//   [blanks][\]DIGEST(space or tab)(space or '*')NAME
//   [blanks][\]MD5[ ](NAME)[blanks]=[blanks]DIGEST   (BSD style, --tag)
//   [blanks][\]DIGEST NAME        ("reversed" BSD style, md5 -r), but only in
//                                 lists that do not also use the first form
// A leading backslash means the name is escaped. Which of the two forms a
// run uses is decided by its first such line and kept for every later list,
// as coreutils keeps it.
class LineParser {
public:
    bool parse(const std::string& line, std::string& digest, std::string& name)
    {
        std::size_t i = 0;
        while (i < line.size() && blank(line[i]))
            ++i;
        const bool escaped = i < line.size() && line[i] == '\\';
        if (escaped)
            ++i;
        if (line.compare(i, 3, "MD5") == 0)
            return parse_tagged(line, i + 3, escaped, digest, name);

        if (line.size() - i < 34 + (i < line.size() && line[i] == '\\'))
            return false;
        digest = line.substr(i, 32);
        i += 32;
        if (!blank(line[i]))
            return false;
        ++i;
        if (line.size() - i == 1 || (line[i] != ' ' && line[i] != '*')) {
            // "reversed" BSD style: the name follows a single blank.
            if (reversed_ == 0)
                return false;
            reversed_ = 1;
        } else if (reversed_ != 1) {
            reversed_ = 0;
            ++i;
        }
        const std::string rest = line.substr(i);
        if (escaped)
            return unescape(rest, name);
        name = rest;
        return true;
    }

private:
    static bool parse_tagged(const std::string& line, std::size_t i, bool escaped, std::string& digest,
                             std::string& name)
    {
        if (i < line.size() && line[i] == ' ')
            ++i;
        if (i >= line.size() || line[i] != '(')
            return false;
        ++i;
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos || close < i)
            return false;
        const std::string shown = line.substr(i, close - i);
        if (escaped) {
            if (!unescape(shown, name))
                return false;
        } else {
            name = shown;
        }
        std::size_t j = close + 1;
        while (j < line.size() && blank(line[j]))
            ++j;
        if (j >= line.size() || line[j] != '=')
            return false;
        ++j;
        while (j < line.size() && blank(line[j]))
            ++j;
        digest = line.substr(j);
        return true;
    }

    int reversed_ = -1; // -1: not known yet; 0: usual form; 1: reversed form
};

bool digest_text_valid(const std::string& digest)
{
    if (digest.size() != 32)
        return false;
    for (const char c : digest)
        if (!hex_digit(c))
            return false;
    return true;
}

// Whether listed hex digits (either case) spell the lowercase `actual`.
bool same_digest(const std::string& text, const std::string& actual)
{
    for (std::size_t i = 0; i < 32; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != actual[i])
            return false;
    }
    return true;
}

struct Tally {
    unsigned long long misformatted = 0, unreadable = 0, mismatched = 0;
    bool formatted = false, matched = false;
};

void print_result(const std::string& name, const char* verdict)
{
    // Only a name with a newline is escaped in a result line.
    const bool escaped = name.find('\n') != std::string::npos;
    print((escaped ? "\\" + escape(name) : name) + ": " + verdict + "\n");
}

void warn(unsigned long long n, const char* one, const char* many)
{
    if (n != 0)
        complain("WARNING: " + std::to_string(n) + ' ' + (n == 1 ? one : many));
}

// Checks one list. Returns whether every listed file matched.
bool check_list(const std::string& list_name, const Options& options, LineParser& parser, FileHasher& hasher)
{
    const bool from_stdin = list_name == "-";
    const std::string shown_list = from_stdin ? "standard input" : list_name;
    FILE* list = from_stdin ? stdin : std::fopen(list_name.c_str(), "r");
    if (list == nullptr) {
        complain_errno(list_name, errno);
        return false;
    }

    Tally tally;
    std::string line;
    unsigned long long line_number = 0;
    bool at_end = false;
    while (!at_end) {
        line.clear();
        int c;
        while ((c = std::getc(list)) != EOF && c != '\n')
            line += static_cast<char>(c);
        at_end = c == EOF;
        if (at_end && line.empty())
            break;
        ++line_number;
        if (line[0] == '#')
            continue;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;

        std::string digest, name;
        const bool parsed = parser.parse(line, digest, name);
        // The name and the digest end at a NUL byte, as C strings do in
        // coreutils.
        name.resize(std::min(name.size(), name.find('\0')));
        digest.resize(std::min(digest.size(), digest.find('\0')));
        if (!parsed || (from_stdin && name == "-") || !digest_text_valid(digest)) {
            ++tally.misformatted;
            if (options.warn) {
                const std::string message = quote(shown_list) + ": " + std::to_string(line_number) +
                                            ": improperly formatted MD5 checksum line";
                hasher.add_note([message](const Result&) { complain(message); });
            }
            continue;
        }
        tally.formatted = true;
        hasher.add(name, [&tally, &options, name, digest](const Result& result) {
            if (result.digest.empty()) {
                if (options.ignore_missing && result.error == ENOENT)
                    return;
                complain_errno(name, result.error);
                ++tally.unreadable;
                if (!options.status)
                    print_result(name, "FAILED open or read");
                return;
            }
            const bool match = same_digest(digest, result.digest);
            if (match)
                tally.matched = true;
            else
                ++tally.mismatched;
            if (!options.status && (!match || !options.quiet))
                print_result(name, match ? "OK" : "FAILED");
        });
    }
    hasher.finish();

    const bool read_error = std::ferror(list) != 0;
    if (from_stdin)
        std::clearerr(list);
    else
        std::fclose(list);
    if (read_error) {
        complain(quote(shown_list) + ": read error");
        return false;
    }
    if (!tally.formatted) {
        complain(quote(shown_list) + ": no properly formatted checksum lines found");
        return false;
    }
    if (!options.status) {
        warn(tally.misformatted, "line is improperly formatted", "lines are improperly formatted");
        warn(tally.unreadable, "listed file could not be read", "listed files could not be read");
        warn(tally.mismatched, "computed checksum did NOT match", "computed checksums did NOT match");
        if (options.ignore_missing && !tally.matched)
            complain(quote(shown_list) + ": no file was verified");
    }
    return tally.matched && tally.mismatched == 0 && tally.unreadable == 0 &&
           (!options.strict || tally.misformatted == 0);
}

} // namespace

int main(int argc, char** argv)
{
    enum { ignore_missing_option = 256, quiet_option, status_option, strict_option, tag_option, help_option, version_option };
    static const option long_options[] = {
        {"binary", no_argument, nullptr, 'b'},
        {"check", no_argument, nullptr, 'c'},
        {"ignore-missing", no_argument, nullptr, ignore_missing_option},
        {"quiet", no_argument, nullptr, quiet_option},
        {"status", no_argument, nullptr, status_option},
        {"text", no_argument, nullptr, 't'},
        {"warn", no_argument, nullptr, 'w'},
        {"strict", no_argument, nullptr, strict_option},
        {"tag", no_argument, nullptr, tag_option},
        {"zero", no_argument, nullptr, 'z'},
        {"help", no_argument, nullptr, help_option},
        {"version", no_argument, nullptr, version_option},
        {nullptr, 0, nullptr, 0},
    };
    const char* const try_help = "Try 'md5sum --help' for more information.\n";
    // getopt_long names the program after argv[0] in its messages.
    argv[0] = const_cast<char*>(program);

    Options options;
    int option;
    while ((option = getopt_long(argc, argv, "bctwz", long_options, nullptr)) != -1) {
        switch (option) {
        case 'b':
            options.binary = 1;
            break;
        case 'c':
            options.check = true;
            break;
        case 't':
            options.binary = 0;
            break;
        case 'z':
            options.zero = true;
            break;
        case ignore_missing_option:
            options.ignore_missing = true;
            break;
        // --quiet, --status and --warn each cancel the others.
        case quiet_option:
            options.quiet = true;
            options.status = options.warn = false;
            break;
        case status_option:
            options.status = true;
            options.quiet = options.warn = false;
            break;
        case 'w':
            options.warn = true;
            options.quiet = options.status = false;
            break;
        case strict_option:
            options.strict = true;
            break;
        case tag_option:
            options.tag = true;
            break;
        case help_option:
            std::printf("Usage: md5sum [OPTION]... [FILE]...\n"
                        "Print or check MD5 (128-bit) checksums.\n\n"
                        "With no FILE, or when FILE is -, read standard input.\n\n"
                        "  -b, --binary          read in binary mode (the same bytes as text mode)\n"
                        "  -c, --check           read checksums from the FILEs and check them\n"
                        "      --tag             create a BSD-style checksum\n"
                        "  -t, --text            read in text mode (default)\n"
                        "  -z, --zero            end each output line with NUL, not newline,\n"
                        "                          and do not escape file names\n\n"
                        "The following five options are useful only when verifying checksums:\n"
                        "      --ignore-missing  don't fail or report status for missing files\n"
                        "      --quiet           don't print OK for each successfully verified file\n"
                        "      --status          don't output anything, status code shows success\n"
                        "      --strict          exit non-zero for improperly formatted checksum lines\n"
                        "  -w, --warn            warn about improperly formatted checksum lines\n\n"
                        "      --help            display this help and exit\n"
                        "      --version         output version information and exit\n\n"
                        "Files are hashed several at a time, side by side in SIMD lanes.\n");
            return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
        case version_option:
            std::printf("md5sum (md5 library example) 1.0.0\n");
            return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
        default:
            std::fputs(try_help, stderr);
            return 1;
        }
    }

    // Combinations that make no sense, in the order coreutils reports them.
    const char* misuse = nullptr;
    if (options.tag && options.binary == 0)
        misuse = "--tag does not support --text mode";
    else if (options.zero && options.check)
        misuse = "the --zero option is not supported when verifying checksums";
    else if (options.tag && options.check)
        misuse = "the --tag option is meaningless when verifying checksums";
    else if (options.binary >= 0 && options.check)
        misuse = "the --binary and --text options are meaningless when verifying checksums";
    else if (options.ignore_missing && !options.check)
        misuse = "the --ignore-missing option is meaningful only when verifying checksums";
    else if (options.status && !options.check)
        misuse = "the --status option is meaningful only when verifying checksums";
    else if (options.warn && !options.check)
        misuse = "the --warn option is meaningful only when verifying checksums";
    else if (options.quiet && !options.check)
        misuse = "the --quiet option is meaningful only when verifying checksums";
    else if (options.strict && !options.check)
        misuse = "the --strict option is meaningful only when verifying checksums";
    if (misuse != nullptr) {
        complain(misuse);
        std::fputs(try_help, stderr);
        return 1;
    }

    std::vector<std::string> names(argv + optind, argv + argc);
    if (names.empty())
        names.push_back("-");

    static char output_buffer[64 * 1024];
    std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    int status = 0;
    if (options.check) {
        FileHasher hasher;
        LineParser parser;
        for (const std::string& list : names)
            if (!check_list(list, options, parser, hasher))
                status = 1;
    } else {
        status = print_digests(names, options);
    }
    // A failed write anywhere shows in the stream's error flag at the end.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        complain("write error");
        return 1;
    }
    return status;
}
