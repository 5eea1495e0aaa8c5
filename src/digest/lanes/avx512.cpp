// Sixteen lanes in AVX-512 registers, chosen at run time where the CPU has
// them: one instruction for each round's bit function (three-input logic)
// and for each rotation. Only this file's functions are built for AVX-512F.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "lanes.h"

MD5_LANES_TARGET_BEGIN("avx512f")

#include "kernel.h"

#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's AVX-512 intrinsics start some results from a deliberately
// undefined register, which its own -Wuninitialized then reports here.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace {

struct reg {
    __m512i v;
};

inline reg operator+(reg a, reg b) { return {_mm512_add_epi32(a.v, b.v)}; }

struct avx512 {
    typedef reg vec;
    static constexpr unsigned lanes = 16;
#if defined(__x86_64__)
    static constexpr unsigned registers = 32;
#else
    static constexpr unsigned registers = 8;
#endif

    // VPTERNLOGD computes every round's function in one instruction.
    static constexpr bool complements_round_i = false;

    static vec broadcast(std::uint32_t word) { return {_mm512_set1_epi32(static_cast<int>(word))}; }

    static void pin(vec& a) { __asm__("" : "+v"(a.v)); }

    template <unsigned S>
    static vec rotl(vec a)
    {
        return {_mm512_rol_epi32(a.v, S)};
    }

    // The bit function's truth table, read off by applying it to the
    // operands' columns of the table. The instruction overwrites its first
    // operand, so that is d: its copy is made before b, the newest value,
    // arrives, and no copy of b lands on the chain.
    template <class Round>
    static vec logic(vec b, vec c, vec d)
    {
        constexpr unsigned table = Round::apply(0xaau, 0xccu, 0xf0u) & 0xffu;
        return {_mm512_ternarylogic_epi32(d.v, c.v, b.v, table)};
    }

    static vec unpack_lo32(vec a, vec b) { return {_mm512_unpacklo_epi32(a.v, b.v)}; }
    static vec unpack_hi32(vec a, vec b) { return {_mm512_unpackhi_epi32(a.v, b.v)}; }
    static vec unpack_lo64(vec a, vec b) { return {_mm512_unpacklo_epi64(a.v, b.v)}; }
    static vec unpack_hi64(vec a, vec b) { return {_mm512_unpackhi_epi64(a.v, b.v)}; }

    template <class P>
    static __m128i load(P lane, std::size_t offset)
    {
        return _mm_loadu_si128(
            reinterpret_cast<const __m128i*>(reinterpret_cast<const unsigned char*>(lane) + offset));
    }

    // Register k holds lanes k, k + 4, k + 8 and k + 12 in its four 128-bit
    // blocks, so the in-block transposition leaves lane i in element i.
    template <class P>
    static void load_words(P const* lanes, std::size_t offset, vec out[4])
    {
        vec r[4];
        for (unsigned k = 0; k < 4; ++k) {
            __m512i v = _mm512_castsi128_si512(load(lanes[k], offset));
            v = _mm512_inserti32x4(v, load(lanes[k + 4], offset), 1);
            v = _mm512_inserti32x4(v, load(lanes[k + 8], offset), 2);
            r[k].v = _mm512_inserti32x4(v, load(lanes[k + 12], offset), 3);
        }
        md5_detail::lanes::transpose_4x4<avx512>(r);
        for (unsigned w = 0; w < 4; ++w)
            out[w] = r[w];
    }

    static vec load_lanes(const std::uint32_t* words) { return {_mm512_load_si512(words)}; }
    static void store_lanes(std::uint32_t* words, vec a) { _mm512_store_si512(words, a.v); }
};

} // namespace

namespace md5_detail {

MD5_LANES_KERNEL(avx512, 1)
MD5_LANES_KERNEL(avx512, 2)
#if defined(__x86_64__)
MD5_LANES_KERNEL(avx512, 4)
#endif

__attribute__((target("avx512f,avx512bw"))) void copy_short_avx512bw(unsigned char* block, std::size_t offset,
                                                                      const unsigned char* from, std::size_t length)
{
    const __mmask64 bytes = (std::uint64_t{1} << length) - 1;
    _mm512_mask_storeu_epi8(block + offset, bytes, _mm512_maskz_loadu_epi8(bytes, from));
}

} // namespace md5_detail

MD5_LANES_TARGET_END
