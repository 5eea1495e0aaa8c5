// The context's binary layout and its open/final lifecycle.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "fields.h"
#include "md5.h"
#include "test_data.h"

namespace {

// Callers compiled against the header reserve the context themselves, so its
// size, alignment and field positions are part of the binary interface.
static_assert(sizeof(MD5) == 108, "MD5 must stay 108 bytes");
static_assert(alignof(MD5) == 4, "MD5 must stay 4-byte aligned");
// Trivial copying is what allows a context to be duplicated in mid-message by plain assignment, as
// the tests below do when they keep a `before` or `dirty` copy: the buffer, count and chaining
// state travel together and nothing is shared afterwards.
static_assert(std::is_trivially_copyable<MD5>::value, "MD5 is copied byte for byte");
static_assert(std::is_trivially_destructible<MD5>::value, "MD5 has no destructor of its own");
static_assert(!std::is_polymorphic<MD5>::value, "MD5 has nothing virtual");
static_assert(std::is_standard_layout<MD5>::value, "MD5 has a C-like layout");

// The chaining values init() stores, which are the starting values RFC 1321 prescribes.
const std::uint32_t initial_state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
const char abc_digest[] = "900150983cd24fb0d6963f7d28e17f72";

// Checks just what init() sets. The buffer and digest are left out because init() does not write
// them: in a new context they are indeterminate, and in a reused one they keep their old bytes.
void expect_initial(const Fields& fields)
{
    EXPECT_FALSE(fields.finalized);
    EXPECT_EQ(fields.count[0], 0u);
    EXPECT_EQ(fields.count[1], 0u);
    EXPECT_EQ(0, std::memcmp(fields.state, initial_state, sizeof initial_state));
}

// Field by field: the padding bytes before `count` hold nothing.
bool same_bytes(const MD5& a, const MD5& b)
{
    const Fields x = fields_of(a), y = fields_of(b);
    return std::memcmp(x.digest, y.digest, sizeof x.digest) == 0 && x.finalized == y.finalized &&
           std::memcmp(x.buffer, y.buffer, sizeof x.buffer) == 0 &&
           std::memcmp(x.count, y.count, sizeof x.count) == 0 &&
           std::memcmp(x.state, y.state, sizeof x.state) == 0;
}

TEST(Lifecycle, FieldsSitWhereTheLayoutSays)
{
    MD5 context;
    expect_initial(fields_of(context));

    // Three bytes complete no block, so they wait at the start of the buffer and the state does
    // not move.
    context.update("abc", 3);
    const Fields open = fields_of(context);
    EXPECT_EQ(0, std::memcmp(open.buffer, "abc", 3));
    // The count is in bits: add_length shifts the length left by 3, so 3 bytes give 24.
    EXPECT_EQ(open.count[0], 24u);

    context.finalize();
    const Fields final = fields_of(context);
    EXPECT_TRUE(final.finalized);
    const unsigned char expected[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                        0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    EXPECT_EQ(0, std::memcmp(final.digest, expected, 16));
    // The state keeps the final chaining values, which are the digest's
    // words, least significant byte first.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(final.state[i], std::uint32_t(expected[4 * i]) | std::uint32_t(expected[4 * i + 1]) << 8 |
                                      std::uint32_t(expected[4 * i + 2]) << 16 |
                                      std::uint32_t(expected[4 * i + 3]) << 24);
}

// Before conclude() wipes it, the buffer holds the eight letters, the 0x80 byte, zeros and the bit
// count 64, so the zeros found here can only come from that last step.
TEST(Lifecycle, FinalizeClearsBufferAndCount)
{
    MD5 context;
    context.update("abcdefgh", 8);
    const Fields fields = fields_of(context.finalize());
    const unsigned char zeros[64] = {};
    EXPECT_EQ(0, std::memcmp(fields.buffer, zeros, 64));
    EXPECT_EQ(fields.count[0], 0u);
    EXPECT_EQ(fields.count[1], 0u);
}

TEST(Lifecycle, HexdigestIsEmptyWhileOpen)
{
    MD5 context;
    EXPECT_EQ(context.hexdigest(), "");
    context.update("abc", 3);
    EXPECT_EQ(context.hexdigest(), "");
    EXPECT_EQ(context.finalize().hexdigest(), abc_digest);
}

// The constructor that takes a string already finalizes, so the call below is the second one. It
// must return before padding: the count is 0 by then, and another pass would compress an empty
// message's padding block into the state and overwrite the digest.
TEST(Lifecycle, SecondFinalizeReturnsTheSameContextUnchanged)
{
    MD5 context("abc");
    const MD5 before = context;
    EXPECT_EQ(&context.finalize(), &context);
    EXPECT_TRUE(same_bytes(context, before));
    EXPECT_EQ(context.hexdigest(), abc_digest);
}

// update() does not look at `finalized`, so it goes on counting, buffering and compressing from
// the final chaining values. The digest is written only by finalize(), which returns early here,
// so hexdigest() keeps giving the old text.
TEST(Lifecycle, UpdateAfterFinalizeMovesStateButNotTheDigest)
{
    MD5 context("abc");
    const Fields final = fields_of(context);

    const auto block = random_bytes(64 + 5, 3);
    // finalize() left the count at 0, so the first 64 bytes fill and compress one block, and the
    // other 5 wait at the start of the buffer.
    context.update(block.data(), static_cast<MD5::size_type>(block.size()));
    const Fields moved = fields_of(context);
    EXPECT_TRUE(moved.finalized);
    EXPECT_EQ(moved.count[0], 8u * 69);
    EXPECT_EQ(0, std::memcmp(moved.buffer, block.data() + 64, 5));
    EXPECT_NE(0, std::memcmp(moved.state, final.state, sizeof final.state));
    EXPECT_EQ(0, std::memcmp(moved.digest, final.digest, 16));
    EXPECT_EQ(context.hexdigest(), abc_digest);

    const MD5 before = context;
    context.finalize();
    EXPECT_TRUE(same_bytes(context, before));
}

TEST(Lifecycle, InitKeepsBufferAndDigestButReopens)
{
    MD5 context("abc");
    // Puts nonzero bytes into the buffer that finalize() had cleared; without them the comparison
    // below could not tell whether init() leaves the buffer alone.
    context.update("xyz", 3);
    const Fields before = fields_of(context);

    context.init();
    const Fields after = fields_of(context);
    expect_initial(after);
    EXPECT_EQ(0, std::memcmp(after.digest, before.digest, 16));
    EXPECT_EQ(0, std::memcmp(after.buffer, before.buffer, 64));
    EXPECT_EQ(context.hexdigest(), "");

    // The leftover "xyz" must not matter: with the count back at 0 the new message is stored over
    // it from byte 0.
    context.update("message digest", 14);
    EXPECT_EQ(context.finalize().hexdigest(), "f96b697d7cb7938d525a2f31aaf161d0");
}

// The 64-bit bit count: the low word carries into the high word, and the
// whole count wraps modulo 2^64.
TEST(Lifecycle, BitCountCarriesAndWraps)
{
    struct Case {
        std::uint32_t low, high;
        MD5::size_type length;
        std::uint32_t expected_low, expected_high;
    };
    // Adding 1 byte (8 bits) to 0xfffffff8 gives 0 and a carry, which turns a high word of 7 into
    // 8 and one of 0xffffffff into 0. Adding 40 bytes (0x140 bits) to 0xffffff00 leaves 0x40 and a
    // carry; the last case has no carry.
    const Case cases[] = {
        {0xfffffff8u, 0, 1, 0, 1},
        {0xfffffff8u, 7, 1, 0, 8},
        {0xfffffff8u, 0xffffffffu, 1, 0, 0},
        {0xffffff00u, 0, 40, 0x40, 1},
        {0, 0, 40, 320, 0},
    };
    const auto bytes = random_bytes(64, 5);
    for (const Case& c : cases) {
        MD5 context;
        Fields fields = fields_of(context);
        // The preset count also decides how many bytes update() takes to be waiting: 0xfffffff8
        // bits means 63, so a single byte completes a block. That block is mostly bytes nobody
        // stored, which is why only the count is checked afterwards.
        fields.count[0] = c.low;
        fields.count[1] = c.high;
        set_fields(context, fields);
        context.update(bytes.data(), c.length);
        const Fields after = fields_of(context);
        EXPECT_EQ(after.count[0], c.expected_low) << std::hex << c.low << " + " << c.length;
        EXPECT_EQ(after.count[1], c.expected_high) << std::hex << c.high << " + " << c.length;
    }
}

// Padding keeps only the waiting bytes: whatever lies in the buffer after
// them (a fresh context's indeterminate bytes, an earlier block) is never
// part of the digest.
TEST(Lifecycle, PaddingIgnoresBufferBytesPastTheWaitingOnes)
{
    // Lengths 0 to 129 pass twice through 56 to 63 waiting bytes, where the bit count needs a
    // block of its own and the padding runs to the end of the buffer.
    const auto bytes = random_bytes(130, 21);
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        MD5 clean;
        clean.update(bytes.data(), static_cast<MD5::size_type>(length));
        MD5 dirty = clean;
        Fields fields = fields_of(dirty);
        // `length % 64` is the number of waiting bytes, so the fill starts right behind them; at
        // length 64 none wait and the whole buffer is overwritten.
        for (std::size_t i = length % 64; i < 64; ++i)
            fields.buffer[i] = 0xa5;
        set_fields(dirty, fields);
        EXPECT_EQ(dirty.finalize().hexdigest(), clean.finalize().hexdigest()) << "length " << length;
    }
}

} // namespace
