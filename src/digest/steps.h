// The 64 steps of RFC 1321: which message word each reads, how far it
// rotates and the constant it adds. Shared by the one-message compression
// function and the many-message lanes.
#ifndef MD5_DIGEST_STEPS_H
#define MD5_DIGEST_STEPS_H

#include <cstdint>

namespace md5_detail {

// T[i] is the integer part of 2^32 * |sin(i + 1)|, i in radians.
constexpr std::uint32_t step_constant[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Step i of round i / 16 reads word (1 + 5i), (5 + 3i) or 7i mod 16 in
// rounds 2 to 4, and word i in round 1.
constexpr unsigned step_word(unsigned step)
{
    return step < 16 ? step
         : step < 32 ? (1 + 5 * step) % 16
         : step < 48 ? (5 + 3 * step) % 16
                     : 7 * step % 16;
}

constexpr unsigned step_shift(unsigned step)
{
    constexpr unsigned shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
    return shifts[step / 16][step % 4];
}

// The rounds' bit functions, written for any type with the bitwise
// operators. The forms keep to three operations, without a separate NOT
// where an XOR does the same work.
struct round_f {
    template <class T> static constexpr T apply(T b, T c, T d) { return d ^ (b & (c ^ d)); }
};
struct round_g {
    template <class T> static constexpr T apply(T b, T c, T d) { return c ^ (d & (b ^ c)); }
};
struct round_h {
    template <class T> static constexpr T apply(T b, T c, T d) { return b ^ c ^ d; }
};
struct round_i {
    template <class T> static constexpr T apply(T b, T c, T d) { return c ^ (b | ~d); }
};

} // namespace md5_detail

#endif
