#include "file_hasher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "output.h"

namespace md5sum {

namespace {

// Files hashed at once and the bytes read from each per round, chosen by
// measurement (see the README); the queue's length keeps every file slot
// busy without holding more than a few rounds of entries.
const std::size_t max_files = 32;
const std::size_t chunk_size = 128 * 1024;
const std::size_t max_queued = 4 * max_files;

bool starts_with(const std::string& text, const char* prefix)
{
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Whether `name` is a regular file whose bytes stay put while it is read:
// not a pipe, device or directory, and not a file that the kernel makes up
// as it is read (/proc, /sys), nor another name for one of the process's
// own descriptors.
bool plain_file(const std::string& name, struct stat& status)
{
    if (name == "-" || name == "/dev/stdin" || starts_with(name, "/dev/fd/") || starts_with(name, "/proc/"))
        return false;
    if (stat(name.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    // Files listed together mostly share a filesystem: its type is asked
    // once per device in a row, not once per file.
    static dev_t last_device;
    static bool last_known = false, last_made_up = false;
    if (!last_known || status.st_dev != last_device) {
        const unsigned long proc_magic = 0x9fa0, sysfs_magic = 0x62656572;
        struct statfs filesystem;
        if (statfs(name.c_str(), &filesystem) != 0)
            return false;
        const unsigned long type = static_cast<unsigned long>(filesystem.f_type);
        last_device = status.st_dev;
        last_known = true;
        last_made_up = type == proc_magic || type == sysfs_magic;
    }
    return !last_made_up;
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

// The buffers are left uninitialised: zeroing them would touch every page,
// which costs more than hashing a thousand small files.
FileHasher::FileHasher() : buffers_(new unsigned char[max_files * chunk_size])
{
    for (std::size_t i = 0; i < max_files; ++i)
        free_buffers_.push_back(&buffers_[i * chunk_size]);
}

void FileHasher::add(const std::string& name, Report report)
{
    Entry entry;
    entry.name = name;
    entry.report = std::move(report);
    queue_.push_back(std::move(entry));
    while (queue_.size() > max_queued)
        step();
}

void FileHasher::add_note(std::function<void()> note)
{
    Entry entry;
    entry.report = [note](const Result&) { note(); };
    entry.state = State::done;
    queue_.push_back(std::move(entry));
    report_done();
    while (queue_.size() > max_queued)
        step();
}

void FileHasher::finish()
{
    while (!queue_.empty())
        step();
}

// Every step reports something or reads something: the front entry is done,
// is read alone, or is (or waits for) a file being read side by side.
void FileHasher::step()
{
    start_files();
    Entry& front = queue_.front();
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
    for (Entry& entry : queue_) {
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
    // O_NONBLOCK: should the name have become a FIFO since stat(), opening
    // it must not wait for a writer out of turn.
    const int fd = open(entry.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if ((errno == EMFILE || errno == ENFILE) && free_buffers_.size() < max_files)
            return false;
        entry.error = errno;
        entry.state = State::done;
        return true;
    }
    struct stat opened;
    if (fstat(fd, &opened) != 0 || opened.st_dev != listed.st_dev || opened.st_ino != listed.st_ino ||
        !S_ISREG(opened.st_mode)) {
        close(fd);
        entry.way = Way::alone;
        return false;
    }
    entry.way = Way::side_by_side;
    entry.fd = fd;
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
    for (Entry& entry : queue_) {
        if (entry.state != State::reading)
            continue;
        const ssize_t got = read_some(entry.fd, entry.buffer);
        if (got > 0) {
            pieces_.push_back({&entry.context, entry.buffer, static_cast<MD5::size_type>(got)});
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

void FileHasher::report_done()
{
    while (!queue_.empty() && queue_.front().state == State::done) {
        // Only a file read to its end has a finalized context, and only a
        // finalized context has a hexdigest.
        Entry& entry = queue_.front();
        entry.report(Result{entry.error, entry.context.hexdigest()});
        queue_.pop_front();
    }
}

} // namespace md5sum
