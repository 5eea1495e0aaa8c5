// md5sum --check: reads lists of digests and checks the files they name.
#pragma once

#include <string>

#include "file_hasher.h"
#include "output.h"

namespace md5sum {

struct CheckOptions {
    bool ignore_missing = false;
    bool quiet = false;
    bool status = false;
    bool strict = false;
    bool warn = false;
};

// Checks lists one after another. A list in the reversed BSD form
// ("DIGEST NAME") makes every later list read that way, as in coreutils.
class Checker {
public:
    // `threads`: as many as FileHasher may hash on. What the checks find
    // goes to `output`.
    Checker(const CheckOptions& options, Output& output, unsigned threads)
        : options_(options), output_(output), hasher_(output, threads)
    {
    }

    // Checks one list ("-": standard input). Returns whether every listed
    // file matched.
    bool check(const std::string& list_name);

private:
    struct List;

    int check_lines(int fd, List& list);
    void check_line(List& list, const FileHasher::Report& report);
    bool verdict(const List& list, int read_error) const;
    bool parse(const std::string& line, std::string& digest, std::string& name);

    const CheckOptions& options_;
    Output& output_;
    FileHasher hasher_;
    int reversed_ = -1; // -1: not known yet; 0: usual form; 1: reversed form
};

} // namespace md5sum
