// Engine choice, all of it, top to bottom: the engines this build holds and
// their costs by class of CPU; what the CPU offers, found once per process
// from CPUID (width, cost table, byte masks); the width in use, the CPU's
// within the build and any cap; and for each kernel call the cheapest engine
// for the lanes that are busy.
#include <atomic>
#include <cstring>

#include "../compress.h"
#include "lanes.h"

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#define MD5_LANES_X86 1
#elif defined(__ARM_NEON) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && !defined(MD5_NO_NEON)
#define MD5_LANES_NEON 1
#endif

namespace md5_detail {
namespace {

void compress_scalar(lane_batch& batch, std::size_t blocks)
{
    std::uint32_t state[4];
    for (unsigned w = 0; w < 4; ++w)
        state[w] = batch.words[w][0];
    compress(state, batch.first[0], 1);
    if (blocks > 1)
        compress(state, batch.data[0], blocks - 1);
    move_past(batch, 1, blocks);
    for (unsigned w = 0; w < 4; ++w)
        batch.words[w][0] = state[w];
}

void copy_short_portable(unsigned char* block, std::size_t offset, const unsigned char* from, std::size_t length)
{
    std::memcpy(block + offset, from, length);
}

// Every engine, widest first; a width uses the ones of its set and the
// narrower sets. Costs are the time of one call per block, the scalar
// function's being 16, in five tables:
//
// two_cycle_vectors, x86: measured on an AMD EPYC (Zen 5), where every
// vector operation takes two cycles, so one group of lanes mostly waits on
// its own chain of steps and up to four groups interleave for free.
//
// one_cycle_vectors and one_cycle_shared_sets, x86: measured on an Intel
// Xeon (Rocket Lake-class cores, one-cycle vector operations) with the
// benchmark's kernel_16KiB and kernel_16KiB_aliased cases: each lane's data
// in the second-level cache, the lanes a block more than their data apart or
// exactly their data apart. One group runs its chain twice
// as fast as on Zen 5, so narrow engines and few groups pay sooner; and
// 512-bit operations issue on two ports there, which two AVX-512 groups
// already fill (llvm-mca 14's Skylake-AVX512 model, which puts them at 22
// and 45, misses that; for AVX2 and SSE2 it is within 20%: see docs/performance.md).
// On 32-bit x86 the one-cycle SSE2 cost is llvm-mca's Haswell model of the
// 32-bit build.
//
// split_256_bit_vectors, x86: AMD's Zen 1 and Zen+ (family 17h before
// model 30h), which run every 256-bit operation as two 128-bit halves. From
// an EPYC's kernel_16KiB and many-message figures: AVX2 in three groups is
// the right choice, at about twice the speed of SSE2 a lane; capped at SSE2,
// two groups run a lane 1.37 times as fast as four (3.66 against 2.67 times
// OpenSSL), whose spills the halves make dearer. The AVX2 engines keep the
// one-cycle table's ratios, scaled to that; AVX-512 never runs there.
//
// atom_vectors, x86: the Atom cores that Android x86 devices and Chromebooks
// run (Silvermont, Airmont, Goldmont, Goldmont Plus, Tremont: SSE4.2 at
// most), from llvm-mca 19's Silvermont model (which LLVM also gives Goldmont
// and Tremont) of the library's Release code built by Clang, as the NDK
// builds it: on x86-64, a lane of two SSE2 groups costs 147 cycles a block,
// of one 166 and of four 184 (the scalar function 327); on 32-bit x86, one
// group 172 a lane (the scalar 311). Their vector operations issue in
// order, so two groups gain only what the compiler interleaves of them,
// and four lose to their spills. AVX2 and AVX-512 never run there.
//
// Three AVX2 groups keep their twelve chaining values and a step's
// temporaries in the 16 registers of x86-64, where four spill some at every
// step: a lane, three ran 6% faster than four in the second-level cache,
// and 11% faster on one block a call with Clang, which spills more than
// GCC. So AVX2 has no four-group engine. Four would gain only where vector
// operations take two cycles (Zen 5, whose AVX-512 lanes run instead). The
// AVX2 two-cycle costs are from kernel_16KiB on Zen 5 (GCC 12) with the
// kernels whose round 2 adds its function in two parts.
//
// 32-bit x86 has 8 vector registers, too few for four groups; and the Atom
// cores that run its SSE2 lanes gain nothing from two (see
// docs/performance.md).
//
// ARM: from llvm-mca's scheduling models (bench/lane_model.py and
// docs/performance.md), the same in every table. Android phones mix big and
// little cores and a thread may run on either, so one table serves both.
// aarch64, from llvm-mca 19: the costs that, at every number of busy
// messages, lose at most 5% on the little cores' models (Cortex-A55, A510)
// where any engine can, and the least any can where none does (up to 12%
// at 5 busy messages, where the A55 model wants one group and the A510's
// two), and of those lose least on the big cores' (Neoverse N1 for the
// A76 to A78, N2 for the A710 and X2, V1 for the X1): one group from 3
// busy messages, two from 5, four from 14. AArch32 (LLVM has no AArch32
// model of the A7, A53, A55 or any later core): from llvm-mca 14's A57
// model (also A72) and A9 model (also A12, A15, A17 and Krait), the
// higher of the two for each engine, the A57's for two groups and the A9's
// for four; one group costs 66 and 50 there, more than four scalar calls on
// the A57 model, so there is no one-group kernel. With 16 messages four
// groups run at 1.49 (A57 model) and 1.26 (A9 model) times the scalar
// function's speed.
constexpr lane_engine engines[] = {
#if defined(MD5_LANES_X86)
#if !defined(MD5_NO_AVX512)
#if defined(__x86_64__)
    {lane_width::avx512, 64, {64, 70, 72, 64, 64}, compress_avx512_x4},
#endif
    {lane_width::avx512, 32, {29, 35, 43, 29, 29}, compress_avx512_x2},
    {lane_width::avx512, 16, {15, 16, 32, 15, 15}, compress_avx512_x1},
#endif
#if !defined(MD5_NO_AVX2)
#if defined(__x86_64__)
    {lane_width::avx2, 24, {39, 39, 45, 72, 39}, compress_avx2_x3},
#endif
    {lane_width::avx2, 16, {31, 31, 40, 57, 31}, compress_avx2_x2},
    {lane_width::avx2, 8, {24, 24, 39, 44, 24}, compress_avx2_x1},
#endif
#if !defined(MD5_NO_SSE2)
#if defined(__x86_64__)
    {lane_width::sse2, 16, {55, 55, 62, 96, 144}, compress_sse2_x4},
    {lane_width::sse2, 8, {29, 30, 45, 35, 58}, compress_sse2_x2},
    {lane_width::sse2, 4, {24, 24, 44, 30, 32}, compress_sse2_x1},
#else
    {lane_width::sse2, 4, {29, 29, 44, 30, 35}, compress_sse2_x1},
#endif
#endif
#endif
#if defined(MD5_LANES_NEON) && defined(__aarch64__)
    {lane_width::neon, 16, {56, 56, 56, 56, 56}, compress_neon_x4},
    {lane_width::neon, 8, {34, 34, 34, 34, 34}, compress_neon_x2},
    {lane_width::neon, 4, {33, 33, 33, 33, 33}, compress_neon_x1},
#elif defined(MD5_LANES_NEON)
    {lane_width::neon, 16, {203, 203, 203, 203, 203}, compress_neon_x4},
    {lane_width::neon, 8, {105, 105, 105, 105, 105}, compress_neon_x2},
#endif
    {lane_width::portable, 1, {16, 16, 16, 16, 16}, compress_scalar},
};
const unsigned engine_count = sizeof engines / sizeof engines[0];

constexpr bool every_engine_fits_the_batch()
{
    for (const lane_engine& engine : engines)
        if (engine.lanes > most_lanes)
            return false;
    return true;
}
static_assert(every_engine_fits_the_batch(), "the scheduler's lanes and slots hold every engine's lanes");

// The widest set this build holds that is no wider than `width`: a build
// may leave out a set between two it keeps (MD5_NO_AVX2 alone), and a CPU
// with AVX2 then runs the SSE2 lanes.
lane_width widest_built_within(lane_width width)
{
    unsigned e = 0;
    while (engines[e].set > width)
        ++e;
    return engines[e].set;
}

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

// AVX-512BW's byte masks, for the short copies, where detect() found the
// AVX-512 lanes (whose register state they share).
bool detect_byte_masks(lane_width found)
{
    unsigned eax, ebx, ecx, edx;
    if (found != lane_width::avx512)
        return false;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    return (ebx & bit_AVX512BW) != 0;
}

// The CPU's vendor, family and model, as CPUID leaves 0 and 1 give them.
cost_table detect_costs()
{
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx))
        return one_cycle_vectors;
    const bool amd = ebx == 0x68747541 && edx == 0x69746e65 && ecx == 0x444d4163;   // "AuthenticAMD"
    const bool intel = ebx == 0x756e6547 && edx == 0x49656e69 && ecx == 0x6c65746e; // "GenuineIntel"
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return one_cycle_vectors;
    const unsigned base_family = eax >> 8 & 0xf, base_model = eax >> 4 & 0xf;
    const unsigned family = base_family + (base_family == 0xf ? (eax >> 20 & 0xff) : 0);
    const unsigned model = base_family == 0x6 || base_family == 0xf ? (eax >> 12 & 0xf0) | base_model : base_model;
    return x86_cost_table(amd ? x86_vendor::amd : intel ? x86_vendor::intel : x86_vendor::other, family, model);
}
#else
// NEON is part of every aarch64 CPU, and a 32-bit ARM build that uses it
// runs only where it is.
lane_width detect()
{
    return lane_width::widest;
}

