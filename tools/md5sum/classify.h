// Whether a name may be read ahead of its turn: a regular file, reached by
// a path that ends in no link, on a filesystem that holds what it says.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "output.h"

namespace md5sum {

// The filesystem type of the last device asked about: files listed
// together mostly share one, and statfs() is then made once. The caller
// keeps it from name to name.
class FilesystemTypes {
public:
    // Whether `path`, on `device`, lies on a filesystem that the kernel
    // makes up as it is read (proc, sysfs), where sizes are not what a read
    // gives and links may lead to the process's own descriptors.
    bool made_up(dev_t device, const std::string& path);

private:
    dev_t device_ = 0;
    bool device_known_ = false, device_made_up_ = false;
};

// Whether `name` leads to a regular file that may be read ahead of its
// turn; `path` is then a name for it that ends in no symbolic link, and
// `status` its lstat(). Links are followed here, one by one, so that a
// last link on /proc (a descriptor, /dev/stdin, /proc/self/fd/N by any
// spelling) is seen for what it is; the files that `output` writes to are
// known by device and inode. Touches nothing but its arguments.
bool plain_file(const std::string& name, std::string& path, struct stat& status, FilesystemTypes& filesystems,
                const Output& output);

} // namespace md5sum
