// Many messages side by side: the compression function over SIMD lanes,
// one file per instruction set (sse2.cpp, avx2.cpp, avx512.cpp, neon.cpp)
// sharing kernel.h, the choice among them (dispatch.cpp), the scheduler that
// feeds them (scheduler.h, with its set of held contexts in
// held_contexts.h), and MD5::update_many and MD5::finalize_many, which hand
// it their lists (many_messages.cpp). Nothing here is exported; tests and
// the benchmark link it statically.
//
// A build leaves an instruction set's lanes out with MD5_NO_SSE2,
// MD5_NO_AVX2, MD5_NO_AVX512 or MD5_NO_NEON (CMake options of those names);
// the portable path always stays.
#ifndef MD5_DIGEST_LANES_H
#define MD5_DIGEST_LANES_H

#include <cstddef>
#include <cstdint>

namespace md5_detail {

// Instruction sets, narrowest first: those of this architecture.
#if defined(__i386__) || defined(__x86_64__)
enum class lane_width { portable, sse2, avx2, avx512, widest = avx512 };
#elif defined(__ARM_NEON) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
enum class lane_width { portable, neon, widest = neon };
#else
enum class lane_width { portable, widest = portable };
#endif

// No engine has more lanes than this.
constexpr unsigned most_lanes = 64;

// The lanes the scheduler holds: the widest engine's and one more group of
// 16, which wait while the others run and take turns with them, where the
// widest engine runs full lanes (four AVX-512 groups where vector
// operations take two cycles). With no more than the engine runs, lanes
// that start together finish together: 80 equal messages would run as 64
// in four groups and then 16 alone in one, which waits on its own chain of
// steps; 16 more take turns and all 80 run in four groups. A narrower
// engine already has most_lanes lanes to take turns in, and keeps them
// (see lane_scheduler::admit). More would cost the stack what update_many
// promises not to pass (md5.h): a held lane keeps its chaining values, its
// place in the data and a 64-byte copy of a block its piece completed.
constexpr unsigned lane_positions = most_lanes + 16;

// Runs that the scheduler sets aside because their context is busy, at most:
// past this many, admission stops until a lane frees (the limit md5.h
// states).
constexpr unsigned max_waiting_runs = 64;

// What the lanes hold between kernel calls, laid out for the kernels. The
// scheduler swaps a message in or out of a lane by writing or reading its
// column; the kernels load and store whole registers of lanes, with no
// transposition.
struct alignas(64) lane_batch {
    // The chaining values: word w of lane i's state is words[w][i].
    std::uint32_t words[4][lane_positions];
    // Where lane i's next block lies: the block just before data[i] in a
    // message, or a context's buffer that the piece whose blocks follow at
    // data[i] has completed. Always set, so that a kernel call starts with
    // no test per lane.
    const unsigned char* first[lane_positions];
    // Where the blocks after that one lie.
    const unsigned char* data[lane_positions];
};

// Compresses `blocks` 64-byte blocks in every lane of the kernel at once:
// lane i reads the one at batch.first[i], then blocks - 1 from
// batch.data[i] on, chains them into its words, and leaves batch.first[i]
// at the block after them and batch.data[i] 64 bytes further (as addresses:
// past the end of a lane's data, where nothing is read). A kernel has a
// fixed number of lanes, the first of the batch, and every one of them
// takes part.
typedef void (*lane_kernel)(lane_batch& batch, std::size_t blocks);

// What every kernel does last: leaves the first `lanes` lanes' pointers
// after their `blocks` blocks, as lane_kernel says.
inline void move_past(lane_batch& batch, unsigned lanes, std::size_t blocks)
{
    for (unsigned i = 0; i < lanes; ++i) {
        const std::uintptr_t next = reinterpret_cast<std::uintptr_t>(batch.data[i]) + 64 * (blocks - 1);
        batch.first[i] = reinterpret_cast<const unsigned char*>(next);
        batch.data[i] = reinterpret_cast<const unsigned char*>(next + 64);
    }
}

// What the engines cost depends on how long one vector operation takes:
// one cycle on most CPUs, two on AMD's Zen 5, where one group of lanes waits
// twice as long on its own chain. Where it takes one, it also depends on
// where the lanes' next blocks lie: blocks that share a first-level cache set
// (buffers of one size, a multiple of 4 KiB apart, run in step) evict each
// other's lines before use, and engines of several AVX-512 groups, which
// already keep their issue ports busy, have no slack to wait in. AMD's Zen 1
// runs 256-bit operations as two halves, and the Atom cores of Android x86
// devices and Chromebooks issue few vector operations a cycle: each has a
// table of its own.
enum cost_table {
    one_cycle_vectors,
    one_cycle_shared_sets,
    two_cycle_vectors,
    split_256_bit_vectors,
    atom_vectors,
    cost_tables
};

#if defined(__i386__) || defined(__x86_64__)
// The cost table for an x86 CPU, by CPUID's vendor, family and model
// (extended family and model included).
enum class x86_vendor { intel, amd, other };
cost_table x86_cost_table(x86_vendor vendor, unsigned family, unsigned model);
#endif

struct lane_engine {
    lane_width set;
    unsigned lanes;
    // Time of one call per block, relative to the other engines (the scalar
    // compression function: 16), per cost table: see dispatch.cpp.
    unsigned cost[cost_tables];
    lane_kernel compress;
};

const char* lane_width_name(lane_width width);

// The widest set that the build holds and that neither the CPU and the
// operating system nor the cap below rule out. Found with CPUID on first use
// and kept, with the CPU's cost table; any thread may race to find them, as
// every one finds the same.
lane_width lane_width_in_use();

// Never wider than `cap` from now on, in this process: for tests and the
// benchmark, which compare the widths on one machine.
void cap_lane_width(lane_width cap);

// Copies `length` (1 to 63) bytes from `from` into a context's 64-byte
// buffer `block` at `offset` (offset + length <= 64): those that complete
// the buffer or wait in it. It may rewrite the block's other bytes with the
// values they hold. The length changes from one message to the next, and a
// memcpy branches on it; the AVX-512BW copy (byte masks) and the AVX2 copy
// (word masks) branch on almost nothing.
typedef void (*short_copy)(unsigned char* block, std::size_t offset, const unsigned char* from, std::size_t length);

// The engines of a width: the widest first, the one-lane scalar function
// last; and the short copies that go with them. update_many and
// finalize_many use these.
struct lane_engines {
    const lane_engine* first;
    unsigned count;
    cost_table costs;
    short_copy copy_short;
};
lane_engines engines_for(lane_width width);

// The cost table for the `lanes` first lanes of `batch`: the CPU's, or where
// the CPU's depends on where the lanes' next blocks lie, the one for them.
cost_table costs_for(const lane_engines& engines, const lane_batch& batch, unsigned lanes);

// The engine that gets the most blocks done per unit of time with `busy`
// lanes busy, by the costs of `table`: a wide engine with idle lanes may lose
// to a narrower one. On a tie, the one listed first.
const lane_engine& pick_engine(const lane_engines& engines, cost_table table, unsigned busy);

// An instruction set's file builds its kernels for that set between these
// two lines, the build's flags staying those of the ABI: a CPU without the
// set never runs a function of the region, and the region holds no function
// that another file shares (lanes.h, included before it, stays outside), so
// that no copy built for the set can stand in for a portable one.
#define MD5_LANES_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
#define MD5_LANES_TARGET_BEGIN(set) \
    MD5_LANES_PRAGMA(clang attribute push(__attribute__((target(set))), apply_to = function))
#define MD5_LANES_TARGET_END MD5_LANES_PRAGMA(clang attribute pop)
#else
#define MD5_LANES_TARGET_BEGIN(set) MD5_LANES_PRAGMA(GCC push_options) MD5_LANES_PRAGMA(GCC target(set))
#define MD5_LANES_TARGET_END MD5_LANES_PRAGMA(GCC pop_options)
#endif

// Kernels, built per instruction set: x1 runs one register's worth of
// lanes; x2, x3 and x4 run two, three or four independent groups
// interleaved to hide each step's latency. Each is defined by
// MD5_LANES_KERNEL (kernel.h).
// NEON, on aarch64 and on 32-bit ARM built for it. aarch64's 32 registers
// fit two groups' working set; four reload their message words from the
// stack. One group loses to the scalar function on 32-bit ARM (see
// dispatch.cpp), which has no such kernel.
#if defined(__aarch64__)
void compress_neon_x1(lane_batch&, std::size_t);
#endif
void compress_neon_x2(lane_batch&, std::size_t);
void compress_neon_x4(lane_batch&, std::size_t);
void compress_sse2_x1(lane_batch&, std::size_t);
void compress_avx2_x1(lane_batch&, std::size_t);
void compress_avx2_x2(lane_batch&, std::size_t);
void compress_avx512_x1(lane_batch&, std::size_t);
void compress_avx512_x2(lane_batch&, std::size_t);
#if defined(__x86_64__)
// Three or four groups need more than the 8 vector registers of 32-bit
// x86, and two SSE2 groups spill more than they gain on its Atom cores.
void compress_sse2_x2(lane_batch&, std::size_t);
void compress_sse2_x4(lane_batch&, std::size_t);
void compress_avx2_x3(lane_batch&, std::size_t);
void compress_avx512_x4(lane_batch&, std::size_t);
#endif

// The short copies with AVX-512BW's byte masks and AVX2's word masks,
// built in avx512.cpp and avx2.cpp.
void copy_short_avx512bw(unsigned char* block, std::size_t offset, const unsigned char* from, std::size_t length);
void copy_short_avx2(unsigned char* block, std::size_t offset, const unsigned char* from, std::size_t length);

} // namespace md5_detail

#endif
