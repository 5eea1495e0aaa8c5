// Eight lanes in AVX2 registers, chosen at run time where the CPU has them.
// Only this file's functions are built for AVX2.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "lanes.h"

MD5_LANES_TARGET_BEGIN("avx2")

#include "kernel.h"

namespace {

struct reg {
    __m256i v;
};

inline reg operator+(reg a, reg b) { return {_mm256_add_epi32(a.v, b.v)}; }
inline reg operator-(reg a, reg b) { return {_mm256_sub_epi32(a.v, b.v)}; }
inline reg operator^(reg a, reg b) { return {_mm256_xor_si256(a.v, b.v)}; }
inline reg operator&(reg a, reg b) { return {_mm256_and_si256(a.v, b.v)}; }
inline reg operator|(reg a, reg b) { return {_mm256_or_si256(a.v, b.v)}; }
inline reg operator~(reg a) { return {_mm256_xor_si256(a.v, _mm256_set1_epi32(-1))}; }

struct avx2 {
    typedef reg vec;
    static constexpr unsigned lanes = 8;
#if defined(__x86_64__)
    static constexpr unsigned registers = 16;
#else
    static constexpr unsigned registers = 8;
#endif

    // No instruction computes b | ~d, and VPANDN leaves b as it is.
    static constexpr bool complements_round_i = true;
    static constexpr bool splits_round_g = true;
    static constexpr bool spreads_constants = true;
    static constexpr bool stages_pairs = true;

    static vec and_not(vec c, vec d) { return {_mm256_andnot_si256(d.v, c.v)}; }

    static vec broadcast(std::uint32_t word) { return {_mm256_set1_epi32(static_cast<int>(word))}; }

    static void pin(vec& a) { __asm__("" : "+x"(a.v)); }

    // Three operations without AVX-512's rotation; by 16 bits (four steps
    // of round 3), one byte shuffle.
    template <unsigned S>
    static vec rotl(vec a)
    {
        if (S == 16)
            return {_mm256_shuffle_epi8(a.v, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2,
                                                              3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13))};
        return {_mm256_or_si256(_mm256_slli_epi32(a.v, S), _mm256_srli_epi32(a.v, 32 - S))};
    }

    // Round 3's c ^ d does not wait for b; round 4's function is taken as
    // its complement (see complements_round_i).
    template <class Round>
    static vec logic(vec b, vec c, vec d)
    {
        if (std::is_same<Round, md5_detail::round_i>::value)
            return {_mm256_xor_si256(c.v, _mm256_andnot_si256(b.v, d.v))};
        if (std::is_same<Round, md5_detail::round_h>::value)
            return b ^ (c ^ d);
        return Round::apply(b, c, d);
    }

    static vec unpack_lo32(vec a, vec b) { return {_mm256_unpacklo_epi32(a.v, b.v)}; }
    static vec unpack_hi32(vec a, vec b) { return {_mm256_unpackhi_epi32(a.v, b.v)}; }
    static vec unpack_lo64(vec a, vec b) { return {_mm256_unpacklo_epi64(a.v, b.v)}; }
    static vec unpack_hi64(vec a, vec b) { return {_mm256_unpackhi_epi64(a.v, b.v)}; }

    template <class P>
    static __m128i load(P lane, std::size_t offset)
    {
        return _mm_loadu_si128(
            reinterpret_cast<const __m128i*>(reinterpret_cast<const unsigned char*>(lane) + offset));
    }

    // Register k holds lane k in its low half and lane k + 4 in its high
    // half, so the in-half transposition leaves lane i in element i.
    template <class P>
    static void load_words(P const* lanes, std::size_t offset, vec out[4])
    {
        vec r[4];
        for (unsigned k = 0; k < 4; ++k)
            r[k].v = _mm256_inserti128_si256(_mm256_castsi128_si256(load(lanes[k], offset)),
                                             load(lanes[k + 4], offset), 1);
        md5_detail::lanes::transpose_4x4<avx2>(r);
        for (unsigned w = 0; w < 4; ++w)
            out[w] = r[w];
    }

    // Row k holds 16 bytes of lane k and then the same 16 bytes of lane
    // k + 4, as load_words pairs them.
    static void load_pairs(const unsigned char (&rows)[4][32], vec out[4])
    {
        vec r[4];
        for (unsigned k = 0; k < 4; ++k)
            r[k].v = _mm256_load_si256(reinterpret_cast<const __m256i*>(rows[k]));
        md5_detail::lanes::transpose_4x4<avx2>(r);
        for (unsigned w = 0; w < 4; ++w)
            out[w] = r[w];
    }

    static vec load_lanes(const std::uint32_t* words) { return {_mm256_load_si256(reinterpret_cast<const __m256i*>(words))}; }
    static void store_lanes(std::uint32_t* words, vec a) { _mm256_store_si256(reinterpret_cast<__m256i*>(words), a.v); }
};

} // namespace

namespace md5_detail {

MD5_LANES_KERNEL(avx2, 1)
MD5_LANES_KERNEL(avx2, 2)
#if defined(__x86_64__)
MD5_LANES_KERNEL(avx2, 3)
#endif

// The block is loaded, the piece's whole words in it are replaced from a
// masked load, and it is stored back whole; the piece's first and last
// four bytes, which may share a word with bytes of the block, follow as
// unaligned words. Masked-off words are not read, but AMD leaves it to each
// CPU whether one in an unmapped page may fault: so the 64 bytes the masks
// span must lie in one page, the piece's own, or memcpy takes the copy
// (one in 64 pieces or so). Pieces of 1 to 3 bytes take it too.
void copy_short_avx2(unsigned char* block, std::size_t offset, const unsigned char* from, std::size_t length)
{
    const std::uintptr_t spanned = reinterpret_cast<std::uintptr_t>(from) - offset;
    constexpr std::uintptr_t page = 4096;
    if (length < 4 || spanned % page > page - 64) {
        std::memcpy(block + offset, from, length);
        return;
    }
    const __m256i first = _mm256_set1_epi32(static_cast<int>(offset));
    const __m256i end = _mm256_set1_epi32(static_cast<int>(offset + length));
    const int* words = reinterpret_cast<const int*>(spanned);
    for (unsigned half = 0; half < 2; ++half) {
        // Byte offsets of the half's words, and of their last bytes.
        const int at = 32 * static_cast<int>(half);
        const __m256i starts = _mm256_setr_epi32(at, at + 4, at + 8, at + 12, at + 16, at + 20, at + 24, at + 28);
        const __m256i lasts = _mm256_add_epi32(starts, _mm256_set1_epi32(3));
        const __m256i inside = _mm256_andnot_si256(_mm256_cmpgt_epi32(first, starts), _mm256_cmpgt_epi32(end, lasts));
        __m256i* const half_block = reinterpret_cast<__m256i*>(block + at);
        const __m256i kept = _mm256_andnot_si256(inside, _mm256_loadu_si256(half_block));
        _mm256_storeu_si256(half_block, _mm256_or_si256(kept, _mm256_maskload_epi32(words + 8 * half, inside)));
    }
    std::memcpy(block + offset, from, 4);
    std::memcpy(block + offset + length - 4, from + length - 4, 4);
}

} // namespace md5_detail

MD5_LANES_TARGET_END
