#include "file_hasher.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "output.h"
#include "test_hooks.h"

namespace md5sum {

namespace {

// Files hashed at once by one thread and the bytes read from each per round,
// chosen by measurement (see docs/performance.md); the queue's length (per
// thread) keeps every file slot busy without holding more than a few rounds
// of entries.
const std::size_t max_files = 32;
const std::size_t chunk_size = 128 * 1024;
const std::size_t max_queued = 8 * max_files;

// Each helper thread's stack: its lanes' bookkeeping and the library's
// stack frames, with room to spare.
const std::size_t helper_stack_size = 1024 * 1024;

// What the tool keeps free when it chooses how many chunks, threads and
// queued files to have: room for the names, lines and lists to come.
const std::size_t room_to_spare = 512 * 1024;

// Whether `size` bytes can be had now with room to spare. Only the calling
// thread allocates.
bool can_allocate(std::size_t size)
{
    void* const block = std::malloc(size + room_to_spare);
    std::free(block);
    return block != nullptr;
}

// Symbolic links followed at most before a name counts as a loop, as the
// kernel counts them.
const int max_links = 40;

// The folder part of `path` as a name of its own: the folder a relative
// link inside it starts from.
std::string folder_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Replaces `path`, a symbolic link, with the name it points to, relative
// names starting from the link's folder as the kernel starts them. False
// when the link cannot be read.
bool follow(std::string& path, const struct stat& link)
{
    std::string target(static_cast<std::size_t>(link.st_size) + 1, '\0');
    for (;;) {
        const ssize_t length = readlink(path.c_str(), &target[0], target.size());
        if (length < 0)
            return false;
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            break;
        }
        target.resize(target.size() * 2);
    }
    path = !target.empty() && target[0] == '/' ? target : folder_of(path) + target;
    return true;
}

// Reads up to a chunk from the descriptor's position, or at `offset` with
// pread(), which leaves the position alone: a FIFO, socket or terminal then
// fails (ESPIPE) with nothing taken from it.
ssize_t read_some(int fd, unsigned char* buffer, off_t offset = at_position)
{
    return read_uninterrupted(fd, buffer, chunk_size, offset);
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

// Whether `path`, on `device`, lies on a filesystem that the kernel makes up
// as it is read (proc, sysfs), where sizes are not what a read gives and
// links may lead to the process's own descriptors.
bool FileHasher::made_up(dev_t device, const std::string& path)
{
    if (!device_known_ || device != device_) {
        const unsigned long proc_magic = 0x9fa0, sysfs_magic = 0x62656572;
        struct statfs filesystem;
        if (statfs(path.empty() ? "." : path.c_str(), &filesystem) != 0)
            return true;
        const unsigned long type = static_cast<unsigned long>(filesystem.f_type);
        device_ = device;
        device_known_ = true;
        device_made_up_ = type == proc_magic || type == sysfs_magic;
    }
    return device_made_up_;
}

// Whether `name` leads to a regular file that may be read ahead of its turn;
// `path` is then a name for it that ends in no symbolic link, and `status`
// its lstat(). Links are followed here, one by one, so that a last link on
// /proc (a descriptor, /dev/stdin, /proc/self/fd/N by any spelling) is seen
// for what it is; the files the tool's own output reaches are known by
// device and inode.
bool FileHasher::plain_file(const std::string& name, std::string& path, struct stat& status)
{
    if (name == "-")
        return false;
    path = name;
    for (int links = 0;; ++links) {
        if (lstat(path.c_str(), &status) != 0)
            return false;
        if (!S_ISLNK(status.st_mode))
            break;
        // A link is on its folder's filesystem.
        if (links == max_links || made_up(status.st_dev, folder_of(path)) || !follow(path, status))
            return false;
    }
    return S_ISREG(status.st_mode) && !made_up(status.st_dev, path) && !written_by_tool(status);
}

// As many chunks as memory allows, from `most` down to one. The buffers
// are left uninitialised: zeroing them would touch every page, which costs
// more than hashing a thousand small files.
FileHasher::Lanes::Lanes(std::size_t most)
{
    std::size_t count = most;
    while (count > 1 && !can_allocate(count * chunk_size))
        count /= 2;
    buffers.reset(new unsigned char[count * chunk_size]);
    free_buffers.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        free_buffers.push_back(&buffers[i * chunk_size]);
    files.reserve(count);
    pieces.reserve(count);
    ended.reserve(count);
    finished.reserve(count);
}

// With helpers, the pool holds four times what the lanes do: files
// lstat()ed ahead wait there (holding no descriptor), so that a helper
// ending a round finds its next files while the first thread is busy with
// its own, and the first thread can keep two rounds' worth for the helpers.
// Where memory is short, the queue and the pool are as long as it allows,
// down to one file.
FileHasher::FileHasher(unsigned threads)
    : threads_(threads == 0 ? 1 : threads), alone_buffer_(new unsigned char[chunk_size]), own_(max_files)
{
    std::size_t queued = max_queued * threads_, pooled = max_files * (threads_ == 1 ? 1 : 4 * threads_);
    while (queued > 1 && !can_allocate((queued + 1) * sizeof(Entry) + 2 * pooled * sizeof(Entry*))) {
        queued /= 2;
        pooled = (pooled + 1) / 2;
    }
    entries_ = std::vector<Entry>(queued + 1);
    pool_.resize(pooled);
    checked_.reserve(pooled);
}

FileHasher::~FileHasher()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        work_.notify_all();
    }
    for (const std::unique_ptr<Helper>& helper : helpers_) {
        pthread_join(helper->thread, nullptr);
        munmap(helper->stack, helper_stack_size);
    }
}

