#include "check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "md5.h"

#include "names.h"
#include "output.h"

namespace md5sum {

namespace {

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

// 32 hexadecimal digits (either case) as 16 bytes; false for anything else.
bool digest_bytes(const std::string& text, unsigned char bytes[16])
{
    return text.size() == 32 && hex2bin(bytes, 16, text.c_str()) == 0;
}

bool hex_digits(const std::string& text)
{
    unsigned char bytes[16];
    return digest_bytes(text, bytes);
}

// A list's lines, read straight from its descriptor so that the checker
// knows when the next line may have to wait for a writer.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd), buffer_(new char[capacity]) {}

    // Whether a whole line (or the end) can be had without reading.
    bool line_ready() const
    {
        return at_end_ || std::memchr(buffer_.get() + start_, '\n', end_ - start_) != nullptr;
    }

    // The next line without its newline; false at the end or on a read
    // error (then error() is set).
    bool next(std::string& line)
    {
        line.clear();
        for (;;) {
            char* const begin = buffer_.get() + start_;
            char* const newline = static_cast<char*>(std::memchr(begin, '\n', end_ - start_));
            if (newline != nullptr) {
                line.append(begin, newline);
                start_ += static_cast<std::size_t>(newline - begin) + 1;
                return true;
            }
            line.append(begin, end_ - start_);
            start_ = end_ = 0;
            if (at_end_)
                return !line.empty();
            const ssize_t got = read_uninterrupted(fd_, buffer_.get(), capacity);
            if (got < 0)
                error_ = errno;
            if (got <= 0)
                at_end_ = true;
            else
                end_ = static_cast<std::size_t>(got);
        }
    }

    int error() const { return error_; }

private:
    static const std::size_t capacity = 64 * 1024;
    int fd_;
    std::unique_ptr<char[]> buffer_;
    std::size_t start_ = 0, end_ = 0;
    bool at_end_ = false;
    int error_ = 0;
};

void print_result(Output& output, const std::string& name, const char* verdict)
{
    // Only a name with a newline is escaped in a result line.
    if (name.find('\n') != std::string::npos) {
        output.write_out('\\');
        output.write_out(escape(name));
    } else {
        output.write_out(name);
    }
    output.write_out(": ");
    output.write_out(verdict);
    output.write_out('\n');
}

void warn(Output& output, unsigned long long n, const char* one, const char* many)
{
    if (n != 0)
        output.complain("WARNING: " + std::to_string(n) + ' ' + (n == 1 ? one : many));
}

// A tagged line after "MD5": [ ](NAME)[blanks]=[blanks]DIGEST.
bool parse_tagged(const std::string& line, std::size_t i, bool escaped, std::string& digest, std::string& name)
{
    if (i < line.size() && line[i] == ' ')
        ++i;
    if (i >= line.size() || line[i] != '(')
        return false;
    ++i;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos || close < i)
        return false;
    if (escaped) {
        if (!unescape(line.substr(i, close - i), name))
            return false;
    } else {
        name.assign(line, i, close - i);
    }
    std::size_t j = close + 1;
    while (j < line.size() && blank(line[j]))
        ++j;
    if (j >= line.size() || line[j] != '=')
        return false;
    ++j;
    while (j < line.size() && blank(line[j]))
        ++j;
    digest.assign(line, j, std::string::npos);
    return true;
}

// The list being checked, opened: -1 (said why) where it cannot be.
int open_list(Output& output, const std::string& list_name, bool from_stdin)
{
    if (from_stdin)
        output.note_standard_input_read();
    const int fd = from_stdin ? STDIN_FILENO : output.open_as_caller(list_name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        output.complain_errno(quote(list_name), errno);
    return fd;
}

} // namespace

// One list as it is checked: its name in messages and what its lines gave.
struct Checker::List {
    bool from_stdin;
    std::string shown;
    unsigned long long line_number = 0;
    unsigned long long misformatted = 0, unreadable = 0, mismatched = 0;
    bool formatted = false, matched = false;
    // The line being checked, its parts and its digest: kept from line to
    // line so that a line costs no allocation.
    std::string line, digest, name;
    unsigned char expected[16];
};

