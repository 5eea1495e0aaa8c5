// The MD5 compression function, inlined into its callers.
#ifndef MD5_DIGEST_COMPRESS_H
#define MD5_DIGEST_COMPRESS_H

#include <cstddef>
#include <cstdint>

#include "bytes.h"
#include "steps.h"

namespace md5_detail {

template <unsigned S>
inline std::uint32_t rotl(std::uint32_t v)
{
    return v << S | v >> (32 - S);
}

// MD5 is one long dependency chain through the value each step computes
// (`b` below), so its speed is the latency of that chain. Each step first
// sums everything that does not depend on `b`; that work overlaps the
// previous step. pin() keeps the partial sum where it is made, so that the
// compiler cannot re-associate the additions and put `b` back at the start
// of the chain (the lanes' kernels pin theirs the same way, V::pin).
inline void pin(std::uint32_t& v)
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
    pin(early);
    a = rotl<S>(early + (d ^ (b & (c ^ d)))) + b;
}

// G(b, c, d) = (b & d) | (c & ~d): the two halves share no bits, so the half
// without b is added early and only b & d remains on the chain.
template <unsigned S>
inline void step_g(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                   std::uint32_t x, std::uint32_t t)
{
    std::uint32_t early = a + x + t + (c & ~d);
    pin(early);
    // b & d overwrites one of its operands, and both stay live: pinning a
    // copy of d makes that copy the one overwritten, not a copy of b on the
    // chain (a register move costs a cycle where the CPU does not elide it).
    std::uint32_t d_copy = d;
    pin(d_copy);
    a = rotl<S>(early + (b & d_copy)) + b;
}

// H(b, c, d) = b ^ c ^ d, with c ^ d formed before b arrives.
template <unsigned S>
inline void step_h(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                   std::uint32_t x, std::uint32_t t)
{
    std::uint32_t early = a + x + t;
    pin(early);
    // Pinned too: the next step needs b ^ c, and a compiler that shares that
    // value with this step computes (b ^ c) ^ d, two operations after b.
    std::uint32_t c_xor_d = c ^ d;
    pin(c_xor_d);
    a = rotl<S>(early + (b ^ c_xor_d)) + b;
}

// I(b, c, d) = c ^ (b | ~d), with ~d formed before b arrives.
template <unsigned S>
inline void step_i(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                   std::uint32_t x, std::uint32_t t)
{
    std::uint32_t early = a + x + t;
    pin(early);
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
        const auto& t = step_constant;

        step_f< 7>(a, b, c, d, x( 0), t[ 0]);
        step_f<12>(d, a, b, c, x( 1), t[ 1]);
        step_f<17>(c, d, a, b, x( 2), t[ 2]);
        step_f<22>(b, c, d, a, x( 3), t[ 3]);
        step_f< 7>(a, b, c, d, x( 4), t[ 4]);
        step_f<12>(d, a, b, c, x( 5), t[ 5]);
        step_f<17>(c, d, a, b, x( 6), t[ 6]);
        step_f<22>(b, c, d, a, x( 7), t[ 7]);
        step_f< 7>(a, b, c, d, x( 8), t[ 8]);
        step_f<12>(d, a, b, c, x( 9), t[ 9]);
        step_f<17>(c, d, a, b, x(10), t[10]);
        step_f<22>(b, c, d, a, x(11), t[11]);
        step_f< 7>(a, b, c, d, x(12), t[12]);
        step_f<12>(d, a, b, c, x(13), t[13]);
        step_f<17>(c, d, a, b, x(14), t[14]);
        step_f<22>(b, c, d, a, x(15), t[15]);

        step_g< 5>(a, b, c, d, x( 1), t[16]);
        step_g< 9>(d, a, b, c, x( 6), t[17]);
        step_g<14>(c, d, a, b, x(11), t[18]);
        step_g<20>(b, c, d, a, x( 0), t[19]);
        step_g< 5>(a, b, c, d, x( 5), t[20]);
        step_g< 9>(d, a, b, c, x(10), t[21]);
        step_g<14>(c, d, a, b, x(15), t[22]);
        step_g<20>(b, c, d, a, x( 4), t[23]);
        step_g< 5>(a, b, c, d, x( 9), t[24]);
        step_g< 9>(d, a, b, c, x(14), t[25]);
        step_g<14>(c, d, a, b, x( 3), t[26]);
        step_g<20>(b, c, d, a, x( 8), t[27]);
        step_g< 5>(a, b, c, d, x(13), t[28]);
        step_g< 9>(d, a, b, c, x( 2), t[29]);
        step_g<14>(c, d, a, b, x( 7), t[30]);
        step_g<20>(b, c, d, a, x(12), t[31]);

        step_h< 4>(a, b, c, d, x( 5), t[32]);
        step_h<11>(d, a, b, c, x( 8), t[33]);
        step_h<16>(c, d, a, b, x(11), t[34]);
        step_h<23>(b, c, d, a, x(14), t[35]);
        step_h< 4>(a, b, c, d, x( 1), t[36]);
        step_h<11>(d, a, b, c, x( 4), t[37]);
        step_h<16>(c, d, a, b, x( 7), t[38]);
        step_h<23>(b, c, d, a, x(10), t[39]);
        step_h< 4>(a, b, c, d, x(13), t[40]);
        step_h<11>(d, a, b, c, x( 0), t[41]);
        step_h<16>(c, d, a, b, x( 3), t[42]);
        step_h<23>(b, c, d, a, x( 6), t[43]);
        step_h< 4>(a, b, c, d, x( 9), t[44]);
        step_h<11>(d, a, b, c, x(12), t[45]);
        step_h<16>(c, d, a, b, x(15), t[46]);
        step_h<23>(b, c, d, a, x( 2), t[47]);

        step_i< 6>(a, b, c, d, x( 0), t[48]);
        step_i<10>(d, a, b, c, x( 7), t[49]);
        step_i<15>(c, d, a, b, x(14), t[50]);
        step_i<21>(b, c, d, a, x( 5), t[51]);
        step_i< 6>(a, b, c, d, x(12), t[52]);
        step_i<10>(d, a, b, c, x( 3), t[53]);
        step_i<15>(c, d, a, b, x(10), t[54]);
        step_i<21>(b, c, d, a, x( 1), t[55]);
        step_i< 6>(a, b, c, d, x( 8), t[56]);
        step_i<10>(d, a, b, c, x(15), t[57]);
        step_i<15>(c, d, a, b, x( 6), t[58]);
        step_i<21>(b, c, d, a, x(13), t[59]);
        step_i< 6>(a, b, c, d, x( 4), t[60]);
        step_i<10>(d, a, b, c, x(11), t[61]);
        step_i<15>(c, d, a, b, x( 2), t[62]);
        step_i<21>(b, c, d, a, x( 9), t[63]);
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