// The next room in the ring, made ready for a new entry.
FileHasher::Entry& FileHasher::push()
{
    Entry& entry = at(queued_++);
    entry.state.store(State::waiting, std::memory_order_relaxed);
    entry.way = Way::unknown;
    entry.fd = -1;
    entry.buffer = nullptr;
    entry.size = entry.done = 0;
    entry.context.init();
    entry.error = 0;
    entry.has_data = false;
    return entry;
}

void FileHasher::add(const std::string& name, const Report& report, const unsigned char* data)
{
    Entry& entry = push();
    entry.name = name;
    entry.report = report;
    entry.has_data = data != nullptr;
    if (entry.has_data)
        std::memcpy(entry.data, data, sizeof entry.data);
    while (queued_ >= entries_.size())
        step();
}

void FileHasher::add_note(std::function<void()> note)
{
    Entry& entry = push();
    entry.note = std::move(note);
    entry.state.store(State::done, std::memory_order_relaxed);
    report_done();
    while (queued_ >= entries_.size())
        step();
}

void FileHasher::finish()
{
    while (queued_ != 0)
        step();
}

// Every step reports something, reads something or waits for another
// thread to end a file: the front entry is done, is read alone, or is (or
// waits for) a file being read side by side.
void FileHasher::step()
{
    start_files();
    Entry& front = at(0);
    bool front_read_alone = false;
    if (front.state.load(std::memory_order_acquire) == State::waiting && front.way == Way::alone)
        front_read_alone = read_alone(front);
    if (!front_read_alone) {
        take_own(front.state.load(std::memory_order_acquire) != State::done);
        if (!own_.files.empty()) {
            hooks::before_round(false, own_.files.size());
            round(own_);
            std::lock_guard<std::mutex> lock(mutex_);
            hand_back(own_);
            share_out(own_);
        } else if (front.state.load(std::memory_order_acquire) != State::done) {
            wait_for_others();
        }
    }
    report_done();
}

// Hands waiting files to the pool in order while the threads have room, up
// to the first entry that must be read alone. Only lstat() is made here:
// the thread that takes a file from the pool opens it, so that the path
// lookups of opening are shared out too.
void FileHasher::start_files()
{
    std::size_t in_flight;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        in_flight = in_flight_;
    }
    checked_.clear();
    for (std::size_t i = 0; i < queued_ && in_flight + checked_.size() < pool_.size(); ++i) {
        Entry& entry = at(i);
        if (entry.state.load(std::memory_order_acquire) != State::waiting)
            continue;
        struct stat listed;
        if (entry.way == Way::alone || !plain_file(entry.name, entry.path, listed)) {
            entry.way = Way::alone;
            break;
        }
        entry.way = Way::side_by_side;
        entry.size = listed.st_size;
        entry.state.store(State::reading, std::memory_order_relaxed);
        checked_.push_back(&entry);
        hooks::checked(entry.name);
    }
    if (checked_.empty())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Entry* entry : checked_)
            pool_[(pool_first_ + pool_count_++) % pool_.size()] = entry;
        in_flight = in_flight_ += checked_.size();
        if (idle_helpers_ != 0)
            work_.notify_all();
    }
    if (!helpers_started_ && threads_ > 1 && in_flight >= 2)
        start_helpers();
}

