#include "output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hex_text.h"

namespace md5sum {

namespace {

bool closed(int fd)
{
    return fcntl(fd, F_GETFD) < 0 && errno == EBADF;
}

// /dev/null opened the wrong way round: reads or writes on it fail with
// EBADF, just as they would on the closed descriptor it stands in for.
void stand_in(int fd)
{
    const int opened = open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_NOCTTY);
    if (opened >= 0 && opened != fd) {
        dup2(opened, fd);
        close(opened);
    }
}

} // namespace

// Standard output's last flush and close, reported as coreutils reports
// them: a write that failed earlier gives no reason (its errno is long
// gone), a failing flush or close gives its own, and a close that fails only
// because nothing was ever open is no failure when nothing was written.
bool Output::close_output()
{
    const bool failed_before = std::ferror(stdout) != 0;
    const bool flush_failed = std::fflush(stdout) != 0;
    int error = errno;
    bool close_failed = std::fclose(stdout) != 0;
    if (!flush_failed)
        error = errno;
    if (stood_in_[STDOUT_FILENO] && !close_failed) {
        close_failed = true;
        error = EBADF;
    }
    if (!failed_before && !flush_failed && !(close_failed && error != EBADF))
        return true;
    if (!flush_failed && !close_failed)
        error = 0;
    std::fprintf(stderr, "%s: write error%s%s\n", name_run_as_, error != 0 ? ": " : "",
                 error != 0 ? std::strerror(error) : "");
    return false;
}

Output::Output(const char* argv0)
{
    // An empty name stays empty, as coreutils shows it.
    if (argv0 != nullptr)
        name_run_as_ = argv0;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        stood_in_[fd] = closed(fd);
        if (stood_in_[fd])
            stand_in(fd);
    }
    output_known_[0] = fstat(STDOUT_FILENO, &outputs_[0]) == 0;
    output_known_[1] = fstat(STDERR_FILENO, &outputs_[1]) == 0;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

bool Output::caller_closed_standard() const
{
    return stood_in_[STDIN_FILENO] || stood_in_[STDOUT_FILENO] || stood_in_[STDERR_FILENO];
}

// The stand-ins step aside for the open, and return to the same numbers
// (each open takes the lowest free number) once the file opened has moved
// above them.
int Output::open_as_caller(const std::string& name, int flags) const
{
    if (!caller_closed_standard())
        return open(name.c_str(), flags);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (stood_in_[fd])
            close(fd);
    int opened = open(name.c_str(), flags);
    int error = errno;
    if (opened >= 0 && opened <= STDERR_FILENO) {
        const int moved = fcntl(opened, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        error = errno;
        close(opened);
        opened = moved;
    }
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (stood_in_[fd])
            stand_in(fd);
    errno = error;
    return opened;
}

ssize_t read_uninterrupted(int fd, void* buffer, std::size_t size, off_t offset)
{
    ssize_t got;
    do
        got = offset == at_position ? read(fd, buffer, size) : pread(fd, buffer, size, offset);
    while (got < 0 && errno == EINTR);
    return got;
}

bool Output::written_by_tool(const struct stat& file) const
{
    for (int i = 0; i < 2; ++i)
        if (output_known_[i] && outputs_[i].st_dev == file.st_dev && outputs_[i].st_ino == file.st_ino)
            return true;
    return false;
}

void Output::complain(const std::string& message)
{
    write_lines();
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", name_run_as_, message.c_str());
}

void Output::complain_memory_exhausted()
{
    write_lines();
    std::fflush(stdout);
    std::fprintf(stderr, "%s: memory exhausted\n", name_run_as_);
}

void Output::complain_errno(const std::string& shown, int error)
{
    complain(shown + ": " + std::strerror(error));
}

void Output::write_digest(const unsigned char digest[16])
{
    const std::size_t at = gathered_.size();
    gathered_.resize(at + 32);
    md5_detail::write_digest_hex(&gathered_[at], digest);
}

void Output::write_lines()
{
    // Lines that end in a null byte (-z) wait in the stdio buffer until it
    // fills, and each goes in with a write of its own, as coreutils writes
    // them: one larger than the room left would be written past the buffer
    // and, where that fails, leave nothing in it, so that the last flush
    // would not fail and "write error" would lose its reason, depending on
    // how many lines happened to be ready together. Lines that end in a
    // newline go out at once either way.
    const char* line = gathered_.data();
    const char* const end = line + gathered_.size();
    while (line != end) {
        const char* null = static_cast<const char*>(std::memchr(line, '\0', static_cast<std::size_t>(end - line)));
        const char* const next = null != nullptr ? null + 1 : end;
        std::fwrite(line, 1, static_cast<std::size_t>(next - line), stdout);
        line = next;
    }
    gathered_.clear();
}

int Output::finish(int status)
{
    write_lines();
    if (input_read_ && (stood_in_[STDIN_FILENO] || std::fclose(stdin) != 0)) {
        complain_errno("standard input", stood_in_[STDIN_FILENO] ? EBADF : errno);
        status = 1;
    }
    if (!close_output())
        status = 1;
    if (std::ferror(stderr) != 0)
        status = 1;
    return status;
}

} // namespace md5sum
