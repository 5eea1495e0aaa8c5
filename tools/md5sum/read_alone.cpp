#include "read_alone.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lanes.h"
#include "test_hooks.h"

namespace md5sum {

namespace {

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The descriptor that a read ahead kept for a file found not to be regular,
// where it reads what an open in turn would: the name still leads to what
// it opened, and that is no empty FIFO (an open waits for a writer, where
// none came yet; a FIFO that holds bytes had one, which may have gone). It
// is made to block, as an open in turn would. Otherwise -1: the name is
// opened again, and the kept descriptor closed only after that open, so
// that a FIFO keeps what is written to it meanwhile.
int take_up_kept(Entry& entry)
{
    const int fd = entry.fd;
    if (fd < 0)
        return -1;
    struct stat kept, now;
    int bytes_in_fifo = 0;
    if (fstat(fd, &kept) != 0 || stat(entry.name.c_str(), &now) != 0 || !same_file(kept, now) ||
        (S_ISFIFO(kept.st_mode) && (ioctl(fd, FIONREAD, &bytes_in_fifo) != 0 || bytes_in_fifo == 0)))
        return -1;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return -1;
    entry.fd = -1;
    return fd;
}

void close_kept(Entry& entry)
{
    if (entry.fd >= 0)
        close(entry.fd);
    entry.fd = -1;
}

} // namespace

bool read_alone(Entry& entry, unsigned char* buffer, Output& output, WorkerPool& pool)
{
    const bool standard_input = entry.name == "-";
    if (standard_input)
        output.note_standard_input_read();
    else
        hooks::alone(entry.name);
    int fd = standard_input ? STDIN_FILENO : take_up_kept(entry);
    if (fd < 0) {
        if (output.caller_closed_standard() && pool.in_flight() != 0)
            return false;
        fd = output.open_as_caller(entry.name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    }
    if (fd < 0) {
        const int error = errno;
        if ((error == EMFILE || error == ENFILE) && pool.in_flight() != 0)
            return false;
        close_kept(entry);
        entry.error = error;
        entry.state.store(State::done, std::memory_order_relaxed);
        return true;
    }
    close_kept(entry);
    entry.state.store(State::done, std::memory_order_relaxed);
    ssize_t got;
    while ((got = read_some(fd, buffer)) > 0)
        entry.context.update(buffer, static_cast<MD5::size_type>(got));
    if (got < 0)
        entry.error = errno;
    else
        entry.context.finalize();
    if (!standard_input)
        close(fd);
    return true;
}

} // namespace md5sum