// A list line's digest text and name. Accepted, as coreutils accepts them:
//   [blanks][\]DIGEST(space or tab)(space or '*')NAME
//   [blanks][\]MD5[ ](NAME)[blanks]=[blanks]DIGEST   (BSD style, --tag)
//   [blanks][\]DIGEST NAME        ("reversed" BSD style, md5 -r), but only in
//                                 lists that do not also use the first form
// A leading backslash means the name is escaped. The first line with a valid
// digest decides between the first and the last form.
bool Checker::parse(const std::string& line, std::string& digest, std::string& name)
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
    digest.assign(line, i, 32);
    i += 32;
    if (!blank(line[i]) || !hex_digits(digest))
        return false;
    ++i;
    if (line.size() - i == 1 || (line[i] != ' ' && line[i] != '*')) {
        if (reversed_ == 0)
            return false;
        reversed_ = 1;
    } else if (reversed_ != 1) {
        reversed_ = 0;
        ++i;
    }
    if (escaped)
        return unescape(line.substr(i), name);
    name.assign(line, i, std::string::npos);
    return true;
}

bool Checker::check(const std::string& list_name)
{
    List list;
    list.from_stdin = list_name == "-";
    list.shown = list.from_stdin ? "standard input" : list_name;
    const int fd = open_list(output_, list_name, list.from_stdin);
    if (fd < 0)
        return false;
    const int read_error = check_lines(fd, list);
    if (!list.from_stdin)
        close(fd);
    return verdict(list, read_error);
}

// Checks every line of the list on `fd`, the files reported before the
// return; the list's read error, or 0.
int Checker::check_lines(int fd, List& list)
{
    // Lines that have arrived are checked side by side; before waiting for
    // more from a pipe or terminal, everything so far is reported.
    struct stat status;
    const bool may_wait = fstat(fd, &status) != 0 || !S_ISREG(status.st_mode);
    LineReader reader(fd);
    // Two pointers, which a std::function holds without allocating: each
    // entry gets a copy.
    const FileHasher::Report report = [this, &list](const Result& result) {
        const CheckOptions& options = options_;
        Output& output = output_;
        if (result.digest == nullptr) {
            if (options.ignore_missing && result.error == ENOENT)
                return;
            output.complain_errno(quote(result.name), result.error);
            ++list.unreadable;
            if (!options.status)
                print_result(output, result.name, "FAILED open or read");
            return;
        }
        const bool match = std::memcmp(result.data, result.digest, 16) == 0;
        if (match)
            list.matched = true;
        else
            ++list.mismatched;
        if (!options.status && (!match || !options.quiet))
            print_result(output, result.name, match ? "OK" : "FAILED");
    };
    for (;;) {
        if (may_wait && !reader.line_ready())
            hasher_.finish();
        if (!reader.next(list.line))
            break;
        ++list.line_number;
        check_line(list, report);
    }
    hasher_.finish();
    return reader.error();
}

// Hands the file that one line lists to the hasher, or counts the line as
// misformatted.
void Checker::check_line(List& list, const FileHasher::Report& report)
{
    std::string& line = list.line;
    std::string& digest = list.digest;
    std::string& name = list.name;
    if (!line.empty() && line[0] == '#')
        return;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.empty())
        return;

    const bool parsed = parse(line, digest, name);
    // The name and the digest end at a NUL byte, as C strings do in
    // coreutils.
    name.resize(std::min(name.size(), name.find('\0')));
    digest.resize(std::min(digest.size(), digest.find('\0')));
    if (!parsed || (list.from_stdin && name == "-") || !digest_bytes(digest, list.expected)) {
        ++list.misformatted;
        if (options_.warn) {
            const std::string message = quote(list.shown) + ": " + std::to_string(list.line_number) +
                                        ": improperly formatted MD5 checksum line";
            Output& output = output_;
            hasher_.add_note([&output, message] { output.complain(message); });
        }
        return;
    }
    list.formatted = true;
    hasher_.add(name, report, list.expected);
}

// Says what was wrong with the list as a whole, and whether it passed.
bool Checker::verdict(const List& list, int read_error) const
{
    const CheckOptions& options = options_;
    if (read_error != 0) {
        output_.complain(quote(list.shown) + ": read error");
        return false;
    }
    if (!list.formatted) {
        output_.complain(quote(list.shown) + ": no properly formatted checksum lines found");
        return false;
    }
    if (!options.status) {
        warn(output_, list.misformatted, "line is improperly formatted", "lines are improperly formatted");
        warn(output_, list.unreadable, "listed file could not be read", "listed files could not be read");
        warn(output_, list.mismatched, "computed checksum did NOT match", "computed checksums did NOT match");
        if (options.ignore_missing && !list.matched)
            output_.complain(quote(list.shown) + ": no file was verified");
    }
    return list.matched && list.mismatched == 0 && list.unreadable == 0 &&
           (!options.strict || list.misformatted == 0);
}

} // namespace md5sum
