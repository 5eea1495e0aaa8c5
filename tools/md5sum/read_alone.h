// Files read one at a time, in their turn: standard input, pipes, FIFOs,
// devices, the files the kernel makes up as they are read, the names that
// reach the process's own descriptors or what it writes to, and any file
// sent back from the lanes.
#pragma once

#include "output.h"
#include "report_queue.h"
#include "worker_pool.h"

namespace md5sum {

// The front entry, every entry before it reported: opened now (a FIFO
// waits here for its writer, as it would with any md5sum) and read to its
// end through `buffer`, a chunk. False, with the entry left waiting, where
// it must wait for the files in flight in `pool`: no descriptor is left
// until one of them is closed, or the caller closed a standard descriptor,
// which the open lends back to the kernel for a moment while no other
// thread may open anything. On the calling thread, which owns the entry.
bool read_alone(Entry& entry, unsigned char* buffer, Output& output, WorkerPool& pool);

} // namespace md5sum
