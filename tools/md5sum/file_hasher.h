// Hashes files for md5sum, several at once where that cannot change what
// any of them reads as, and reports each in the order it was given.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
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
// Memory and descriptors are bounded whatever the number of entries: at most
// `max_files` chunks and descriptors, and a queue of at most `max_queued`
// entries, whose room is used again and again. When opening fails for want
// of descriptors while other files are open, the file waits for one of them
// to close.
class FileHasher {
public:
    // Called once per file, in order. It must not keep the Result's
    // pointers or name.
    using Report = std::function<void(const Result&)>;

    FileHasher();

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
        Report report;
        std::function<void()> note;
        State state;
        Way way;
        int fd;
        unsigned char* buffer;
        // The size lstat() gave and the bytes read so far.
        off_t size, done;
        MD5 context;
        int error;
        bool has_data;
        unsigned char data[16];
    };

    Entry& push();
    Entry& at(std::size_t i) { return entries_[(first_ + i) % entries_.size()]; }
    bool plain_file(const std::string& name, struct stat& status);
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
    // The queue: `queued_` entries from `first_` on, in a ring.
    std::vector<Entry> entries_;
    std::size_t first_ = 0, queued_ = 0;
    std::vector<MD5::Piece> pieces_;
    std::vector<MD5*> ended_;
    // The name that plain_file() found, without a link at its end.
    std::string path_;
    // The filesystem type of the last device asked about: files listed
    // together mostly share one.
    dev_t device_ = 0;
    bool device_known_ = false, device_made_up_ = false;
};

} // namespace md5sum
