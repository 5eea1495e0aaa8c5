// How a context counts the bytes it takes in and pads its last block; the
// one-message and the many-message paths share these steps.
#ifndef MD5_DIGEST_MESSAGE_H
#define MD5_DIGEST_MESSAGE_H

#include <cstdint>
#include <cstring>

#include "bytes.h"

namespace md5_detail {

// The bytes of the message that wait in the buffer for their block to
// complete: the bit count's whole bytes, modulo the block.
inline unsigned waiting_bytes(const unsigned int count[2])
{
    return count[0] / 8 % 64;
}

// Adds `length` bytes to the 64-bit bit count (low word first, modulo 2^64)
// and returns how many bytes were waiting in the block buffer before.
inline unsigned add_length(unsigned int count[2], unsigned int length)
{
    const unsigned waiting = waiting_bytes(count);
    const unsigned int low_bits = length << 3;
    count[0] += low_bits;
    if (count[0] < low_bits)
        ++count[1];
    count[1] += length >> 29;
    return waiting;
}

// Copies the `length` bytes of a piece that completes no block to `to`, where
// they wait in the buffer (so `length` < 64, and `to` has room for one byte
// even when `length` is 0).
// Pieces of a few bytes come in lengths that change from one to the next,
// where the C library's copy branches on the length and a test for none
// would branch too: up to 4 bytes are copied without a branch, byte k from
// min(k, length - 1); none copies the first byte at `to` onto itself, as
// `from` may then be null. Longer pieces go to the C library, with the
// length hidden from the compiler: knowing it below 64, GCC would inline a
// loop of word moves, which takes more stores and more time.
inline void keep_waiting(unsigned char* to, const unsigned char* from, unsigned length)
{
    if (length <= 4) {
        const unsigned last = length - (length != 0);
        const unsigned char* const source = length != 0 ? from : to;
        for (unsigned k = 0; k < 4; ++k) {
            const unsigned at = k < last ? k : last;
            to[at] = source[at];
        }
        return;
    }
    unsigned hidden_length = length;
    __asm__("" : "+r"(hidden_length));
    std::memcpy(to, from, hidden_length);
}

// Keeps the first `length` (< 64) bytes of `block`, puts the 0x80 that opens
// the padding after them and zeros the rest up to byte `End` (56 where the
// bit count follows in this block, 64 where it does not). Only the kept
// bytes are read: they may have been stored a moment ago in pieces of other
// sizes, which a wider load would wait for. The rest is written in as few
// stores as the alignment allows, with no memset of a varying length (a
// library call with some compilers): the stores, not the arithmetic, are
// what this costs when many contexts end at once.
template <unsigned End>
inline void pad_after(unsigned char block[64], unsigned length)
{
    const unsigned last = length / 4 * 4;
    std::uint32_t word = 0x80u << 8 * (length % 4);
    switch (length % 4) {
    case 3:
        word |= std::uint32_t(block[last + 2]) << 16;
        // fall through
    case 2:
        word |= std::uint32_t(block[last + 1]) << 8;
        // fall through
    case 1:
        word |= block[last];
        break;
    default:
        break;
    }
    store_le32(&block[last], word);
    unsigned zeros = last + 4;
    if (zeros % 8 != 0 && zeros < End) {
        store_le32(&block[zeros], 0);
        zeros += 4;
    }
    // A fixed trip count, so that no compiler turns the loop back into memset.
    for (unsigned first = 8; first < End; first += 8)
        if (first >= zeros)
            std::memset(&block[first], 0, 8);
}

inline void put_bit_count(unsigned char block[64], const unsigned int count[2])
{
    store_le32(&block[56], count[0]);
    store_le32(&block[60], count[1]);
}

// Pads the waiting bytes of `buffer` into the last block. Returns true when
// the bit count does not fit behind them (56 bytes or more were waiting), so
// that it needs a block of its own (length_block) after this one.
inline bool pad_last_block(unsigned char buffer[64], const unsigned int count[2])
{
    const unsigned waiting = waiting_bytes(count);
    if (waiting >= 56) {
        pad_after<64>(buffer, waiting);
        return true;
    }
    pad_after<56>(buffer, waiting);
    put_bit_count(buffer, count);
    return false;
}

inline void length_block(unsigned char buffer[64], const unsigned int count[2])
{
    std::memset(buffer, 0, 56);
    put_bit_count(buffer, count);
}

// Stores the digest from the final chaining values and clears what the
// message left in the context.
inline void conclude(unsigned char digest[16], unsigned char buffer[64], unsigned int count[2],
                     const unsigned int state[4])
{
    for (int i = 0; i < 4; ++i)
        store_le32(&digest[4 * i], state[i]);
    std::memset(buffer, 0, 64);
    count[0] = 0;
    count[1] = 0;
}

} // namespace md5_detail

#endif
