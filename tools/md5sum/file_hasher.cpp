#include "file_hasher.h"

#include <sys/stat.h>

#include <cstring>
#include <utility>

#include "read_alone.h"
#include "test_hooks.h"

namespace md5sum {

namespace {

// The queue's length (per thread) keeps every file slot busy without
// holding more than a few rounds of entries.
const std::size_t max_queued = 8 * max_files;

} // namespace

// With helpers, the pool holds four times what the lanes do: files
// lstat()ed ahead wait there (holding no descriptor), so that a helper
// ending a round finds its next files while the first thread is busy with
// its own, and the first thread can keep two rounds' worth for the helpers.
// Where memory is short, the queue and the pool are as long as it allows,
// down to one file.
FileHasher::Room FileHasher::Room::measure(unsigned threads)
{
    Room room{max_queued * threads, max_files * (threads == 1 ? 1 : 4 * threads)};
    while (room.queued > 1 && !can_allocate((room.queued + 1) * sizeof(Entry) + 2 * room.pooled * sizeof(Entry*))) {
        room.queued /= 2;
        room.pooled = (room.pooled + 1) / 2;
    }
    return room;
}

FileHasher::FileHasher(Output& output, unsigned threads)
    : output_(output),
      threads_(threads == 0 ? 1 : threads),
      alone_buffer_(new unsigned char[chunk_size]),
      own_(max_files),
      room_(Room::measure(threads_)),
      queue_(room_.queued + 1),
      pool_(threads_, room_.pooled)
{
    checked_.reserve(room_.pooled);
}

void FileHasher::add(const std::string& name, const Report& report, const unsigned char* data)
{
    Entry& entry = queue_.push();
    entry.name = name;
    entry.report = report;
    entry.has_data = data != nullptr;
    if (entry.has_data)
        std::memcpy(entry.data, data, sizeof entry.data);
    while (queue_.full())
        step();
}

void FileHasher::add_note(std::function<void()> note)
{
    Entry& entry = queue_.push();
    entry.note = std::move(note);
    entry.state.store(State::done, std::memory_order_relaxed);
    queue_.report_done(output_);
    while (queue_.full())
        step();
}

void FileHasher::finish()
{
    while (queue_.size() != 0)
        step();
}

// Every step reports something, reads something or waits for another
// thread to end a file: the front entry is done, is read alone, or is (or
// waits for) a file being read side by side.
void FileHasher::step()
{
    start_files();
    Entry& front = queue_.at(0);
    bool front_read_alone = false;
    if (front.state.load(std::memory_order_acquire) == State::waiting && front.way == Way::alone)
        front_read_alone = read_alone(front, alone_buffer_.get(), output_, pool_);
    if (!front_read_alone) {
        pool_.take_own(own_, front.state.load(std::memory_order_acquire) != State::done);
        if (!own_.files.empty()) {
            hooks::before_round(false, own_.files.size());
            round(own_);
            pool_.end_own_round(own_);
        } else if (front.state.load(std::memory_order_acquire) != State::done) {
            pool_.wait_for_others();
        }
    }
    queue_.report_done(output_);
}

// Hands waiting files to the pool in order while the threads have room, up
// to the first entry that must be read alone. Only lstat() is made here:
// the thread that takes a file from the pool opens it, so that the path
// lookups of opening are shared out too.
void FileHasher::start_files()
{
    const std::size_t in_flight = pool_.in_flight();
    checked_.clear();
    for (std::size_t i = 0; i < queue_.size() && in_flight + checked_.size() < pool_.room(); ++i) {
        Entry& entry = queue_.at(i);
        if (entry.state.load(std::memory_order_acquire) != State::waiting)
            continue;
        struct stat listed;
        if (entry.way == Way::alone || !plain_file(entry.name, entry.path, listed, filesystems_, output_)) {
            entry.way = Way::alone;
            break;
        }
        entry.way = Way::side_by_side;
        entry.size = listed.st_size;
        entry.state.store(State::reading, std::memory_order_relaxed);
        checked_.push_back(&entry);
        hooks::checked(entry.name);
    }
    if (!checked_.empty())
        pool_.put(checked_);
}

} // namespace md5sum