// The front entry, every entry before it reported: opened now (a FIFO waits
// here for its writer, as it would with any md5sum) and read to its end.
// False, with the entry left waiting, where it must wait for the files in
// flight: no descriptor is left until one of them is closed, or the caller
// closed a standard descriptor, which the open lends back to the kernel
// for a moment while no other thread may open anything.
bool FileHasher::read_alone(Entry& entry)
{
    const bool standard_input = entry.name == "-";
    if (standard_input)
        note_standard_input_read();
    else
        hooks::alone(entry.name);
    int fd = standard_input ? STDIN_FILENO : take_up_kept(entry);
    if (fd < 0) {
        if (caller_closed_standard()) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (in_flight_ != 0)
                return false;
        }
        fd = open_as_caller(entry.name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    }
    if (fd < 0) {
        const int error = errno;
        if (error == EMFILE || error == ENFILE) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (in_flight_ != 0)
                return false;
        }
        close_kept(entry);
        entry.error = error;
        entry.state.store(State::done, std::memory_order_relaxed);
        return true;
    }
    close_kept(entry);
    entry.state.store(State::done, std::memory_order_relaxed);
    unsigned char* const buffer = alone_buffer_.get();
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

// The descriptor that a read ahead kept for a file found not to be regular,
// where it reads what an open in turn would: the name still leads to what
// it opened, and that is no empty FIFO (an open waits for a writer, where
// none came yet; a FIFO that holds bytes had one, which may have gone). It
// is made to block, as an open in turn would. Otherwise -1: the name is
// opened again, and the kept descriptor closed only after that open, so
// that a FIFO keeps what is written to it meanwhile.
int FileHasher::take_up_kept(Entry& entry)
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

void FileHasher::close_kept(Entry& entry)
{
    if (entry.fd >= 0)
        close(entry.fd);
    entry.fd = -1;
}

// Moves files from the pool into `lanes` while it has room, oldest first,
// so that the files to be reported next are read first, and while more
// than `left` remain.
void FileHasher::take_locked(Lanes& lanes, std::size_t left)
{
    while (pool_count_ > left && !lanes.free_buffers.empty()) {
        Entry* const entry = pool_[pool_first_];
        pool_first_ = (pool_first_ + 1) % pool_.size();
        --pool_count_;
        entry->buffer = lanes.free_buffers.back();
        lanes.free_buffers.pop_back();
        lanes.files.push_back(entry);
        if (entry->fd >= 0)
            ++lanes.open;
    }
}

// Where another thread has nothing to do and the pool is empty, gives it
// the first half of the files in `lanes`, each as far as it has been read
// (its descriptor, count and context go with it, and a round leaves
// nothing in its chunk): so that when this thread falls behind, sharing
// its CPU with other work, no other thread waits idle for files it holds,
// however big they are. With mutex_ held, between rounds. Whether it gave
// any: the files are then the idle thread's to take, not this one's.
bool FileHasher::share_out(Lanes& lanes)
{
    if (pool_count_ != 0 || lanes.files.size() < 2 || (idle_helpers_ == 0 && !waiting_))
        return false;
    const std::size_t given = lanes.files.size() / 2;
    for (std::size_t i = 0; i < given; ++i) {
        Entry* const entry = lanes.files[i];
        lanes.free_buffers.push_back(entry->buffer);
        entry->buffer = nullptr;
        if (entry->fd >= 0)
            --lanes.open;
        pool_[(pool_first_ + pool_count_++) % pool_.size()] = entry;
    }
    lanes.files.erase(lanes.files.begin(), lanes.files.begin() + static_cast<std::ptrdiff_t>(given));
    if (idle_helpers_ != 0)
        work_.notify_all();
    if (waiting_)
        handed_back_.notify_one();
    return true;
}

// Beside helpers, the calling thread takes only what they could not take
// in their next two rounds: it has the lstat() calls and the reports to
// make, and a helper that finds the pool empty waits for them. Where it
// would otherwise wait for them (`idle`), it takes whatever is left.
void FileHasher::take_own(bool idle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    take_locked(own_, 2 * max_files * helpers_.size());
    if (own_.files.empty() && idle)
        take_locked(own_, 0);
}

// Opens a file that lstat() found regular, by the name that ends in no
// link. O_NOFOLLOW and O_NONBLOCK: should the name have become a link or a
// FIFO since, the open must not lead anywhere unchecked nor wait for a
// writer out of turn (and round() sends back a FIFO, which then gives
// nothing). No fstat() checks it again: on a small file that costs a
// seventh of the tool's time. False where it must wait for one of the
// thread's own files to close (the entry stays side by side) or is to be
// tried again alone, in its turn, which gives the error as things stand then.
bool FileHasher::open_side_by_side(Lanes& lanes, Entry& entry)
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

