#include "lanes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace md5sum {

namespace {

// What the tool keeps free when it chooses how many chunks, threads and
// queued files to have.
const std::size_t room_to_spare = 512 * 1024;

// Opens a file that lstat() found regular, by the name that ends in no
// link. O_NOFOLLOW and O_NONBLOCK: should the name have become a link or a
// FIFO since, the open must not lead anywhere unchecked nor wait for a
// writer out of turn (and round() sends back a FIFO, which then gives
// nothing). No fstat() checks it again: on a small file that costs a
// seventh of the tool's time. False where it must wait for one of the
// thread's own files to close (the entry stays side by side) or is to be
// tried again alone, in its turn, which gives the error as things stand then.
bool open_side_by_side(Lanes& lanes, Entry& entry)
{
    entry.fd = open(entry.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
    if (entry.fd >= 0) {
        ++lanes.open;
        return true;
    }
    if ((errno != EMFILE && errno != ENFILE) || lanes.open == 0)
        entry.way = Way::alone;
    return false;
}

// Whether an open file is still a regular one, its size then taken as the
// one to reach.
bool still_regular(Entry& entry)
{
    struct stat now;
    if (fstat(entry.fd, &now) != 0 || !S_ISREG(now.st_mode))
        return false;
    entry.size = now.st_size;
    return true;
}

// Reads the next chunk of an open file into lanes.pieces (and its context
// into lanes.ended where that is its end), and says what the file is next.
// A file that fails before its first byte, gives nothing where lstat() saw
// bytes, or gives more than lstat() saw and is not a regular file (fstat(),
// made only then) was emptied, or the name leads elsewhere since: a FIFO,
// socket or terminal fails pread() with nothing taken from it, a directory
// fails, a device gives what it gives. It is read again alone, in its turn,
// from the start.
State read_chunk(Lanes& lanes, Entry& entry)
{
    if (entry.size - entry.done >= static_cast<off_t>(chunk_size))
        lanes.buffers.expect_whole_chunks();
    const ssize_t got = read_some(entry.fd, entry.buffer, entry.done);
    const bool nothing_where_bytes_were = got == 0 && entry.done == 0 && entry.size != 0;
    const bool unlike_lstat = (got == 0 && entry.done == 0) || (got > 0 && entry.done + got > entry.size);
    if ((got < 0 && entry.done == 0) || nothing_where_bytes_were || (unlike_lstat && !still_regular(entry))) {
        entry.context.init();
        entry.done = 0;
        entry.way = Way::alone;
        return State::waiting;
    }
    if (got < 0) {
        entry.error = errno;
        return State::done;
    }
    if (got > 0) {
        lanes.pieces.push_back({&entry.context, entry.buffer, static_cast<MD5::size_type>(got)});
        entry.done += got;
        // A short read that brings the file to the size that lstat() gave
        // (or fstat(), where it grew past that) is its end: the read that
        // would return 0 is spared.
        if (static_cast<std::size_t>(got) == chunk_size || entry.done != entry.size)
            return State::reading;
    }
    lanes.ended.push_back(&entry.context);
    return State::done;
}

} // namespace

bool can_allocate(std::size_t size)
{
    void* const block = std::malloc(size + room_to_spare);
    std::free(block);
    return block != nullptr;
}

// As many chunks as memory allows, from `most` down to one.
std::size_t chunks_to_have(std::size_t most)
{
    std::size_t count = most;
    while (count > 1 && !can_allocate(count * chunk_size))
        count /= 2;
    return count;
}

// The buffers are left uninitialised: zeroing them would touch every page,
// which costs more than hashing a thousand small files.
Lanes::Lanes(std::size_t most) : chunks(chunks_to_have(most)), buffers(chunks * chunk_size)
{
    free_buffers.reserve(chunks);
    for (std::size_t i = 0; i < chunks; ++i)
        free_buffers.push_back(buffers.get() + i * chunk_size);
    files.reserve(chunks);
    pieces.reserve(chunks);
    ended.reserve(chunks);
    finished.reserve(chunks);
}

void round(Lanes& lanes)
{
    lanes.owner.check();
    lanes.pieces.clear();
    lanes.ended.clear();
    std::size_t kept = 0;
    for (Entry* const entry : lanes.files) {
        entry->holder.check();
        State next;
        if (entry->fd < 0 && !open_side_by_side(lanes, *entry)) {
            if (entry->way == Way::side_by_side) {
                lanes.files[kept++] = entry;
                continue;
            }
            next = State::waiting;
        } else {
            next = read_chunk(lanes, *entry);
            if (next == State::reading) {
                lanes.files[kept++] = entry;
                continue;
            }
            // A file sent back to be read alone keeps its descriptor for
            // its turn; it is no longer the lanes'.
            if (next == State::done) {
                close(entry->fd);
                entry->fd = -1;
            }
            --lanes.open;
        }
        // The buffer stays as it is until take_locked() hands it out again.
        lanes.free_buffers.push_back(entry->buffer);
        entry->buffer = nullptr;
        lanes.finished.emplace_back(entry, next);
    }
    lanes.files.resize(kept);
    MD5::update_many(lanes.pieces.data(), static_cast<unsigned>(lanes.pieces.size()));
    MD5::finalize_many(lanes.ended.data(), static_cast<unsigned>(lanes.ended.size()));
}

} // namespace md5sum
