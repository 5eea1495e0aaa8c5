#include "chunk_memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace md5sum {

namespace {

const std::size_t huge_page = 2 * 1024 * 1024;

} // namespace

// Memory smaller than a huge page gains nothing from one. Aligned memory
// costs up to a huge page more address space; where a limit leaves no room
// for that, it is had without. posix_memalign() fails quietly, where an
// aligned `new` would call the new-handler, which ends the program.
ChunkMemory::ChunkMemory(std::size_t size) : bytes_(nullptr), huge_size_(0)
{
    if (size >= huge_page) {
        const std::size_t whole_pages = (size + huge_page - 1) / huge_page * huge_page;
        void* aligned;
        if (posix_memalign(&aligned, huge_page, whole_pages) == 0) {
            bytes_ = static_cast<unsigned char*>(aligned);
            huge_size_ = whole_pages;
            return;
        }
    }
    bytes_ = static_cast<unsigned char*>(::operator new(size));
}

ChunkMemory::~ChunkMemory()
{
    if (aligned())
        std::free(bytes_);
    else
        ::operator delete(bytes_);
}

// The advice is only advice: a kernel without huge pages (Android's, most
// often) refuses it and gives small pages, and so does one that has none
// free.
void ChunkMemory::expect_whole_chunks()
{
    if (aligned() && !advised_) {
        madvise(bytes_, huge_size_, MADV_HUGEPAGE);
        advised_ = true;
    }
}

} // namespace md5sum
