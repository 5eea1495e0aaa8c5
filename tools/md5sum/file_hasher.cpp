#include "file_hasher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "output.h"

namespace md5sum {

namespace {

// Files hashed at once and the bytes read from each per round, chosen by
// measurement (see the README); the queue's length keeps every file slot
// busy without holding more than a few rounds of entries.
const std::size_t max_files = 32;
const std::size_t chunk_size = 128 * 1024;
const std::size_t max_queued = 4 * max_files;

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

ssize_t read_some(int fd, unsigned char* buffer)
{
    ssize_t got;
    do
        got = read(fd, buffer, chunk_size);
    while (got < 0 && errno == EINTR);
    return got;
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
// path_ is then a name for it that ends in no symbolic link, and `status`
// its lstat(). Links are followed here, one by one, so that a last link on
// /proc (a descriptor, /dev/stdin, /proc/self/fd/N by any spelling) is seen
// for what it is; the files the tool's own output reaches are known by
// device and inode.
bool FileHasher::plain_file(const std::string& name, struct stat& status)
{
    if (name == "-")
        return false;
    path_ = name;
    for (int links = 0;; ++links) {
        if (lstat(path_.c_str(), &status) != 0)
            return false;
        if (!S_ISLNK(status.st_mode))
            break;
        // A link is on its folder's filesystem.
        if (links == max_links || made_up(status.st_dev, folder_of(path_)) || !follow(path_, status))
            return false;
    }
    return S_ISREG(status.st_mode) && !made_up(status.st_dev, path_) && !written_by_tool(status);
}

// The buffers are left uninitialised: zeroing them would touch every page,
// which costs more than hashing a thousand small files.
FileHasher::FileHasher() : buffers_(new unsigned char[max_files * chunk_size]), entries_(max_queued + 1)
{
    for (std::size_t i = 0; i < max_files; ++i)
        free_buffers_.push_back(&buffers_[i * chunk_size]);
}

// The next room in the ring, made ready for a new entry.
FileHasher::Entry& FileHasher::push()
{
    Entry& entry = at(queued_++);
    entry.state = State::waiting;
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
    while (queued_ > max_queued)
        step();
}

void FileHasher::add_note(std::function<void()> note)
{
    Entry& entry = push();
    entry.note = std::move(note);
    entry.state = State::done;
    report_done();
    while (queued_ > max_queued)
        step();
}

void FileHasher::finish()
{
    while (queued_ != 0)
        step();
}

// Every step reports something or reads something: the front entry is done,
// is read alone, or is (or waits for) a file being read side by side.
void FileHasher::step()
{
    start_files();
    Entry& front = at(0);
    if (front.state == State::waiting && front.way == Way::alone)
        read_alone(front);
    else
        read_side_by_side();
    report_done();
}

// Opens waiting files in order while slots are free, up to the first entry
// that must be read alone.
void FileHasher::start_files()
{
    for (std::size_t i = 0; i < queued_; ++i) {
        Entry& entry = at(i);
        if (entry.state != State::waiting)
            continue;
        if (entry.way == Way::alone || free_buffers_.empty())
            return;
        if (!open_side_by_side(entry))
            return;
    }
}

// False where the entry must wait: it is to be read alone, or no descriptor
// is left until another file closes.
bool FileHasher::open_side_by_side(Entry& entry)
{
    struct stat listed;
    if (!plain_file(entry.name, listed)) {
        entry.way = Way::alone;
        return false;
    }
    // O_NONBLOCK and O_NOFOLLOW: should the name have become a FIFO or a
    // link since lstat(), opening it must not wait for a writer out of turn
    // nor lead anywhere unchecked (and read_side_by_side() sends back what
    // then gives nothing). No fstat() checks it again: on a small file that
    // costs a seventh of the tool's time. A file that cannot be opened now
    // is tried again in its turn, which gives the error as things stand then.
    const int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if ((errno == EMFILE || errno == ENFILE) && free_buffers_.size() < max_files)
            return false;
        entry.way = Way::alone;
        return false;
    }
    entry.way = Way::side_by_side;
    entry.fd = fd;
    entry.size = listed.st_size;
    entry.buffer = free_buffers_.back();
    free_buffers_.pop_back();
    entry.state = State::reading;
    return true;
}

// The front entry, when nothing else is open: opened now (a FIFO waits here
// for its writer, as it would with any md5sum) and read to its end.
void FileHasher::read_alone(Entry& entry)
{
    const bool standard_input = entry.name == "-";
    if (standard_input)
        note_standard_input_read();
    const int fd = standard_input ? STDIN_FILENO : open(entry.name.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    entry.state = State::done;
    if (fd < 0) {
        entry.error = errno;
        return;
    }
    unsigned char* const buffer = free_buffers_.back();
    ssize_t got;
    while ((got = read_some(fd, buffer)) > 0)
        entry.context.update(buffer, static_cast<MD5::size_type>(got));
    if (got < 0)
        entry.error = errno;
    else
        entry.context.finalize();
    if (!standard_input)
        close(fd);
}

// One chunk from every file being read, hashed side by side; files that end
// are finalized side by side.
void FileHasher::read_side_by_side()
{
    pieces_.clear();
    ended_.clear();
    for (std::size_t i = 0; i < queued_; ++i) {
        Entry& entry = at(i);
        if (entry.state != State::reading)
            continue;
        const ssize_t got = read_some(entry.fd, entry.buffer);
        // Nothing where lstat() saw bytes: the file was emptied, or the
        // name now leads to a FIFO or device. Nothing is taken from it
        // yet, so it is read again, alone, in its turn.
        if (entry.done == 0 && entry.size != 0 && (got == 0 || (got < 0 && errno == EAGAIN))) {
            close_file(entry);
            entry.state = State::waiting;
            entry.way = Way::alone;
            continue;
        }
        if (got > 0) {
            pieces_.push_back({&entry.context, entry.buffer, static_cast<MD5::size_type>(got)});
            entry.done += got;
            // A short read that brings the file to the size it had when
            // opened is its end: the read that would return 0 is spared. The
            // buffer stays as it is until the next round opens files.
            if (static_cast<std::size_t>(got) < chunk_size && entry.done == entry.size) {
                ended_.push_back(&entry.context);
                close_file(entry);
            }
            continue;
        }
        if (got < 0)
            entry.error = errno;
        else
            ended_.push_back(&entry.context);
        close_file(entry);
    }
    MD5::update_many(pieces_.data(), static_cast<unsigned>(pieces_.size()));
    MD5::finalize_many(ended_.data(), static_cast<unsigned>(ended_.size()));
}

void FileHasher::close_file(Entry& entry)
{
    close(entry.fd);
    entry.fd = -1;
    free_buffers_.push_back(entry.buffer);
    entry.buffer = nullptr;
    entry.state = State::done;
}

// Reports the entries at the front that are done, then writes their lines
// out together.
void FileHasher::report_done()
{
    while (queued_ != 0 && at(0).state == State::done) {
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
