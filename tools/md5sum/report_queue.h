// The files md5sum was given, in a ring of entries used again and again,
// and their reports made strictly in the order given.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "md5.h"
#include "output.h"
#include "owner_thread.h"

namespace md5sum {

// What became of one file.
struct Result {
    const std::string& name;
    // The errno that stopped it, where `digest` is null.
    int error;
    // The 16 digest bytes of a file read to its end, or null.
    const unsigned char* digest;
    // The 16 bytes given with the file to add(), or null.
    const unsigned char* data;
};

// Called once per file, in order, on the calling thread (the one that
// queues files). It must not keep the Result's pointers or name.
using Report = std::function<void(const Result&)>;

// `waiting`: the calling thread's, not yet read (or sent back to be read
// alone); `reading`: in the pool or in one thread's lanes; `done`: the
// calling thread's again, to be reported.
enum class State { waiting, reading, done };
enum class Way { unknown, side_by_side, alone };

// One file (or note) of the queue. Its fields belong to one thread at a
// time: the calling thread's while it is `waiting` or `done`; while it is
// `reading`, the pool's (under the pool's mutex) until a thread takes it
// into its lanes, then that thread's alone, without a lock, until it hands
// it back. The hand-back stores `state` with release order, which the
// calling thread's acquire load pairs with: every field written before is
// then the calling thread's to read.
struct Entry {
    // Written by the calling thread when queued; read by it only.
    std::string name;
    Report report;
    std::function<void()> note;
    bool has_data;
    unsigned char data[16];
    // The name that lstat() found a regular file by, with no link at its
    // end (plain_file() writes it on the calling thread before the entry
    // goes to the pool): what the thread that takes it opens.
    std::string path;
    // The one field more than one thread reads at once: the calling thread
    // polls it while another thread holds the entry.
    std::atomic<State> state;
    // Set by the calling thread as it sorts the entry; a thread whose lanes
    // hold it sets `alone` where it sends it back to be read in its turn.
    Way way;
    // The holder's, as above. Open while the file is read side by side, and
    // kept open when it is sent back to be read alone (take_up_kept()).
    int fd;
    // A chunk of the holding lanes', or null outside them.
    unsigned char* buffer;
    // The size lstat() gave (or fstat(), once the file grew past it) and
    // the bytes read so far.
    off_t size, done;
    MD5 context;
    int error;
    // Which thread's lanes hold the entry: set where the pool hands it to
    // lanes or takes it back, checked where the lanes touch it.
    OwnerThread holder;
};

// The queue: a ring of entries, reported from the front. Used by the
// calling thread only (checked in debug builds); other threads reach its
// entries through the pool.
class ReportQueue {
public:
    // Room for `room` entries at once.
    explicit ReportQueue(std::size_t room) : entries_(room) {}

    // The next room in the ring, made ready for a new entry.
    Entry& push();
    // The i-th entry from the front.
    Entry& at(std::size_t i) { return entries_[(first_ + i) % entries_.size()]; }
    std::size_t size() const { return queued_; }
    bool full() const { return queued_ >= entries_.size(); }

    // Reports the entries at the front that are done, then writes their
    // lines out together.
    void report_done(Output& output);

private:
    std::vector<Entry> entries_;
    // `queued_` entries from `first_` on.
    std::size_t first_ = 0, queued_ = 0;
    OwnerThread calling_thread_;
};

} // namespace md5sum
