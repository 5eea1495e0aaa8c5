// Regular files read side by side: a thread's lanes hold up to `max_files`
// of them, and each round reads a chunk of every one and hashes the chunks
// together with MD5::update_many.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "chunk_memory.h"
#include "md5.h"
#include "output.h"
#include "owner_thread.h"
#include "report_queue.h"

namespace md5sum {

// Files hashed at once by one thread and the bytes read from each per
// round, chosen by measurement (see docs/performance.md).
const std::size_t max_files = 32;
const std::size_t chunk_size = 128 * 1024;

// Whether `size` bytes can be had now, with room to spare for the names,
// lines and lists to come. Only the calling thread allocates.
bool can_allocate(std::size_t size);

// Reads up to a chunk from the descriptor's position, or at `offset` with
// pread(), which leaves the position alone: a FIFO, socket or terminal then
// fails (ESPIPE) with nothing taken from it.
inline ssize_t read_some(int fd, unsigned char* buffer, off_t offset = at_position)
{
    return read_uninterrupted(fd, buffer, chunk_size, offset);
}

// One thread's files, chunks and lanes: touched by that thread only (checked
// in debug builds), the pool's functions included, which it calls with the
// pool's mutex held to move entries in and out.
struct Lanes {
    // As many chunks as memory allows, from `most` down to one.
    explicit Lanes(std::size_t most);
    const std::size_t chunks;
    ChunkMemory buffers;
    std::vector<unsigned char*> free_buffers;
    std::vector<Entry*> files;
    // How many of them are open.
    std::size_t open = 0;
    std::vector<MD5::Piece> pieces;
    std::vector<MD5*> ended;
    // Files that this round ended, with the state each is handed back in.
    std::vector<std::pair<Entry*, State>> finished;
    // The thread that made them, or the helper that became theirs.
    OwnerThread owner;
};

// One chunk from every file in `lanes`, hashed side by side; files that end
// are finalized side by side. They, and the files sent back to be read
// alone, wait in lanes.finished for the pool's hand_back(). No lock is held:
// the entries in the lanes are the lanes' thread's alone.
void round(Lanes& lanes);

} // namespace md5sum
