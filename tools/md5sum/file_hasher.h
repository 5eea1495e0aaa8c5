// Hashes files for md5sum, several at once where that cannot change what
// any of them reads as, and reports each in the order it was given.
#pragma once

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "md5.h"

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
class FileHasher {
public:
    // Called once per file, in order, on the thread that calls add(). It
    // must not keep the Result's pointers or name.
    using Report = std::function<void(const Result&)>;

    // `threads`: how many threads hash at once. With 1 the caller hashes
    // every file itself; with more, `threads` - 1 helpers start once two
    // files are waiting to be read side by side, and the caller hashes
    // beside them.
    explicit FileHasher(unsigned threads = 1);
    ~FileHasher();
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
    enum class State { waiting, reading, done };
    enum class Way { unknown, side_by_side, alone };

    struct Entry {
        std::string name;
        // The name that lstat() found a regular file by, with no link at
        // its end (plain_file() writes it): what a thread that takes it
        // from the pool opens.
        std::string path;
        Report report;
        std::function<void()> note;
        // Written by the thread that reads the file, and read by the
        // calling thread: the release of `done` (or of `waiting`, for a
        // file sent back to be read alone) hands every other field back.
        std::atomic<State> state;
        Way way;
        // Open while the file is read side by side, and kept open when it
        // is sent back to be read alone (take_up_kept()).
        int fd;
        unsigned char* buffer;
        // The size lstat() gave (or fstat(), once the file grew past it) and
        // the bytes read so far.
        off_t size, done;
        MD5 context;
        int error;
        bool has_data;
        unsigned char data[16];
    };

    // One thread's files, chunks and lanes.
    struct Lanes {
        explicit Lanes(std::size_t most);
        std::unique_ptr<unsigned char[]> buffers;
        std::vector<unsigned char*> free_buffers;
        std::vector<Entry*> files;
        // How many of them are open.
        std::size_t open = 0;
        std::vector<MD5::Piece> pieces;
        std::vector<MD5*> ended;
        // Files that this round ended, with the state each is handed back in.
        std::vector<std::pair<Entry*, State>> finished;
    };

    struct Helper {
        FileHasher* hasher;
        std::unique_ptr<Lanes> lanes;
        pthread_t thread;
        void* stack;
    };

    Entry& push();
    Entry& at(std::size_t i) { return entries_[(first_ + i) % entries_.size()]; }
    bool plain_file(const std::string& name, std::string& path, struct stat& status);
    bool made_up(dev_t device, const std::string& path);
    void step();
    void start_files();
    bool read_alone(Entry& entry);
    static int take_up_kept(Entry& entry);
    static void close_kept(Entry& entry);
    void take_locked(Lanes& lanes, std::size_t left);
    void take_own(bool idle);
    bool share_out(Lanes& lanes);
    static bool open_side_by_side(Lanes& lanes, Entry& entry);
    static void round(Lanes& lanes);
    static State read_chunk(Lanes& lanes, Entry& entry);
    static bool still_regular(Entry& entry);
    void hand_back(Lanes& lanes);
    void wait_for_others();
    void start_helpers();
    static void* helper_main(void* helper);
    void help(Lanes& lanes);
    void report_done();

    const unsigned threads_;
    std::unique_ptr<unsigned char[]> alone_buffer_;
    Lanes own_;
    // The queue: `queued_` entries from `first_` on, in a ring.
    std::vector<Entry> entries_;
    std::size_t first_ = 0, queued_ = 0;
    // Files found regular on this thread, to be handed to the pool together.
    std::vector<Entry*> checked_;
    // The filesystem type of the last device asked about: files listed
    // together mostly share one.
    dev_t device_ = 0;
    bool device_known_ = false, device_made_up_ = false;
    std::vector<std::unique_ptr<Helper>> helpers_;
    bool helpers_started_ = false;
    std::uint64_t seen_handed_back_ = 0;

    // Shared by the threads, under `mutex_`: files that no thread has
    // taken yet (a ring of `pool_count_` from `pool_first_`; lstat()ed, or
    // shared out part read), the files in flight in all (in the pool or
    // being read), how many rounds have handed files back, which threads
    // have nothing to do (idle helpers, and the first thread `waiting_`),
    // and whether the helpers are to stop.
    std::mutex mutex_;
    std::condition_variable work_, handed_back_;
    std::vector<Entry*> pool_;
    std::size_t pool_first_ = 0, pool_count_ = 0, in_flight_ = 0;
    std::uint64_t handed_back_count_ = 0;
    unsigned idle_helpers_ = 0;
    bool waiting_ = false, stopping_ = false;
};

} // namespace md5sum