cost_table detect_costs()
{
    return one_cycle_vectors;
}

bool detect_byte_masks(lane_width)
{
    return false;
}
#endif

// What detection found, kept for the process. Zero-initialised at load
// time (known == 0): no constructor runs and no guard is taken. Four bytes,
// aligned as a word so that they load and store whole without a lock (or a
// call to libatomic); threads that race to fill them find the same.
struct alignas(4) cpu_lanes {
    unsigned char known;
    unsigned char width;      // the widest set the build holds within the CPU's
    unsigned char costs;      // its cost table
    unsigned char byte_masks; // the short copies may use AVX-512BW's byte masks
};
std::atomic<cpu_lanes> detected{cpu_lanes{}};
std::atomic<unsigned> cap{static_cast<unsigned>(lane_width::widest)};

cpu_lanes detected_cpu()
{
    cpu_lanes found = detected.load(std::memory_order_relaxed);
    if (found.known == 0) {
        const lane_width width = detect();
        found.known = 1;
        found.width = static_cast<unsigned char>(widest_built_within(width));
        found.costs = static_cast<unsigned char>(detect_costs());
        found.byte_masks = detect_byte_masks(width);
        detected.store(found, std::memory_order_relaxed);
    }
    return found;
}

short_copy copy_short_for(lane_width width)
{
#if defined(MD5_LANES_X86) && !defined(MD5_NO_AVX512)
    if (width == lane_width::avx512 && detected_cpu().byte_masks != 0)
        return copy_short_avx512bw;
#endif
#if defined(MD5_LANES_X86) && !defined(MD5_NO_AVX2)
    if (width >= lane_width::avx2)
        return copy_short_avx2;
#endif
    (void)width;
    return copy_short_portable;
}

} // namespace

