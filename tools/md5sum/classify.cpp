#include "classify.h"

#include <sys/vfs.h>
#include <unistd.h>

namespace md5sum {

namespace {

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

} // namespace

bool FilesystemTypes::made_up(dev_t device, const std::string& path)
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

bool plain_file(const std::string& name, std::string& path, struct stat& status, FilesystemTypes& filesystems,
                const Output& output)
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
        if (links == max_links || filesystems.made_up(status.st_dev, folder_of(path)) || !follow(path, status))
            return false;
    }
    return S_ISREG(status.st_mode) && !filesystems.made_up(status.st_dev, path) && !output.written_by_tool(status);
}

} // namespace md5sum
