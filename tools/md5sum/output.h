// What md5sum writes and how it ends: messages after the program's name,
// result lines as they come, and the checks coreutils makes of standard
// input and output on the way out.
#pragma once

#include <string>

namespace md5sum {

// Names the program after argv[0], as messages and usage hints show it, and
// puts /dev/null on any of descriptors 0, 1 and 2 that the caller closed, so
// that no file the tool opens is ever taken for standard input or output.
// Reading a closed standard input still fails with EBADF, and so does
// writing a closed standard output, as they would have.
void start_output(const char* argv0);

const char* program_name();

// "<program>: <message>" on standard error, after what standard output
// holds, so that both appear in order when they share a terminal or file.
void complain(const std::string& message);

// "<program>: <shown>: <reason>"; `shown` is a name already quoted.
void complain_errno(const std::string& shown, int error);

// Writes to standard output, line-buffered as coreutils is. A reader that
// went away (EPIPE with SIGPIPE ignored) ends the tool at once with coreutils'
// "write error", rather than hashing on for nobody.
void write_out(const std::string& text);

// Standard input was read; finish() checks that it closes.
void note_standard_input_read();

// Closes standard input (where it was read) and output, reports a failure
// as coreutils does, and returns the exit status: `status`, or 1 after a
// failure.
int finish(int status);

} // namespace md5sum
