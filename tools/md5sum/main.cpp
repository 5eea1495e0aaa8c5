// md5sum: prints or checks MD5 digests of files, a coreutils-compatible
// md5sum for the options below. Standard output, standard error and the exit
// status are what coreutils 9.1 gives, in the C locale and in UTF-8 ones, but
// for the words of --help and --version, which are the tool's own.
//
//   md5sum [OPTION]... [FILE]...   "<digest>  <name>" per file ("-" or no
//                                   FILE: standard input)
//   md5sum -c [OPTION]... [LIST]... checks the digests that each list names
//
// Regular files are hashed several at a time, side by side in SIMD lanes
// (file_hasher.h); everything else is read alone, in its turn.
#include <getopt.h>

#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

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
    CheckOptions checking;
};

int print_digests(const std::vector<std::string>& names, const Options& options)
{
    int status = 0;
    const FileHasher::Report report = [&status, &options](const Result& result) {
        if (result.digest == nullptr) {
            complain_errno(quote(result.name), result.error);
            status = 1;
            return;
        }
        const bool escaped = !options.zero && needs_escape(result.name);
        const auto write_name = [&result, escaped] {
            if (escaped)
                write_out(escape(result.name));
            else
                write_out(result.name);
        };
        if (escaped)
            write_out('\\');
        if (options.tag) {
            write_out("MD5 (");
            write_name();
            write_out(") = ");
            write_digest(result.digest);
        } else {
            write_digest(result.digest);
            write_out(options.binary == 1 ? " *" : "  ");
            write_name();
        }
        write_out(options.zero ? '\0' : '\n');
    };
    FileHasher hasher;
    for (const std::string& name : names)
        hasher.add(name, report);
    hasher.finish();
    return status;
}

void usage()
{
    const char* const name = program_name();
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
                "      --help            write this help\n"
                "      --version         write the version\n\n"
                "Exit status 0: every file read (and with --check, every digest matched).\n"
                "Regular files are hashed several at a time, side by side in SIMD lanes;\n"
                "standard input, pipes, devices and files that this tool writes to are\n"
                "read one at a time, in turn.\n",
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

} // namespace

int main(int argc, char** argv)
{
    std::setlocale(LC_ALL, "");
    start_output(argv[0]);

    enum { ignore_missing_option = 256, quiet_option, status_option, strict_option, tag_option, help_option, version_option };
    // In coreutils' order, which getopt_long follows when it lists the
    // possibilities of an ambiguous abbreviation.
    static const option long_options[] = {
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
        {nullptr, 0, nullptr, 0},
    };

    Options options;
    CheckOptions& checking = options.checking;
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
        case help_option:
            usage();
            return finish(0);
        case version_option:
            std::printf("md5sum (md5 library) 1.0.0\n");
            return finish(0);
        default:
            std::fprintf(stderr, "Try '%s --help' for more information.\n", program_name());
            return finish(1);
        }
    }
    if (const char* const message = misuse(options)) {
        complain(message);
        std::fprintf(stderr, "Try '%s --help' for more information.\n", program_name());
        return finish(1);
    }

    std::vector<std::string> names(argv + optind, argv + argc);
    if (names.empty())
        names.push_back("-");

    int status = 0;
    if (options.check) {
        Checker checker(checking);
        for (const std::string& list : names)
            if (!checker.check(list))
                status = 1;
    } else {
        status = print_digests(names, options);
    }
    return finish(status);
}
