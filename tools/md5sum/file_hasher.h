// Hashes files for md5sum, several at once where that cannot change what
// any of them reads as, and reports each in the order it was given.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "classify.h"
#include "lanes.h"
#include "output.h"
#include "report_queue.h"
#include "worker_pool.h"

namespace md5sum {

// Regular files are opened a few at a time, read in chunks, and their chunks
// go through MD5::update_many together. Everything else is read alone in its
// turn: only once every earlier entry is reported is it opened, and no later
// entry is looked at until it ends. That is standard input, pipes, FIFOs,
// devices and the files that the kernel makes up as they are read (/proc,
// /sys), but also any name that reaches one of the process's own
// descriptors (/dev/fd/N, /dev/stdin, /proc/self/fd/N, under any spelling or
// link: the last link is on /proc) and any file that standard output or
// standard error reaches. So a FIFO's writer meets the same order as with a
// one-file-at-a-time md5sum, one pipe named twice is read once to its end, a
// descriptor name gives the caller's descriptor (no file of the tool's is
// open then), and a file the tool writes to holds every line and message
// before its turn. The type is learned from lstat() before anything is
// opened, so a FIFO or device is never opened out of turn.
//
// Regular files may be hashed on several threads: the calling thread
// lstat()s them in order and puts them in a pool, and each thread (helpers,
// and the calling thread between its reports) takes files from it into
// lanes of its own, opens, reads and hashes them, and hands each back as it
// ends. A thread left with nothing to take gets the first half of a busier
// thread's files, each as far as it was read, between two of that thread's
// rounds: files wait for whichever thread has CPU time, not for the one
// that took them. Whatever a file reads as, and the order and words of the reports,
// are those of one thread: lstat() decides which files may be read side by
// side and is made in order on the calling thread; an open that fails on
// any thread (the name vanished, or became unreadable or a link) is only
// handed back: the calling thread opens the file again alone, in its
// turn, and reports what that gives, as with one thread. So is a file
// whose name was swapped between lstat() and the open for something not
// regular: files read ahead are read with pread(), which shows that
// without taking anything from a FIFO, and the descriptor is kept for the
// file's turn, to be read then if the name still leads to it.
//
// Memory and descriptors are bounded whatever the number of entries: per
// thread, at most `max_files` chunks and as many descriptors, and a queue
// of at most `max_queued` entries, whose room is used again and again. When
// opening fails for want of descriptors, the file waits for one of the
// thread's own files to close, or where it has none open, is handed back;
// alone in its turn it waits in the same way for the other threads' files.
// Where memory is short, there are fewer chunks, queued entries and
// helpers, down to one file at a time on the calling thread.
//
// Each concern in a file of its own: which names may be read ahead
// (classify.h), the queue of entries and their reports (report_queue.h),
// reading side by side (lanes.h), the threads and all their locking
// (worker_pool.h), and reading alone (read_alone.h). This class queues,
// sorts and steps.
class FileHasher {
public:
    // Called once per file, in order, on the thread that calls add().
    using Report = md5sum::Report;

    // `threads`: how many threads hash at once. With 1 the caller hashes
    // every file itself; with more, `threads` - 1 helpers start once two
    // files are waiting to be read side by side, and the caller hashes
    // beside them. What the tool writes, and how it opens the caller's
    // files, goes through `output`, used on the calling thread only.
    explicit FileHasher(Output& output, unsigned threads = 1);
    FileHasher(const FileHasher&) = delete;
    FileHasher& operator=(const FileHasher&) = delete;

    // Queues a file ("-": standard input), with 16 bytes of the caller's
    // (or null) to hand back in its report, and works on earlier ones while
    // the queue is full. A report that holds no more than two pointers
    // allocates nothing.
    void add(const std::string& name, const Report& report, const unsigned char* data = nullptr);

    // Queues something that reads no file, said in its turn: a message that
    // belongs between the results of the files around it.
    void add_note(std::function<void()> note);

    // Hashes and reports everything queued.
    void finish();

private:
    // How many entries the queue and the pool hold, as memory allows.
    struct Room {
        static Room measure(unsigned threads);
        std::size_t queued, pooled;
    };

    void step();
    void start_files();

    // All of it the calling thread's; the helpers reach entries only
    // through the pool.
    Output& output_;
    const unsigned threads_;
    std::unique_ptr<unsigned char[]> alone_buffer_;
    Lanes own_;
    // Measured once the buffers above are had.
    const Room room_;
    ReportQueue queue_;
    // Files found regular by start_files(), to be handed to the pool
    // together.
    std::vector<Entry*> checked_;
    FilesystemTypes filesystems_;
    // Last, so that it is destroyed first: its helpers stop before the
    // entries they may point to go.
    WorkerPool pool_;
};

} // namespace md5sum
