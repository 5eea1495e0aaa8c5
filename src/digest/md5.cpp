// The MD5 context: message intake, padding and the exported block helpers.
#include "md5.h"

#include <cstring>

#include "compress.h"

using md5_detail::compress;

namespace {

// update() takes 32-bit lengths; longer strings go in as pieces of this many
// bytes, a whole number of blocks so that no piece waits in the buffer.
const std::string::size_type largest_piece = 0x40000000;

// Keeps the first `length` (< 64) bytes of `block`, puts the 0x80 that opens
// the padding after them and zeros the rest. Only whole words are written:
// a memset of a varying length becomes a library call with some compilers,
// and word stores are what compress() then loads without waiting.
void pad_after(unsigned char block[64], unsigned length)
{
    const unsigned last = length / 4 * 4;
    const unsigned shift = 8 * (length % 4);
    const std::uint32_t kept = md5_detail::load_le32(&block[last]) & ((1u << shift) - 1);
    md5_detail::store_le32(&block[last], kept | 0x80u << shift);
    // A fixed trip count, so that no compiler turns the loop back into memset.
    for (unsigned first = 4; first < 64; first += 4)
        if (first > last)
            md5_detail::store_le32(&block[first], 0);
}

} // namespace

MD5::MD5()
{
    init();
}

MD5::MD5(const std::string& text)
{
    init();
    const char* next = text.data();
    std::string::size_type left = text.size();
    for (; left > largest_piece; left -= largest_piece, next += largest_piece)
        update(next, static_cast<size_type>(largest_piece));
    update(next, static_cast<size_type>(left));
    finalize();
}

void MD5::init()
{
    finalized = false;
    count[0] = 0;
    count[1] = 0;
    state[0] = 0x67452301;
    state[1] = 0xefcdab89;
    state[2] = 0x98badcfe;
    state[3] = 0x10325476;
}

void MD5::update(const unsigned char* input, size_type length)
{
    size_type index = count[0] / 8 % blocksize;

    const size_type low_bits = length << 3;
    count[0] += low_bits;
    if (count[0] < low_bits)
        ++count[1];
    count[1] += length >> 29;

    const size_type firstpart = blocksize - index;
    size_type done = 0;
    if (length >= firstpart) {
        std::memcpy(&buffer[index], input, firstpart);
        compress(state, buffer, 1);
        done = firstpart;
        const size_type whole_blocks = (length - done) / blocksize;
        if (whole_blocks != 0) {
            compress(state, input + done, whole_blocks);
            done += whole_blocks * blocksize;
        }
        index = 0;
    }
    // memcpy's pointers must be valid even for zero bytes, and an empty
    // piece may come as a null pointer.
    if (length != done)
        std::memcpy(&buffer[index], input + done, length - done);
}

void MD5::update(const char* input, size_type length)
{
    update(reinterpret_cast<const unsigned char*>(input), length);
}

MD5& MD5::finalize()
{
    if (finalized)
        return *this;

    // The padding (a 1 bit, then zeros up to 56 bytes into a block) and the
    // bit count of the message, low word first, are written straight into
    // the buffer; a waiting tail of 56 bytes or more takes one more block.
    const size_type index = count[0] / 8 % blocksize;
    pad_after(buffer, index);
    if (index >= 56) {
        compress(state, buffer, 1);
        std::memset(buffer, 0, 56);
    }
    encode(&buffer[56], count, 8);
    compress(state, buffer, 1);

    encode(digest, state, 16);
    std::memset(buffer, 0, sizeof buffer);
    count[0] = 0;
    count[1] = 0;
    finalized = true;
    return *this;
}

void MD5::transform(const unsigned char block[blocksize])
{
    compress(state, block, 1);
}

void MD5::decode(unsigned int output[], const unsigned char input[], size_type len)
{
    for (size_type i = 0; i < len / 4; ++i)
        output[i] = md5_detail::load_le32(input + 4 * i);
}

void MD5::encode(unsigned char output[], const unsigned int input[], size_type len)
{
    for (size_type i = 0; i < len / 4; ++i)
        md5_detail::store_le32(output + 4 * i, input[i]);
}
