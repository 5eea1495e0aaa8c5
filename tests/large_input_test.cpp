// Inputs large enough to move the high word of the bit count, or too large
// for one 32-bit update().
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "md5.h"
#include "oracle.h"

namespace {

// A random tile whose size is no multiple of 64, so that no two blocks repeat.
void fill_with_tiles(char* out, std::size_t size)
{
    const auto tile = random_bytes(65537, 11);
    for (std::size_t at = 0; at < size; at += tile.size())
        std::memcpy(out + at, tile.data(), std::min(tile.size(), size - at));
}

TEST(LargeInput, OneUpdateOfMoreThan512MiB)
{
    // length >> 29 is 1: the high count word moves within a single call.
    const MD5::size_type length = (MD5::size_type(1) << 29) + 3;
    std::vector<char> bytes(length);
    fill_with_tiles(bytes.data(), bytes.size());

    MD5 context;
    context.update(bytes.data(), length);
    EXPECT_EQ(context.finalize().hexdigest(), oracle_md5(bytes.data(), bytes.size()));
}

TEST(LargeInput, StringLongerThanFourGiB)
{
    if (sizeof(std::size_t) <= 4)
        GTEST_SKIP() << "a string cannot reach 4 GiB on this build";

    const std::uint64_t length = (std::uint64_t(1) << 32) + 5;
    std::string text(static_cast<std::size_t>(length), '\0');
    fill_with_tiles(&text[0], text.size());

    const std::string expected = oracle_md5(text.data(), text.size());
    EXPECT_EQ(MD5(text).hexdigest(), expected);
    EXPECT_EQ(md5(text), expected);
}

} // namespace
