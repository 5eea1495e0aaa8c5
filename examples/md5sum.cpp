// md5sum: prints or checks MD5 digests of files, in the format of the
// coreutils tool, so that either tool can check the other's lists.
//
//   md5sum [FILE]...          one line "<digest>  <name>" per file ("-" or
//                             no FILE reads standard input)
//   md5sum -c|--check [LIST]... checks the digests in each list
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "md5.h"

namespace {

const char* const program = "md5sum";

void complain(const std::string& name, int error)
{
    std::cerr << program << ": " << name << ": " << std::strerror(error) << '\n';
}

// Files from this size up are mapped rather than read: the copy that read()
// makes out of the page cache costs about a fifth as much as the hashing, a
// mapping a few system calls.
constexpr off_t smallest_mapped = 1 << 20;

#if defined(__ANDROID__) && __ANDROID_API__ < 21
// Android before 5.0 (API level 21) has no mmap with 64-bit file offsets:
// nothing is mapped there, and every file is read.
off_t feed_mapped(int, off_t, MD5&)
{
    return 0;
}
#else
// Windows keep the address space used small on 32-bit processes.
constexpr off_t window_size = 64 << 20;

// Set while a mapped window is being hashed. A file that shrinks under the
// mapping, or a disk that fails, raises SIGBUS on the access instead of a read
// error; the handler jumps back to report it as read() would, with EIO.
sigjmp_buf* volatile bus_error_exit = nullptr;

extern "C" void on_bus_error(int signal)
{
    if (bus_error_exit != nullptr)
        siglongjmp(*bus_error_exit, 1);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Hashes the first `size` bytes of a file through mapped windows. Returns the
// number hashed, which falls short when the file cannot be mapped (the caller
// reads the rest), or -1 with errno set to EIO after SIGBUS.
off_t feed_mapped(int fd, off_t size, MD5& context)
{
    static const bool handler_installed = [] {
        struct sigaction action = {};
        action.sa_handler = on_bus_error;
        sigemptyset(&action.sa_mask);
        return sigaction(SIGBUS, &action, nullptr) == 0;
    }();
    if (!handler_installed)
        return 0;

    sigjmp_buf bus_error_return;
    void* volatile window = MAP_FAILED;
    volatile std::size_t window_length = 0;
    if (sigsetjmp(bus_error_return, 1) != 0) {
        bus_error_exit = nullptr;
        munmap(window, window_length);
        errno = EIO;
        return -1;
    }
    off_t done = 0;
    while (done < size) {
        const std::size_t length = static_cast<std::size_t>(std::min(window_size, size - done));
        void* const mapped = mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, done);
        if (mapped == MAP_FAILED)
            break;
        window = mapped;
        window_length = length;
        bus_error_exit = &bus_error_return;
        context.update(static_cast<const unsigned char*>(mapped), static_cast<MD5::size_type>(length));
        bus_error_exit = nullptr;
        munmap(mapped, length);
        done += static_cast<off_t>(length);
    }
    return done;
}
#endif

// Hashes from the current offset to the end of input. Returns false, with
// errno set, on a read error.
bool feed_read(int fd, MD5& context)
{
    static std::vector<unsigned char> chunk(64 * 1024);
    ssize_t got;
    while ((got = read(fd, chunk.data(), chunk.size())) != 0) {
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        context.update(chunk.data(), static_cast<MD5::size_type>(got));
    }
    return true;
}

// Digests a file (standard input for "-"). Returns false, with errno set,
// when it cannot be opened or read.
bool digest_file(const std::string& name, std::string& digest)
{
    const bool standard_input = name == "-";
    const int fd = standard_input ? STDIN_FILENO : open(name.c_str(), O_RDONLY);
    if (fd < 0)
        return false;

    MD5 context;
    bool read_through = true;
    struct stat status;
    // Standard input is read from wherever its offset stands, so never mapped.
    if (!standard_input && fstat(fd, &status) == 0 && S_ISREG(status.st_mode)
        && status.st_size >= smallest_mapped) {
        const off_t mapped = feed_mapped(fd, status.st_size, context);
        // Bytes past the mapped ones (the file grew, or a window could not be
        // mapped) are read, as they would have been without the mapping.
        read_through = mapped >= 0 && lseek(fd, mapped, SEEK_SET) == mapped;
    }
    read_through = read_through && feed_read(fd, context);

    const int error = errno;
    if (!standard_input)
        close(fd);
    errno = error;
    if (!read_through)
        return false;
    digest = context.finalize().hexdigest();
    return true;
}

// A name holding a backslash or a newline is written escaped, and its line
// starts with a backslash, as coreutils does.
std::string escape(const std::string& name, bool& escaped)
{
    std::string out;
    escaped = false;
    for (char c : name) {
        if (c == '\\' || c == '\n') {
            escaped = true;
            out += c == '\\' ? "\\\\" : "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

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
        if (text[i] == '\\')
            name += '\\';
        else if (text[i] == 'n')
            name += '\n';
        else
            return false;
    }
    return true;
}

int print_digests(const std::vector<std::string>& names)
{
    int status = 0;
    for (const std::string& name : names) {
        std::string digest;
        if (!digest_file(name, digest)) {
            complain(name, errno);
            status = 1;
            continue;
        }
        bool escaped;
        const std::string shown = escape(name, escaped);
        std::cout << (escaped ? "\\" : "") << digest << "  " << shown << '\n';
    }
    return status;
}

// One line of a list: an optional backslash (escaped name), 32 hex digits,
// a space, a space or '*' (binary mode mark), and the name.
bool parse_line(std::string line, unsigned char expected[16], std::string& name)
{
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    bool escaped = false;
    if (!line.empty() && line[0] == '\\') {
        escaped = true;
        line.erase(0, 1);
    }
    if (line.size() < 35 || line[32] != ' ' || (line[33] != ' ' && line[33] != '*'))
        return false;
    if (hex2bin(expected, 16, line.c_str()) != 0)
        return false;
    const std::string rest = line.substr(34);
    if (escaped)
        return unescape(rest, name);
    name = rest;
    return true;
}

struct CheckCounts {
    unsigned long bad_lines = 0, mismatches = 0, unreadable = 0;
};

void warn(unsigned long n, const char* one, const char* many)
{
    if (n != 0)
        std::cerr << program << ": WARNING: " << n << ' ' << (n == 1 ? one : many) << '\n';
}

int check_list(const std::string& list_name)
{
    FILE* list = list_name == "-" ? stdin : std::fopen(list_name.c_str(), "r");
    if (list == nullptr) {
        complain(list_name, errno);
        return 1;
    }
    CheckCounts counts;
    unsigned long good_lines = 0;
    std::string line;
    for (int c = 0; c != EOF;) {
        line.clear();
        while ((c = std::fgetc(list)) != EOF && c != '\n')
            line += static_cast<char>(c);
        if (c == EOF && line.empty())
            break;
        unsigned char expected[16];
        std::string name;
        if (!parse_line(line, expected, name)) {
            ++counts.bad_lines;
            continue;
        }
        ++good_lines;
        std::string digest;
        unsigned char actual[16];
        if (!digest_file(name, digest)) {
            complain(name, errno);
            std::cout << name << ": FAILED open or read\n";
            ++counts.unreadable;
        } else if (hex2bin(actual, 16, digest.c_str()) != 0 || std::memcmp(actual, expected, 16) != 0) {
            std::cout << name << ": FAILED\n";
            ++counts.mismatches;
        } else {
            std::cout << name << ": OK\n";
        }
    }
    if (list != stdin)
        std::fclose(list);

    if (good_lines == 0) {
        std::cerr << program << ": " << (list_name == "-" ? "standard input" : list_name)
                  << ": no properly formatted MD5 checksum lines found\n";
        return 1;
    }
    std::cout.flush();
    warn(counts.bad_lines, "line is improperly formatted", "lines are improperly formatted");
    warn(counts.unreadable, "listed file could not be read", "listed files could not be read");
    warn(counts.mismatches, "computed checksum did NOT match", "computed checksums did NOT match");
    return counts.mismatches + counts.unreadable != 0 ? 1 : 0;
}

void usage()
{
    std::cerr << "usage: " << program << " [FILE]...\n"
              << "       " << program << " -c|--check [LIST]...\n"
              << "Prints or checks MD5 digests; with no FILE, or when FILE is -, reads standard input.\n";
}

} // namespace

int main(int argc, char** argv)
{
    bool check = false;
    bool options_done = false;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!options_done && arg == "--") {
            options_done = true;
        } else if (!options_done && (arg == "-c" || arg == "--check")) {
            check = true;
        } else if (!options_done && (arg == "-h" || arg == "--help")) {
            usage();
            return 0;
        } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
            std::cerr << program << ": unknown option " << arg << '\n';
            usage();
            return 2;
        } else {
            names.push_back(arg);
        }
    }
    if (names.empty())
        names.push_back("-");

    if (!check)
        return print_digests(names);
    int status = 0;
    for (const std::string& list : names)
        status |= check_list(list);
    return status;
}
