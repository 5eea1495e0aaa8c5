// What allocates: a counting operator new for the whole test program shows
// that a context's life allocates nothing, and that the text forms allocate
// only the strings they return (and the parameter a by-value call copies).
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <sstream>
#include <string>

#include "md5.h"

namespace {

// Counted only while a test looks, so that the test framework's own
// allocations do not count.
bool counting = false;
unsigned allocations = 0;

} // namespace

void* operator new(std::size_t size)
{
    if (counting)
        ++allocations;
    if (void* block = std::malloc(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept
{
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}

namespace {

// Allocations made by `action`.
template <class Action>
unsigned allocations_of(Action action)
{
    allocations = 0;
    counting = true;
    action();
    counting = false;
    return allocations;
}

// Longer than any C++ runtime keeps inside the string object itself.
const std::string long_text(100, 'x');

TEST(Allocations, ContextLifeAllocatesNothing)
{
    EXPECT_EQ(allocations_of([] {
        MD5 context;
        context.init();
        context.update("abc", 3);
        context.update(reinterpret_cast<const unsigned char*>(long_text.data()), 100);
        MD5 copy = context;
        copy.finalize();
        MD5 others[40];
        MD5::Piece pieces[40];
        MD5* pointers[40];
        for (int i = 0; i < 40; ++i) {
            pieces[i] = {&others[i], reinterpret_cast<const unsigned char*>(long_text.data()), 100};
            pointers[i] = &others[i];
        }
        MD5::update_many(pieces, 40);
        MD5::finalize_many(pointers, 40);
        MD5 whole(long_text);
    }), 0u);
}

TEST(Allocations, TextFormsAllocateTheirResultOnly)
{
    MD5 context(long_text);
    EXPECT_EQ(allocations_of([&] { std::string text = context.hexdigest(); }), 1u);
    // The parameter's copy and the result.
    EXPECT_EQ(allocations_of([] { std::string text = md5(long_text); }), 2u);
    std::ostringstream out;
    out << std::string(64, ' '); // the stream's own buffer, before counting
    out.str(std::string(64, ' '));
    EXPECT_EQ(allocations_of([&] { out << context; }), 1u); // the temporary text
}

} // namespace
