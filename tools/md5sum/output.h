// What md5sum writes and how it ends: messages after the program's name,
// result lines as they come, and the checks coreutils makes of standard
// input and output on the way out; and how it opens and reads the caller's
// files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace md5sum {

// The process's standard descriptors as the tool uses them. main() makes
// one and hands it by reference to whatever writes or opens the caller's
// files; it is used from the thread that made it only (the hashing
// helpers never touch it).
class Output {
public:
    // Names the program after argv[0], as messages and usage hints show it,
    // and puts /dev/null on any of descriptors 0, 1 and 2 that the caller
    // closed, so that no file the tool opens is ever taken for standard
    // input or output. Reading a closed standard input still fails with
    // EBADF, and so does writing a closed standard output, as they would
    // have.
    explicit Output(const char* argv0);
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    const char* program_name() const { return name_run_as_; }

    // "<program>: <message>" on standard error, after every line before it
    // on standard output, so that both appear in order when they share a
    // terminal or file.
    void complain(const std::string& message);

    // "<program>: memory exhausted", as complain() writes it but allocating
    // nothing.
    void complain_memory_exhausted();

    // "<program>: <shown>: <reason>"; `shown` is a name already quoted.
    void complain_errno(const std::string& shown, int error);

    // Whether the caller closed any of descriptors 0, 1 and 2.
    bool caller_closed_standard() const;

    // open(), but as a tool that opens one file at a time would see it:
    // those of descriptors 0, 1 and 2 that the caller closed are closed for
    // the moment, so that a name that leads to one of them (/dev/stdin,
    // /proc/self/fd/1, by any spelling or link) is "No such file or
    // directory" as it would be there. The descriptor returned is never 0,
    // 1 or 2. No other thread may open anything meanwhile.
    int open_as_caller(const std::string& name, int flags) const;

    // Whether `file` is what standard output or standard error was opened
    // on (by device and inode, so under any name or link): what the tool
    // writes before a file's turn must then be in it when it is read.
    bool written_by_tool(const struct stat& file) const;

    // Adds to what standard output is to get at the next write_lines(): the
    // lines of results that are ready together. A failed write (a full
    // disk, or EPIPE with SIGPIPE ignored) ends nothing: as in coreutils,
    // later files are still read and their messages shown, and finish()
    // reports "write error" and status 1.
    void write_out(const std::string& text) { gathered_ += text; }
    void write_out(const char* text) { gathered_ += text; }
    void write_out(char c) { gathered_ += c; }

    // Adds a digest's 32 lowercase hexadecimal digits, as write_out().
    void write_digest(const unsigned char digest[16]);

    // Writes what write_out() gathered, line-buffered as coreutils is:
    // every whole line goes out now, in one write where they fit, rather
    // than a write each.
    void write_lines();

    // Standard input was read; finish() checks that it closes.
    void note_standard_input_read() { input_read_ = true; }

    // Closes standard input (where it was read) and output, reports a
    // failure as coreutils does, and returns the exit status: `status`, or
    // 1 after a failure.
    int finish(int status);

private:
    bool close_output();

    const char* name_run_as_ = "md5sum";
    // Which of descriptors 0, 1 and 2 the caller closed, held by stand-ins.
    bool stood_in_[3];
    bool input_read_ = false;
    std::string gathered_;
    // What standard output and standard error were opened on.
    struct stat outputs_[2];
    bool output_known_[2];
};

const off_t at_position = -1;

// Up to `size` bytes from the descriptor's position, or at `offset` with
// pread(), which leaves the position alone; tried again where a signal
// interrupts it, so that a signal is never taken for a read error.
ssize_t read_uninterrupted(int fd, void* buffer, std::size_t size, off_t offset = at_position);

} // namespace md5sum
