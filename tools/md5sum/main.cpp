// md5sum: prints or checks MD5 digests of files, a coreutils-compatible
// md5sum for the options below. Standard output, standard error and the exit
// status are what coreutils 9.1 gives, in the C locale and in UTF-8 ones, but
// for the words of --help and --version, which are the tool's own.
//
//   md5sum [OPTION]... [FILE]...   "<digest>  <name>" per file ("-" or no
//                                   FILE: standard input)
//   md5sum -c [OPTION]... [LIST]... checks the digests that each list names
//
// Regular files are hashed several at a time, side by side in SIMD lanes, on
// one thread per CPU unless --threads or MD5SUM_THREADS says otherwise
// (file_hasher.h); everything else is read alone, in its turn.
#include <getopt.h>
#include <sched.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <md5.h>

#include "check.h"
#include "file_hasher.h"
#include "names.h"
#include "output.h"

namespace {

using namespace md5sum;

struct Options {
    bool check = false;
    int binary = -1; // -1: not given; 0: --text; 1: --binary or --tag
    bool tag = false;
    bool zero = false;
    // 0: not chosen; then MD5SUM_THREADS, or one per CPU the process may use.
    unsigned threads = 0;
    CheckOptions checking;
};

// Threads beyond a few per core gain nothing and each holds 4 MiB of chunks.
const unsigned most_threads = 256;

// A thread count as --threads or MD5SUM_THREADS gives it: a whole number
// from 1 to most_threads, or 0 for anything else.
unsigned thread_count(const char* text)
{
    if (*text < '0' || *text > '9')
        return 0;
    char* end;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    return *end != '\0' || errno != 0 || value > most_threads ? 0 : static_cast<unsigned>(value);
}

// A value as a message shows it: always in quotes, as coreutils shows a
// bad option value.
std::string quoted_value(const char* text)
{
    const std::string shown = quote(text);
    return shown[0] == '\'' || shown[0] == '"' || shown[0] == '$' ? shown : '\'' + shown + '\'';
}

// The one output reached other than by reference: operator new's handler
// takes no argument. It is main()'s, which outlives every allocation.
Output* output_when_memory_runs_out = nullptr;

// Where memory runs out even for one thread with one file at a time: as
// coreutils, the lines before, then the message and status 1.
void exit_out_of_memory()
{
    output_when_memory_runs_out->complain_memory_exhausted();
    std::exit(output_when_memory_runs_out->finish(1));
}

unsigned cpus_allowed()
{
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0)
        return 1;
    const int count = CPU_COUNT(&cpus);
    return count < 1 ? 1 : static_cast<unsigned>(count);
}

int print_digests(const std::vector<std::string>& names, const Options& options, Output& output)
{
    // One pointer for the report to hold: a std::function holds two
    // without allocating, and each entry gets a copy.
    struct Printing {
        const Options& options;
        Output& output;
        int status;
    } printing{options, output, 0};
    const FileHasher::Report report = [&printing](const Result& result) {
        const Options& options = printing.options;
        Output& output = printing.output;
        if (result.digest == nullptr) {
            output.complain_errno(quote(result.name), result.error);
            printing.status = 1;
            return;
        }
        const bool escaped = !options.zero && needs_escape(result.name);
        const auto write_name = [&result, &output, escaped] {
            if (escaped)
                output.write_out(escape(result.name));
            else
                output.write_out(result.name);
        };
        if (escaped)
            output.write_out('\\');
        if (options.tag) {
            output.write_out("MD5 (");
            write_name();
            output.write_out(") = ");
            output.write_digest(result.digest);
        } else {
            output.write_digest(result.digest);
            output.write_out(options.binary == 1 ? " *" : "  ");
            write_name();
        }
        output.write_out(options.zero ? '\0' : '\n');
    };
    // One file gains nothing from a second thread.
    FileHasher hasher(output, names.size() > 1 ? options.threads : 1);
    for (const std::string& name : names)
        hasher.add(name, report);
    hasher.finish();
    return printing.status;
}

