// Four lanes in NEON registers: on aarch64, where every CPU has them, and
// on 32-bit ARM where the build targets NEON (the Android NDK's default for
// armeabi-v7a), which has 16 registers of 128 bits instead of 32.
//
// NEON has no rotate and no three-input logic, but it has a bit select:
// F and G are one BSL each (b ? c : d, and d ? b : c), I is an ORN and an
// EOR, and a rotation is a shift and a shift-and-insert (one REV32 for 16).
#if defined(__ARM_NEON) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && !defined(MD5_NO_NEON)
#include <arm_neon.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kernel.h"
#include "lanes.h"

namespace {

struct reg {
    uint32x4_t v;
};

inline reg operator+(reg a, reg b) { return {vaddq_u32(a.v, b.v)}; }
inline reg operator^(reg a, reg b) { return {veorq_u32(a.v, b.v)}; }
inline reg operator&(reg a, reg b) { return {vandq_u32(a.v, b.v)}; }
inline reg operator|(reg a, reg b) { return {vorrq_u32(a.v, b.v)}; }
inline reg operator~(reg a) { return {vmvnq_u32(a.v)}; }

struct neon {
    typedef reg vec;
    static constexpr unsigned lanes = 4;
#if defined(__aarch64__)
    static constexpr unsigned registers = 32;
#else
    static constexpr unsigned registers = 16;
#endif

    // ORN computes b | ~d in one instruction.
    static constexpr bool complements_round_i = false;

    static vec broadcast(std::uint32_t word) { return {vdupq_n_u32(word)}; }

    static void pin(vec& a) { __asm__("" : "+w"(a.v)); }

    template <unsigned S>
    static vec rotl(vec a)
    {
        if (S == 16)
            return {vreinterpretq_u32_u16(vrev32q_u16(vreinterpretq_u16_u32(a.v)))};
        return {vsliq_n_u32(vshrq_n_u32(a.v, (32 - S) & 31), a.v, S & 31)};
    }

    template <class Round>
    static vec logic(vec b, vec c, vec d)
    {
        if (std::is_same<Round, md5_detail::round_f>::value)
            return {vbslq_u32(b.v, c.v, d.v)};
        if (std::is_same<Round, md5_detail::round_g>::value)
            return {vbslq_u32(d.v, b.v, c.v)};
        if (std::is_same<Round, md5_detail::round_i>::value)
            return {veorq_u32(c.v, vornq_u32(b.v, d.v))};
        return Round::apply(b, c, d);
    }

    // Written with the intrinsics that AArch32 has too (one ZIP1/ZIP2 or
    // register move each on aarch64), so the same kernel builds for 32-bit
    // ARM.
    static vec unpack_lo32(vec a, vec b) { return {vzipq_u32(a.v, b.v).val[0]}; }
    static vec unpack_hi32(vec a, vec b) { return {vzipq_u32(a.v, b.v).val[1]}; }
    static vec unpack_lo64(vec a, vec b) { return {vcombine_u32(vget_low_u32(a.v), vget_low_u32(b.v))}; }
    static vec unpack_hi64(vec a, vec b) { return {vcombine_u32(vget_high_u32(a.v), vget_high_u32(b.v))}; }

    static vec load(const unsigned char* bytes) { return {vreinterpretq_u32_u8(vld1q_u8(bytes))}; }

    template <class P>
    static void load_words(P const* lanes, std::size_t offset, vec out[4])
    {
        md5_detail::lanes::load_words_4x4<neon>(lanes, offset, out);
    }

    static vec load_lanes(const std::uint32_t* words) { return {vld1q_u32(words)}; }
    static void store_lanes(std::uint32_t* words, vec a) { vst1q_u32(words, a.v); }
};

} // namespace

namespace md5_detail {

#if defined(__aarch64__)
MD5_LANES_KERNEL(neon, 1)
#endif

MD5_LANES_KERNEL(neon, 2)
MD5_LANES_KERNEL(neon, 4)

} // namespace md5_detail
#endif
