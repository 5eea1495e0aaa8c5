// Four lanes in SSE2 registers: every x86-64 CPU, and every 32-bit x86 CPU
// that Android supports.
#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "lanes.h"

#if !defined(__SSE2__)
MD5_LANES_TARGET_BEGIN("sse2")
#define MD5_LANES_TARGET_REGION
#endif

// The SSE2 lanes run where AVX2 does not: on the Atom cores of Android x86
// devices and Chromebooks above all, built by Clang (the NDK), whose vector
// operations issue in order. Scheduled for them, the groups' steps
// interleave: Clang's loops model 23% faster on Silvermont (the 32-bit
// build's 22%), and the same within 3% on Sandy Bridge and Skylake. GCC's
// loops gain nothing from it.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("tune=silvermont"))), apply_to = function)
#define MD5_LANES_TUNED_REGION
#endif

#include "kernel.h"

namespace {

struct reg {
    __m128i v;
};

inline reg operator+(reg a, reg b) { return {_mm_add_epi32(a.v, b.v)}; }
inline reg operator^(reg a, reg b) { return {_mm_xor_si128(a.v, b.v)}; }
inline reg operator&(reg a, reg b) { return {_mm_and_si128(a.v, b.v)}; }
inline reg operator|(reg a, reg b) { return {_mm_or_si128(a.v, b.v)}; }
inline reg operator~(reg a) { return {_mm_xor_si128(a.v, _mm_set1_epi32(-1))}; }

struct sse2 {
    typedef reg vec;
    static constexpr unsigned lanes = 4;
#if defined(__x86_64__)
    static constexpr unsigned registers = 16;
#else
    static constexpr unsigned registers = 8;
#endif

    // PANDN overwrites b, which stays live: the copy would take back the
    // operation saved and lengthen each step's chain (Silvermont model).
    static constexpr bool complements_round_i = false;
    // A broadcast from memory is a load and a PSHUFD; a whole-register
    // load is one operation, and folds into the addition.
    static constexpr bool spreads_constants = true;

    static vec broadcast(std::uint32_t word) { return {_mm_set1_epi32(static_cast<int>(word))}; }

    static void pin(vec& a) { __asm__("" : "+x"(a.v)); }

    template <unsigned S>
    static vec rotl(vec a)
    {
        return {_mm_or_si128(_mm_slli_epi32(a.v, S), _mm_srli_epi32(a.v, 32 - S))};
    }

    template <class Round>
    static vec logic(vec b, vec c, vec d)
    {
        return Round::apply(b, c, d);
    }

    static vec unpack_lo32(vec a, vec b) { return {_mm_unpacklo_epi32(a.v, b.v)}; }
    static vec unpack_hi32(vec a, vec b) { return {_mm_unpackhi_epi32(a.v, b.v)}; }
    static vec unpack_lo64(vec a, vec b) { return {_mm_unpacklo_epi64(a.v, b.v)}; }
    static vec unpack_hi64(vec a, vec b) { return {_mm_unpackhi_epi64(a.v, b.v)}; }

    static vec load(const unsigned char* bytes) { return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes))}; }

    template <class P>
    static void load_words(P const* lanes, std::size_t offset, vec out[4])
    {
        md5_detail::lanes::load_words_4x4<sse2>(lanes, offset, out);
    }

    static vec load_lanes(const std::uint32_t* words) { return {_mm_load_si128(reinterpret_cast<const __m128i*>(words))}; }
    static void store_lanes(std::uint32_t* words, vec a) { _mm_store_si128(reinterpret_cast<__m128i*>(words), a.v); }
};

} // namespace

namespace md5_detail {

MD5_LANES_KERNEL(sse2, 1)

// On 32-bit x86, with 8 registers, two groups of four lanes spill more
// than they gain on the Atom cores that run it.
#if defined(__x86_64__)
MD5_LANES_KERNEL(sse2, 2)
MD5_LANES_KERNEL(sse2, 4)
#endif

} // namespace md5_detail

#if defined(MD5_LANES_TUNED_REGION)
#pragma clang attribute pop
#endif
#if defined(MD5_LANES_TARGET_REGION)
MD5_LANES_TARGET_END
#endif