void usage(const char* name)
{
    std::printf("Usage: %s [OPTION]... [FILE]...\n"
                "  or:  %s --check [OPTION]... [LIST]...\n"
                "Writes the MD5 digest of each FILE, or checks the digests that each LIST\n"
                "gives. No FILE, or \"-\": standard input.\n\n"
                "  -b, --binary          mark lines with '*' (Linux reads both modes alike)\n"
                "  -t, --text            mark lines with ' ', the default\n"
                "      --tag             write BSD-style lines: MD5 (FILE) = DIGEST\n"
                "  -z, --zero            end lines with a NUL byte instead of a newline and\n"
                "                          leave names unescaped\n"
                "  -c, --check           check the digests listed in each LIST (lines as this\n"
                "                          tool or coreutils md5sum writes them)\n\n"
                "Only with --check:\n"
                "      --ignore-missing  say nothing of listed files that do not exist\n"
                "      --quiet           leave out the OK lines\n"
                "      --status          write nothing; the exit status tells\n"
                "      --strict          fail where a line is not a digest line\n"
                "  -w, --warn            point out each line that is not a digest line\n\n"
                "      --threads=N       hash regular files on N threads (1: all on the thread\n"
                "                          that reads the arguments); the default is\n"
                "                          MD5SUM_THREADS from the environment, or else one per\n"
                "                          CPU this process may run on. The output is the same\n"
                "                          whatever N is\n"
                "      --help            write this help\n"
                "      --version         write the version\n\n"
                "Exit status 0: every file read (and with --check, every digest matched).\n"
                "Regular files are hashed several at a time, side by side in SIMD lanes, on\n"
                "each thread; standard input, pipes, devices and files that this tool\n"
                "writes to are read one at a time, in turn.\n",
                name, name);
}

// The misuse coreutils reports first for these options, or null.
const char* misuse(const Options& options)
{
    const CheckOptions& checking = options.checking;
    if (options.tag && options.binary == 0)
        return "--tag does not support --text mode";
    if (options.zero && options.check)
        return "the --zero option is not supported when verifying checksums";
    if (options.tag && options.check)
        return "the --tag option is meaningless when verifying checksums";
    if (options.binary >= 0 && options.check)
        return "the --binary and --text options are meaningless when verifying checksums";
    if (checking.ignore_missing && !options.check)
        return "the --ignore-missing option is meaningful only when verifying checksums";
    if (checking.status && !options.check)
        return "the --status option is meaningful only when verifying checksums";
    if (checking.warn && !options.check)
        return "the --warn option is meaningful only when verifying checksums";
    if (checking.quiet && !options.check)
        return "the --quiet option is meaningful only when verifying checksums";
    if (checking.strict && !options.check)
        return "the --strict option is meaningful only when verifying checksums";
    return nullptr;
}

// The long options' codes beyond a char's.
enum {
    ignore_missing_option = 256,
    quiet_option,
    status_option,
    strict_option,
    tag_option,
    threads_option,
    help_option,
    version_option
};

// In coreutils' order, which getopt_long follows when it lists the
// possibilities of an ambiguous abbreviation. --threads, which coreutils
// lacks, comes last and is left out unless some argument starts with
// "--th": so "--t" lists what coreutils lists.
std::vector<option> long_options(int argc, char** argv)
{
    std::vector<option> options = {
        {"binary", no_argument, nullptr, 'b'},
        {"check", no_argument, nullptr, 'c'},
        {"ignore-missing", no_argument, nullptr, ignore_missing_option},
        {"quiet", no_argument, nullptr, quiet_option},
        {"status", no_argument, nullptr, status_option},
        {"warn", no_argument, nullptr, 'w'},
        {"strict", no_argument, nullptr, strict_option},
        {"tag", no_argument, nullptr, tag_option},
        {"text", no_argument, nullptr, 't'},
        {"zero", no_argument, nullptr, 'z'},
        {"help", no_argument, nullptr, help_option},
        {"version", no_argument, nullptr, version_option},
        {"threads", required_argument, nullptr, threads_option},
        {nullptr, 0, nullptr, 0},
    };
    bool threads_asked = false;
    for (int i = 1; i < argc && !threads_asked && std::strcmp(argv[i], "--") != 0; ++i)
        threads_asked = std::strncmp(argv[i], "--th", 4) == 0;
    if (!threads_asked)
        options[options.size() - 2] = option{nullptr, 0, nullptr, 0};
    return options;
}

