// The memory a thread reads its files' chunks into.
#pragma once

#include <cstddef>

namespace md5sum {

// `size` bytes, uninitialised, to be had in pages of 2 MiB once large files
// fill them. The first reads of large files touch a thread's chunks in
// full, and each 4 KiB page touched for the first time is a fault: on the
// virtual machines md5sum often runs in, one costs about 16 microseconds,
// so 4 MiB of chunks cost about as much as reading 16 MiB from the page
// cache, and a second thread that shares one CPU with the first pays that
// again. In 2 MiB pages the same memory costs about a fiftieth of that.
// Small files touch one page of each chunk and leave the rest unmapped, so
// for them the pages stay small. Where memory is short, allocation fails
// as `new` does.
class ChunkMemory {
public:
    explicit ChunkMemory(std::size_t size);
    ~ChunkMemory();
    ChunkMemory(const ChunkMemory&) = delete;
    ChunkMemory& operator=(const ChunkMemory&) = delete;

    unsigned char* get() const { return bytes_; }

    // Whole chunks are about to be read: from now on, the memory not yet
    // touched comes in pages of 2 MiB where the kernel gives them for the
    // asking (transparent huge pages on request).
    void expect_whole_chunks();

private:
    bool aligned() const { return huge_size_ != 0; }

    unsigned char* bytes_;
    // The size rounded up to whole huge pages, where the memory starts on
    // one (posix_memalign()); 0 where it came from `new`.
    std::size_t huge_size_;
    bool advised_ = false;
};

} // namespace md5sum
