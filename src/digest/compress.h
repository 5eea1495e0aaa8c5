// The MD5 compression function, inlined into its callers.
#ifndef MD5_DIGEST_COMPRESS_H
#define MD5_DIGEST_COMPRESS_H

#include <cstddef>
#include <cstdint>

#include "bytes.h"

namespace md5_detail {

template <unsigned S>
inline std::uint32_t rotl(std::uint32_t v)
{
    return v << S | v >> (32 - S);
}

// MD5 is one long dependency chain through the value each step computes
// (`b` below), so its speed is the latency of that chain. Each step first
// sums everything that does not depend on `b`; that work overlaps the
// previous step. settle() pins the partial sum so the compiler cannot
// re-associate the additions and put `b` back at the start of the chain.
inline void settle(std::uint32_t& v)
{
#if defined(__GNUC__) || defined(__clang__)
    __asm__("" : "+r"(v));
#else
    (void)v;
#endif
}

// F(b, c, d) = (b & c) | (~b & d), written as d ^ (b & (c ^ d)): c ^ d is ready
// before b, which leaves two operations after it.
template <unsigned S>
inline void step_f(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                   std::uint32_t x, std::uint32_t t)
{
    std::uint32_t early = a + x + t;
    settle(early);
    a = rotl<S>(early + (d ^ (b & (c ^ d)))) + b;
}

// G(b, c, d) = (b & d) | (c & ~d): the two halves share no bits, so the half
// without b is added early and only b & d remains on the chain.
template <unsigned S>
inline void step_g(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                   std::uint32_t x, std::uint32_t t)
{
    std::uint32_t early = a + x + t + (c & ~d);
    settle(early);
    // b & d overwrites one of its operands, and both stay live: pinning a
    // copy of d makes that copy the one overwritten, not a copy of b on the
    // chain (a register move costs a cycle where the CPU does not elide it).
    std::uint32_t d_copy = d;
    settle(d_copy);
    a = rotl<S>(early + (b & d_copy)) + b;
}

// H(b, c, d) = b ^ c ^ d, with c ^ d formed before b arrives.
template <unsigned S>
inline void step_h(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                   std::uint32_t x, std::uint32_t t)
{
    std::uint32_t early = a + x + t;
    settle(early);
    // Pinned too: the next step needs b ^ c, and a compiler that shares that
    // value with this step computes (b ^ c) ^ d, two operations after b.
    std::uint32_t c_xor_d = c ^ d;
    settle(c_xor_d);
    a = rotl<S>(early + (b ^ c_xor_d)) + b;
}

// I(b, c, d) = c ^ (b | ~d), with ~d formed before b arrives.
template <unsigned S>
inline void step_i(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                   std::uint32_t x, std::uint32_t t)
{
    std::uint32_t early = a + x + t;
    settle(early);
    a = rotl<S>(early + (c ^ (b | ~d))) + b;
}

// Runs the 64 steps of RFC 1321 over `blocks` consecutive 64-byte blocks
// (at least one) and adds each result into `state`. The message words are
// read where they lie; the chaining values stay in registers between blocks.
inline void compress(std::uint32_t state[4], const unsigned char* block, std::size_t blocks)
{
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    // Running to an end pointer instead of counting blocks down leaves
    // 32-bit x86 a register free at the loop's end, and Clang then keeps b,
    // the newest value, in a register from one block into the next instead
    // of storing and reloading it on the chain.
    const unsigned char* const end = block + 64 * blocks;
    do {
        const auto x = [block](int k) { return load_le32(block + 4 * k); };
        const std::uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

        step_f< 7>(a, b, c, d, x( 0), 0xd76aa478);
        step_f<12>(d, a, b, c, x( 1), 0xe8c7b756);
        step_f<17>(c, d, a, b, x( 2), 0x242070db);
        step_f<22>(b, c, d, a, x( 3), 0xc1bdceee);
        step_f< 7>(a, b, c, d, x( 4), 0xf57c0faf);
        step_f<12>(d, a, b, c, x( 5), 0x4787c62a);
        step_f<17>(c, d, a, b, x( 6), 0xa8304613);
        step_f<22>(b, c, d, a, x( 7), 0xfd469501);
        step_f< 7>(a, b, c, d, x( 8), 0x698098d8);
        step_f<12>(d, a, b, c, x( 9), 0x8b44f7af);
        step_f<17>(c, d, a, b, x(10), 0xffff5bb1);
        step_f<22>(b, c, d, a, x(11), 0x895cd7be);
        step_f< 7>(a, b, c, d, x(12), 0x6b901122);
        step_f<12>(d, a, b, c, x(13), 0xfd987193);
        step_f<17>(c, d, a, b, x(14), 0xa679438e);
        step_f<22>(b, c, d, a, x(15), 0x49b40821);

        step_g< 5>(a, b, c, d, x( 1), 0xf61e2562);
        step_g< 9>(d, a, b, c, x( 6), 0xc040b340);
        step_g<14>(c, d, a, b, x(11), 0x265e5a51);
        step_g<20>(b, c, d, a, x( 0), 0xe9b6c7aa);
        step_g< 5>(a, b, c, d, x( 5), 0xd62f105d);
        step_g< 9>(d, a, b, c, x(10), 0x02441453);
        step_g<14>(c, d, a, b, x(15), 0xd8a1e681);
        step_g<20>(b, c, d, a, x( 4), 0xe7d3fbc8);
        step_g< 5>(a, b, c, d, x( 9), 0x21e1cde6);
        step_g< 9>(d, a, b, c, x(14), 0xc33707d6);
        step_g<14>(c, d, a, b, x( 3), 0xf4d50d87);
        step_g<20>(b, c, d, a, x( 8), 0x455a14ed);
        step_g< 5>(a, b, c, d, x(13), 0xa9e3e905);
        step_g< 9>(d, a, b, c, x( 2), 0xfcefa3f8);
        step_g<14>(c, d, a, b, x( 7), 0x676f02d9);
        step_g<20>(b, c, d, a, x(12), 0x8d2a4c8a);

        step_h< 4>(a, b, c, d, x( 5), 0xfffa3942);
        step_h<11>(d, a, b, c, x( 8), 0x8771f681);
        step_h<16>(c, d, a, b, x(11), 0x6d9d6122);
        step_h<23>(b, c, d, a, x(14), 0xfde5380c);
        step_h< 4>(a, b, c, d, x( 1), 0xa4beea44);
        step_h<11>(d, a, b, c, x( 4), 0x4bdecfa9);
        step_h<16>(c, d, a, b, x( 7), 0xf6bb4b60);
        step_h<23>(b, c, d, a, x(10), 0xbebfbc70);
        step_h< 4>(a, b, c, d, x(13), 0x289b7ec6);
        step_h<11>(d, a, b, c, x( 0), 0xeaa127fa);
        step_h<16>(c, d, a, b, x( 3), 0xd4ef3085);
        step_h<23>(b, c, d, a, x( 6), 0x04881d05);
        step_h< 4>(a, b, c, d, x( 9), 0xd9d4d039);
        step_h<11>(d, a, b, c, x(12), 0xe6db99e5);
        step_h<16>(c, d, a, b, x(15), 0x1fa27cf8);
        step_h<23>(b, c, d, a, x( 2), 0xc4ac5665);

        step_i< 6>(a, b, c, d, x( 0), 0xf4292244);
        step_i<10>(d, a, b, c, x( 7), 0x432aff97);
        step_i<15>(c, d, a, b, x(14), 0xab9423a7);
        step_i<21>(b, c, d, a, x( 5), 0xfc93a039);
        step_i< 6>(a, b, c, d, x(12), 0x655b59c3);
        step_i<10>(d, a, b, c, x( 3), 0x8f0ccc92);
        step_i<15>(c, d, a, b, x(10), 0xffeff47d);
        step_i<21>(b, c, d, a, x( 1), 0x85845dd1);
        step_i< 6>(a, b, c, d, x( 8), 0x6fa87e4f);
        step_i<10>(d, a, b, c, x(15), 0xfe2ce6e0);
        step_i<15>(c, d, a, b, x( 6), 0xa3014314);
        step_i<21>(b, c, d, a, x(13), 0x4e0811a1);
        step_i< 6>(a, b, c, d, x( 4), 0xf7537e82);
        step_i<10>(d, a, b, c, x(11), 0xbd3af235);
        step_i<15>(c, d, a, b, x( 2), 0x2ad7d2bb);
        step_i<21>(b, c, d, a, x( 9), 0xeb86d391);
        a += a0;
        b += b0;
        c += c0;
        d += d0;
        block += 64;
    } while (block != end);
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

} // namespace md5_detail

#endif
