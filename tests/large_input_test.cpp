// Inputs too large for one 32-bit update().
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "md5.h"
#include "oracle.h"

namespace {

TEST(LargeInput, StringLongerThanFourGiB)
{
    if (sizeof(std::size_t) <= 4)
        GTEST_SKIP() << "a string cannot reach 4 GiB on this build";

    const std::uint64_t length = (std::uint64_t(1) << 32) + 5;
    // A random tile whose size is no multiple of 64, so that no two blocks repeat.
    const auto tile = random_bytes(65537, 11);
    std::string text(static_cast<std::size_t>(length), '\0');
    for (std::size_t at = 0; at < text.size(); at += tile.size())
        std::memcpy(&text[at], tile.data(), std::min(tile.size(), text.size() - at));

    const std::string expected = oracle_md5(text.data(), text.size());
    EXPECT_EQ(MD5(text).hexdigest(), expected);
    EXPECT_EQ(md5(text), expected);
}

} // namespace