// One chunk from every file in `lanes`, hashed side by side; files that end
// are finalized side by side. They, and the files sent back to be read
// alone, wait in lanes.finished for hand_back().
void FileHasher::round(Lanes& lanes)
{
    lanes.pieces.clear();
    lanes.ended.clear();
    std::size_t kept = 0;
    for (Entry* const entry : lanes.files) {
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

// Reads the next chunk of an open file into lanes.pieces (and its context
// into lanes.ended where that is its end), and says what the file is next.
// A file that fails before its first byte, gives nothing where lstat() saw
// bytes, or gives more than lstat() saw and is not a regular file (fstat(),
// made only then) was emptied, or the name leads elsewhere since: a FIFO,
// socket or terminal fails pread() with nothing taken from it, a directory
// fails, a device gives what it gives. It is read again alone, in its turn,
// from the start.
FileHasher::State FileHasher::read_chunk(Lanes& lanes, Entry& entry)
{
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

// Whether an open file is still a regular one, its size then taken as the
// one to reach.
bool FileHasher::still_regular(Entry& entry)
{
    struct stat now;
    if (fstat(entry.fd, &now) != 0 || !S_ISREG(now.st_mode))
        return false;
    entry.size = now.st_size;
    return true;
}

// Gives the files that the last round ended back to the calling thread.
// With mutex_ held.
void FileHasher::hand_back(Lanes& lanes)
{
    if (lanes.finished.empty())
        return;
    for (const auto& file : lanes.finished)
        file.first->state.store(file.second, std::memory_order_release);
    in_flight_ -= lanes.finished.size();
    lanes.finished.clear();
    ++handed_back_count_;
    if (waiting_)
        handed_back_.notify_one();
}

// Until a helper hands a file back, or shares files out.
void FileHasher::wait_for_others()
{
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_ = true;
    handed_back_.wait(lock, [this] { return handed_back_count_ != seen_handed_back_ || pool_count_ != 0; });
    waiting_ = false;
    seen_handed_back_ = handed_back_count_;
}

// The threads beyond the caller's, each on a stack of its own: qemu-user
// cannot start an ARM thread on a stack that the C library allocates. Each
// helper's lanes are made here, with as many chunks as memory allows. Those
// that cannot be started (no memory for a stack or one chunk, or no thread
// to be had) are done without.
void FileHasher::start_helpers()
{
    helpers_started_ = true;
    helpers_.reserve(threads_ - 1);
    for (unsigned i = 1; i < threads_; ++i) {
        if (!can_allocate(helper_stack_size + chunk_size))
            return;
        std::unique_ptr<Helper> helper(new Helper{this, std::unique_ptr<Lanes>(new Lanes(max_files)), pthread_t(), nullptr});
        void* const stack =
            mmap(nullptr, helper_stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (stack == MAP_FAILED)
            return;
        helper->stack = stack;
        pthread_attr_t attributes;
        const bool started = pthread_attr_init(&attributes) == 0 &&
                             pthread_attr_setstack(&attributes, stack, helper_stack_size) == 0 &&
                             pthread_create(&helper->thread, &attributes, helper_main, helper.get()) == 0;
        pthread_attr_destroy(&attributes);
        if (!started) {
            munmap(stack, helper_stack_size);
            return;
        }
        helpers_.push_back(std::move(helper));
    }
}

void* FileHasher::helper_main(void* helper)
{
    Helper& self = *static_cast<Helper*>(helper);
    self.hasher->help(*self.lanes);
    return nullptr;
}

// A helper thread: takes files from the pool into lanes of its own, reads
// and hashes them round by round, and hands back those that end.
void FileHasher::help(Lanes& lanes)
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        hand_back(lanes);
        if (!share_out(lanes))
            take_locked(lanes, 0);
        if (lanes.files.empty()) {
            if (stopping_)
                return;
            ++idle_helpers_;
            work_.wait(lock);
            --idle_helpers_;
            continue;
        }
        lock.unlock();
        hooks::before_round(true, lanes.files.size());
        round(lanes);
        lock.lock();
    }
}

// Reports the entries at the front that are done, then writes their lines
// out together.
void FileHasher::report_done()
{
    while (queued_ != 0 && at(0).state.load(std::memory_order_acquire) == State::done) {
        Entry& entry = at(0);
        if (entry.note) {
            entry.note();
            entry.note = nullptr;
        } else {
            // Only a file read to its end has a finalized context.
            entry.report(Result{entry.name, entry.error, entry.context.bytes(), entry.has_data ? entry.data : nullptr});
        }
        first_ = (first_ + 1) % entries_.size();
        --queued_;
    }
    write_lines();
}

} // namespace md5sum
