// The MD5 context: message intake, padding and the exported block helpers.
#include "md5.h"

#include <cstring>

#include "compress.h"
#include "message.h"

using md5_detail::compress;

namespace {

// update() takes 32-bit lengths; longer strings go in as pieces of this many
// bytes, a whole number of blocks so that no piece waits in the buffer.
const std::string::size_type largest_piece = 0x40000000;

// What update() does once a piece completes a block: fills the buffer's
// block and compresses it, compresses the whole blocks that follow where
// they lie, and keeps the rest. Out of line, so that a piece that only adds
// to the buffer saves no registers for this.
__attribute__((noinline)) void complete_blocks(unsigned int state[4], unsigned char buffer[64], MD5::size_type waiting,
                                               const unsigned char* input, MD5::size_type length)
{
    const MD5::size_type blocksize = 64;
    const MD5::size_type firstpart = blocksize - waiting;
    std::memcpy(&buffer[waiting], input, firstpart);
    compress(state, buffer, 1);
    const MD5::size_type whole_blocks = (length - firstpart) / blocksize;
    if (whole_blocks != 0)
        compress(state, input + firstpart, whole_blocks);
    const MD5::size_type done = firstpart + whole_blocks * blocksize;
    if (length != done)
        std::memcpy(buffer, input + done, length - done);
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
    const size_type index = md5_detail::add_length(count, length);
    if (length >= blocksize - index) {
        complete_blocks(state, buffer, index, input, length);
        return;
    }
    md5_detail::keep_waiting(&buffer[index], input, length);
}

void MD5::update(const char* input, size_type length)
{
    update(reinterpret_cast<const unsigned char*>(input), length);
}

MD5& MD5::finalize()
{
    if (finalized)
        return *this;
    if (md5_detail::pad_last_block(buffer, count)) {
        compress(state, buffer, 1);
        md5_detail::length_block(buffer, count);
    }
    compress(state, buffer, 1);
    md5_detail::conclude(digest, buffer, count, state);
    finalized = true;
    return *this;
}

// transform, decode and encode: never called, kept for the binary interface
// (see md5.h).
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