// What an option step gives where the tool goes on past it.
const int go_on = -1;

// Takes one option that getopt_long gave into `options`: go_on, or the exit
// status where the option ends the run (help, version, a bad option).
int take_option(int given, Options& options, Output& output)
{
    CheckOptions& checking = options.checking;
    switch (given) {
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
        checking.ignore_missing = true;
        break;
    // --quiet, --status and --warn each cancel the others.
    case quiet_option:
        checking.quiet = true;
        checking.status = checking.warn = false;
        break;
    case status_option:
        checking.status = true;
        checking.quiet = checking.warn = false;
        break;
    case 'w':
        checking.warn = true;
        checking.quiet = checking.status = false;
        break;
    case strict_option:
        checking.strict = true;
        break;
    // A tagged line reads in binary mode, so --tag after --text wins,
    // and --text after --tag is the misuse.
    case tag_option:
        options.tag = true;
        options.binary = 1;
        break;
    case threads_option:
        options.threads = thread_count(optarg);
        if (options.threads == 0) {
            output.complain("invalid number of threads: " + quoted_value(optarg));
            return 1;
        }
        break;
    case help_option:
        usage(output.program_name());
        return 0;
    case version_option:
        std::printf("md5sum (md5 library) " MD5_VERSION_STRING "\n");
        return 0;
    default:
        std::fprintf(stderr, "Try '%s --help' for more information.\n", output.program_name());
        return 1;
    }
    return go_on;
}

// Reads the options into `options`: go_on, or the exit status where they
// end the run.
int read_options(int argc, char** argv, Options& options, Output& output)
{
    const std::vector<option> known = long_options(argc, argv);
    int given;
    while ((given = getopt_long(argc, argv, "bctwz", known.data(), nullptr)) != -1) {
        const int status = take_option(given, options, output);
        if (status != go_on)
            return status;
    }
    if (const char* const message = misuse(options)) {
        output.complain(message);
        std::fprintf(stderr, "Try '%s --help' for more information.\n", output.program_name());
        return 1;
    }
    return go_on;
}

// Where no --threads was given: MD5SUM_THREADS, or one per CPU. go_on, or
// the exit status where MD5SUM_THREADS is no thread count.
int choose_threads(Options& options, Output& output)
{
    if (options.threads != 0)
        return go_on;
    const char* const chosen = std::getenv("MD5SUM_THREADS");
    if (chosen == nullptr || *chosen == '\0') {
        options.threads = cpus_allowed();
        return go_on;
    }
    options.threads = thread_count(chosen);
    if (options.threads == 0) {
        output.complain("invalid number of threads in MD5SUM_THREADS: " + quoted_value(chosen));
        return 1;
    }
    return go_on;
}

// Checks the lists, or prints the digests of the files, that `names` gives;
// the exit status.
int run(const std::vector<std::string>& names, const Options& options, Output& output)
{
    if (!options.check)
        return print_digests(names, options, output);
    int status = 0;
    Checker checker(options.checking, output, options.threads);
    for (const std::string& list : names)
        if (!checker.check(list))
            status = 1;
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    std::setlocale(LC_ALL, "");
    Output output(argv[0]);
    output_when_memory_runs_out = &output;
    std::set_new_handler(exit_out_of_memory);

    Options options;
    int status = read_options(argc, argv, options, output);
    if (status == go_on)
        status = choose_threads(options, output);
    if (status != go_on)
        return output.finish(status);

    std::vector<std::string> names(argv + optind, argv + argc);
    if (names.empty())
        names.push_back("-");
    return output.finish(run(names, options, output));
}