#if defined(MD5_LANES_X86)
cost_table x86_cost_table(x86_vendor vendor, unsigned family, unsigned model)
{
    // AMD's Zen 5 takes two cycles for every vector integer operation, and
    // Zen 1 and Zen+ split 256-bit ones.
    if (vendor == x86_vendor::amd && family == 0x1a)
        return two_cycle_vectors;
    if (vendor == x86_vendor::amd && family == 0x17 && model < 0x30)
        return split_256_bit_vectors;
    if (vendor == x86_vendor::intel && family == 6) {
        static const unsigned char atoms[] = {
            0x37, 0x4a, 0x4d, 0x5a, 0x5d, // Silvermont
            0x4c, 0x75,                   // Airmont
            0x5c, 0x5f,                   // Goldmont
            0x7a,                         // Goldmont Plus
            0x86, 0x8a, 0x96, 0x9c,       // Tremont
        };
        for (unsigned char atom : atoms)
            if (model == atom)
                return atom_vectors;
    }
    return one_cycle_vectors;
}
#endif

const char* lane_width_name(lane_width width)
{
#if defined(__i386__) || defined(__x86_64__)
    static const char* const names[] = {"portable", "sse2", "avx2", "avx512"};
#elif defined(__ARM_NEON) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    static const char* const names[] = {"portable", "neon"};
#else
    static const char* const names[] = {"portable"};
#endif
    return names[static_cast<unsigned>(width)];
}

lane_width lane_width_in_use()
{
    const lane_width found = static_cast<lane_width>(detected_cpu().width);
    const lane_width most = static_cast<lane_width>(cap.load(std::memory_order_relaxed));
    return widest_built_within(found < most ? found : most);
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
    return {&engines[first], engine_count - first, static_cast<cost_table>(detected_cpu().costs),
            copy_short_for(width)};
}

namespace {

// More lanes than this with their next blocks in one set of the first-level
// data cache (64 sets of 64-byte lines, 8 to 12 lines each, on the CPUs with
// these lanes) evict each other's lines before they are read. (Lanes of
// 2 KiB buffers side by side, 16 in each of two sets, still measure as if
// they shared none.)
constexpr unsigned lanes_a_set_keeps = 16;

} // namespace

cost_table costs_for(const lane_engines& engines, const lane_batch& batch, unsigned lanes)
{
    if (engines.costs != one_cycle_vectors)
        return engines.costs;
    unsigned char in_set[64] = {};
    for (unsigned i = 0; i < lanes; ++i)
        if (++in_set[reinterpret_cast<std::uintptr_t>(batch.data[i]) / 64 % 64] > lanes_a_set_keeps)
            return one_cycle_shared_sets;
    return one_cycle_vectors;
}

const lane_engine& pick_engine(const lane_engines& engines, cost_table table, unsigned busy)
{
    const lane_engine* best = engines.first;
    for (unsigned e = 1; e < engines.count; ++e) {
        const lane_engine& engine = engines.first[e];
        const unsigned used = busy < engine.lanes ? busy : engine.lanes;
        const unsigned best_used = busy < best->lanes ? busy : best->lanes;
        if (used * best->cost[table] > best_used * engine.cost[table])
            best = &engine;
    }
    return *best;
}

} // namespace md5_detail
