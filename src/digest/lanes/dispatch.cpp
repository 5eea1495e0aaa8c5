// Chooses the lanes' instruction set once per process from CPUID.
#include <atomic>

#include "../compress.h"
#include "lanes.h"

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#define MD5_LANES_X86 1
#elif defined(__aarch64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && !defined(MD5_NO_NEON)
#define MD5_LANES_NEON 1
#endif

namespace md5_detail {
namespace {

void compress_scalar(std::uint32_t* const states[], const unsigned char* const data[], std::size_t blocks)
{
    compress(states[0], data[0], blocks);
}

// Every engine, widest first; a width uses the ones of its set and the
// narrower sets. Costs are the time of one call per block, the scalar
// function's being 16.
//
// x86: measured on an AMD EPYC (Zen 5). There every vector operation takes
// two cycles, so one group of lanes mostly waits on its own chain of steps
// and up to four groups interleave for free. 32-bit x86 has 8 vector
// registers, too few for four groups; and the Atom cores that run its SSE2
// lanes gain nothing from two (a model of Silvermont and Goldmont: see the
// README).
//
// aarch64: from llvm-mca 14's model of Cortex-A76 and Neoverse N1 (the
// same figures for both; see the README). Their two vector pipes have
// 2-cycle latency and a NEON step is five to six dependent operations, so
// one group waits on its chain and four fill the pipes. The Cortex-A55
// model ranks the engines the same way.
constexpr lane_engine engines[] = {
#if defined(MD5_LANES_X86)
#if !defined(MD5_NO_AVX512)
#if defined(__x86_64__)
    {lane_width::avx512, 64, 72, compress_avx512_x4},
#endif
    {lane_width::avx512, 32, 43, compress_avx512_x2},
    {lane_width::avx512, 16, 32, compress_avx512_x1},
#endif
#if !defined(MD5_NO_AVX2)
#if defined(__x86_64__)
    {lane_width::avx2, 32, 64, compress_avx2_x4},
#endif
    {lane_width::avx2, 16, 46, compress_avx2_x2},
    {lane_width::avx2, 8, 44, compress_avx2_x1},
#endif
#if !defined(MD5_NO_SSE2)
#if defined(__x86_64__)
    {lane_width::sse2, 16, 62, compress_sse2_x4},
    {lane_width::sse2, 8, 45, compress_sse2_x2},
#endif
    {lane_width::sse2, 4, 44, compress_sse2_x1},
#endif
#endif
#if defined(MD5_LANES_NEON)
    {lane_width::neon, 16, 72, compress_neon_x4},
    {lane_width::neon, 8, 56, compress_neon_x2},
    {lane_width::neon, 4, 55, compress_neon_x1},
#endif
    {lane_width::portable, 1, 16, compress_scalar},
};
const unsigned engine_count = sizeof engines / sizeof engines[0];
// The widest set this build holds.
constexpr lane_width widest_built = engines[0].set;

#if defined(MD5_LANES_X86)
std::uint64_t enabled_register_state()
{
    std::uint32_t low, high;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return std::uint64_t(high) << 32 | low;
}

lane_width detect()
{
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return lane_width::portable;
#if defined(__SSE2__)
    const bool sse2 = true;
#else
    const bool sse2 = (edx & bit_SSE2) != 0;
#endif
    const lane_width without_avx = sse2 ? lane_width::sse2 : lane_width::portable;
    // The wider registers count only where the operating system saves them
    // on a context switch (XCR0): YMM for AVX2, and opmask and ZMM too for
    // AVX-512.
    if ((ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0 || __get_cpuid_max(0, nullptr) < 7)
        return without_avx;
    const std::uint64_t saved = enabled_register_state();
    if ((saved & 0x6) != 0x6)
        return without_avx;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    if ((ebx & bit_AVX512F) != 0 && (saved & 0xe6) == 0xe6)
        return lane_width::avx512;
    if ((ebx & bit_AVX2) != 0)
        return lane_width::avx2;
    return without_avx;
}
#else
// NEON is part of every aarch64 CPU.
lane_width detect()
{
    return lane_width::widest;
}
#endif

// 0 until the first call; then 1 + the width found. Zero-initialised at
// load time: no constructor runs and no guard is taken.
std::atomic<unsigned> detected{0};
std::atomic<unsigned> cap{static_cast<unsigned>(lane_width::widest)};

lane_width detected_width()
{
    unsigned found = detected.load(std::memory_order_relaxed);
    if (found == 0) {
        const unsigned cpu = static_cast<unsigned>(detect()), built = static_cast<unsigned>(widest_built);
        found = 1 + (cpu < built ? cpu : built);
        detected.store(found, std::memory_order_relaxed);
    }
    return static_cast<lane_width>(found - 1);
}

} // namespace

const char* lane_width_name(lane_width width)
{
#if defined(__i386__) || defined(__x86_64__)
    static const char* const names[] = {"portable", "sse2", "avx2", "avx512"};
#elif defined(__aarch64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    static const char* const names[] = {"portable", "neon"};
#else
    static const char* const names[] = {"portable"};
#endif
    return names[static_cast<unsigned>(width)];
}

lane_width lane_width_in_use()
{
    const unsigned found = static_cast<unsigned>(detected_width());
    const unsigned most = cap.load(std::memory_order_relaxed);
    return static_cast<lane_width>(found < most ? found : most);
}

void cap_lane_width(lane_width width)
{
    cap.store(static_cast<unsigned>(width), std::memory_order_relaxed);
}

lane_engines engines_for(lane_width width)
{
    unsigned first = 0;
    while (engines[first].set > width)
        ++first;
    return {&engines[first], engine_count - first};
}

} // namespace md5_detail
