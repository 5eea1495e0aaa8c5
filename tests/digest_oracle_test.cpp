// The same bytes, however they are cut into pieces, give OpenSSL's digest.
#include <gtest/gtest.h>

#include <random>

#include "md5.h"
#include "oracle.h"

namespace {

// Every length up to 16 blocks covers the 55/56/64-byte padding edges of
// many blocks and every buffer fill level.
const std::size_t longest = 1024;

// One call for the whole message: from 64 bytes on, the first block goes through the buffer and
// any further whole blocks are compressed where they lie in `bytes`.
std::string digest_whole(const std::vector<unsigned char>& bytes, std::size_t length)
{
    MD5 context;
    context.update(bytes.data(), static_cast<MD5::size_type>(length));
    return context.finalize().hexdigest();
}

// Sends single bytes through the `char` form, so every block is gathered in the buffer and each
// 64th byte completes one with nothing left over.
std::string digest_byte_by_byte(const std::vector<unsigned char>& bytes, std::size_t length)
{
    MD5 context;
    const char* text = reinterpret_cast<const char*>(bytes.data());
    for (std::size_t i = 0; i < length; ++i)
        context.update(text + i, 1);
    return context.finalize().hexdigest();
}

// Pieces of random sizes, a quarter of them empty, each through a random one
// of the two update forms; an empty piece is sometimes a null pointer.
std::string digest_random_pieces(const std::vector<unsigned char>& bytes, std::size_t length,
                                 std::mt19937& generator)
{
    // Up to 150 bytes, so that a piece can complete the waiting block and still hold whole blocks
    // behind it: with 63 bytes waiting, 1 completes the block, 128 make two more and 21 are kept.
    std::uniform_int_distribution<std::size_t> piece_size(1, 150);
    MD5 context;
    std::size_t done = 0;
    while (done < length) {
        // An empty piece leaves `done` where it is, so the loop just draws again; the minimum
        // keeps the last piece within `length`.
        std::size_t size = generator() % 4 == 0 ? 0 : std::min(piece_size(generator), length - done);
        const unsigned char* piece = bytes.data() + done;
        if (size == 0 && generator() % 2 == 0)
            piece = nullptr;
        if (generator() % 2 == 0)
            context.update(piece, static_cast<MD5::size_type>(size));
        else
            context.update(reinterpret_cast<const char*>(piece), static_cast<MD5::size_type>(size));
        done += size;
    }
    // A closing empty piece must change nothing, even when no bytes wait because `length` is a
    // multiple of 64.
    context.update(static_cast<const unsigned char*>(nullptr), 0);
    return context.finalize().hexdigest();
}

TEST(DigestMatchesOracle, WholeByteByByteAndRandomPieces)
{
    const auto bytes = random_bytes(longest, 1321);
    // One generator serves all lengths and rounds, so the cuts differ from round to round, while
    // the fixed seed makes a failing run repeatable.
    std::mt19937 generator(42);
    for (std::size_t length = 0; length <= longest; ++length) {
        const std::string expected = oracle_md5(bytes.data(), length);
        const std::string text(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_EQ(digest_whole(bytes, length), expected) << "length " << length;
        EXPECT_EQ(digest_byte_by_byte(bytes, length), expected) << "length " << length;
        for (int round = 0; round < 4; ++round)
            EXPECT_EQ(digest_random_pieces(bytes, length, generator), expected) << "length " << length;
        EXPECT_EQ(md5(text), expected) << "length " << length;
        EXPECT_EQ(MD5(text).hexdigest(), expected) << "length " << length;
    }
}

// 193 bytes are three blocks and one byte. Splits at 0 and at `length` make one piece empty, and
// the others meet each fill level of the buffer. The assertion stops at the first mismatch, as
// there are 18915 combinations of length and split.
TEST(DigestMatchesOracle, TwoPiecesSplitAtEveryPoint)
{
    const auto bytes = random_bytes(3 * 64 + 1, 7);
    for (std::size_t length = 0; length <= bytes.size(); ++length) {
        const std::string expected = oracle_md5(bytes.data(), length);
        for (std::size_t split = 0; split <= length; ++split) {
            MD5 context;
            context.update(bytes.data(), static_cast<MD5::size_type>(split));
            context.update(bytes.data() + split, static_cast<MD5::size_type>(length - split));
            ASSERT_EQ(context.finalize().hexdigest(), expected)
                << "length " << length << " split at " << split;
        }
    }
}

TEST(DigestMatchesOracle, NullPointerWithZeroLengthIsAnEmptyPiece)
{
    MD5 bytes_form;
    // The cast picks the overload; a bare nullptr would fit both pointer types and be ambiguous.
    bytes_form.update(static_cast<const unsigned char*>(nullptr), 0);
    MD5 chars_form;
    chars_form.update(static_cast<const char*>(nullptr), 0);
    const std::string empty = oracle_md5("", 0);
    EXPECT_EQ(bytes_form.finalize().hexdigest(), empty);
    EXPECT_EQ(chars_form.finalize().hexdigest(), empty);

    // data() of an empty vector may or may not be null, and either has to work with length 0.
    const std::vector<unsigned char> nothing;
    MD5 from_vector;
    from_vector.update(nothing.data(), static_cast<MD5::size_type>(nothing.size()));
    EXPECT_EQ(from_vector.finalize().hexdigest(), empty);
}

TEST(DigestMatchesOracle, BytesAboveSevenBitsAndEmbeddedNuls)
{
    std::string text;
    // Runs from 255 down to 0 twice, so a NUL sits at index 255 and another at the very end: a
    // length taken from the first NUL would lose half the text.
    for (int i = 0; i < 512; ++i)
        text += static_cast<char>(255 - i % 256);
    EXPECT_EQ(md5(text), oracle_md5(text.data(), text.size()));
}

} // namespace
