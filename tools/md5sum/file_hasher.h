// Hashes files for md5sum, several at once where that cannot change what
// any of them reads as, and reports each in the order it was given.
#pragma once

#include <sys/stat.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "md5.h"

namespace md5sum {

// A file's digest in hexadecimal, or "" with the errno that stopped it.
struct Result {
    int error;
    std::string digest;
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
// Memory and descriptors are bounded whatever the number of entries: at most
// `max_files` chunks and descriptors, and a queue of at most `max_queued`
// entries. When opening fails for want of descriptors while other files are
// open, the file waits for one of them to close.
class FileHasher {
public:
    using Report = std::function<void(const Result&)>;

    FileHasher();

    // Queues a file ("-": standard input) and works on earlier ones while
    // the queue is full.
    void add(const std::string& name, Report report);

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
        Report report;
        State state = State::waiting;
        Way way = Way::unknown;
        int fd = -1;
        unsigned char* buffer = nullptr;
        // The size fstat() gave and the bytes read so far.
        off_t size = 0, done = 0;
        MD5 context;
        int error = 0;
    };

    bool plain_file(const std::string& name, std::string& path, struct stat& status);
    bool made_up(dev_t device, const std::string& path);
    void step();
    void start_files();
    bool open_side_by_side(Entry& entry);
    void read_alone(Entry& entry);
    void read_side_by_side();
    void close_file(Entry& entry);
    void report_done();

    std::unique_ptr<unsigned char[]> buffers_;
    std::vector<unsigned char*> free_buffers_;
    std::deque<Entry> queue_;
    std::vector<MD5::Piece> pieces_;
    std::vector<MD5*> ended_;
    // The filesystem type of the last device asked about: files listed
    // together mostly share one.
    dev_t device_ = 0;
    bool device_known_ = false, device_made_up_ = false;
};

} // namespace md5sum
