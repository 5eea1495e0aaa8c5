// The compression function over lanes of 32-bit words, for any vector type.
// Each instruction set's file includes this (and so steps.h, whose bit
// functions take its vectors) inside its target region, after the standard
// headers, and instantiates it with its own vector operations `V`; every
// instantiation is then local to that file and built for its instruction
// set, and nothing shared with other files is (the step tables are
// evaluated at compile time):
//   V::lanes                       32-bit lanes in one register
//   V::registers                   vector registers in this mode
//   V::vec                         a register, with + ^ & | ~
//   V::broadcast(word)             the word in every lane
//   V::rotl<S>(v)                  rotation left by S in every lane
//   V::pin(v)                      an empty barrier: v is computed here
//   V::logic<Round>(b, c, d)       a round's bit function, or for round_i
//                                  its complement where
//   V::complements_round_i         is true (an AND-NOT then replaces an
//                                  OR and a NOT: b | ~d = ~(~b & d))
//   V::load_words(lanes, offset, out[4])
//       16 bytes at lanes[i] + offset for each lane i, transposed: out[w]
//       holds word w of every lane, lane i in element i
//                                  (for 4-lane registers: load_words_4x4
//                                  below)
//   V::load_lanes(words)           V::lanes words from 64-byte aligned
//   V::store_lanes(words, v)       memory, lane i in element i, and back
// and optionally (false where absent):
//   V::splits_round_g              round_g's function is added in two
//                                  parts, the one without b before b is
//                                  known (needs V::and_not(c, d): c & ~d)
//   V::spreads_constants           the step constants are read from a
//                                  table that holds each in every lane,
//                                  with V::load_lanes
//   V::stages_pairs                compress_many stages a quarter of lanes
//                                  k and k + 4 side by side, 32 bytes, and
//                                  transposes with V::load_pairs(rows,
//                                  out[4]) (8 lanes only)
#ifndef MD5_DIGEST_LANES_KERNEL_H
#define MD5_DIGEST_LANES_KERNEL_H

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "../steps.h"
#include "lanes.h"

// Loops over lanes, groups and quarters of a block run a fixed number of
// times; unrolled, the transposed words stay in registers and no counter
// rides along (compilers otherwise keep some of them as loops).
#if defined(__clang__)
#define MD5_LANES_UNROLLED _Pragma("clang loop unroll(full)")
#elif defined(__GNUC__)
#define MD5_LANES_UNROLLED _Pragma("GCC unroll 64")
#else
#define MD5_LANES_UNROLLED
#endif

// The steps and the block copies between them, inlined whole into each
// kernel body at every optimisation level that inlines: they are one
// straight sequence, and GCC, finding the steps in two bodies, would
// otherwise call the longer ones out of line (a tenth slower), as Clang
// would the copies of four AVX-512 groups (8% slower).
#if defined(__OPTIMIZE__)
#define MD5_LANES_INLINE __attribute__((always_inline))
#else
#define MD5_LANES_INLINE
#endif
#define MD5_LANES_STEPS MD5_LANES_INLINE static inline

namespace md5_detail {
namespace lanes {

// How far ahead each lane's data is prefetched. The next block is already
// copied half a block ahead (see compress); two blocks more measured best
// (of 2 to 16) for 32 lanes of 64 KiB and of 2 KiB, in and beyond the
// caches, and no worse than eight for 64 lanes of 1 MiB.
constexpr std::size_t prefetch_distance = 128;

// Where the groups' chaining values alone fill the vector registers (four
// SSE2 groups on x86-64, two AVX2 groups on 32-bit x86), some must wait on
// the stack. Clang then stores the rotated sum and adds b to it only after
// reloading it, which puts a store and a load on every step's chain; with
// the new value pinned where it is made, what goes to the stack is read
// steps later. Four AVX2 groups, which x86-64 once ran, took 3% less time
// a block with it; four SSE2 groups gain less than 1% (Xeon, Clang 14), as
// their two-operand steps spill elsewhere too. GCC spills that way by
// itself, and lost 7% with the pin.
template <class V, unsigned G>
constexpr bool pin_each_result()
{
#if defined(__clang__)
    return 4 * G >= V::registers;
#else
    return false;
#endif
}

// The optional flags of V, false where V does not define them: flag<V>(0)
// takes the first overload where V::flag exists, the second otherwise.
#define MD5_LANES_OPTIONAL_FLAG(flag)                     \
    template <class V>                                    \
    constexpr auto flag(int) -> decltype(bool(V::flag))   \
    {                                                     \
        return V::flag;                                   \
    }                                                     \
    template <class V>                                    \
    constexpr bool flag(long)                             \
    {                                                     \
        return false;                                     \
    }
MD5_LANES_OPTIONAL_FLAG(splits_round_g)
MD5_LANES_OPTIONAL_FLAG(spreads_constants)
MD5_LANES_OPTIONAL_FLAG(stages_pairs)
#undef MD5_LANES_OPTIONAL_FLAG

// Round 2's function, (b & d) | (c & ~d), joins two parts that share no
// bit, so it is also their sum: c & ~d joins the early sum, and only b & d
// and one addition wait for b, two operations fewer on each step's chain
// than c ^ (d & (b ^ c)) and the addition after it.
template <class V, bool Split>
struct round_g_parts {
    typedef typename V::vec vec;
    static vec without_b(vec c, vec d) { return V::and_not(c, d); }
    static vec with_b(vec b, vec d) { return b & d; }
};
template <class V>
struct round_g_parts<V, false> {
    typedef typename V::vec vec;
    static vec without_b(vec c, vec) { return c; }
    static vec with_b(vec b, vec) { return b; }
};

template <unsigned Step>
struct round_of {
    typedef typename std::conditional<
        Step < 16, round_f,
        typename std::conditional<Step < 32, round_g,
                                  typename std::conditional<Step < 48, round_h, round_i>::type>::type>::type
        type;
};

// Adds a round's function to the early sum, or takes its complement away:
// a + f = a - ~f - 1, and the 1 is taken off the step's constant
// (step_constants).
template <class V, bool Complemented>
struct mix {
    static typename V::vec in(typename V::vec early, typename V::vec function) { return early + function; }
};
template <class V>
struct mix<V, true> {
    static typename V::vec in(typename V::vec early, typename V::vec complement) { return early - complement; }
};

// Steps `Step` to `End` - 1 for each of G groups. The chaining values
// rotate through v[][0..3] as a, d, c, b do in RFC 1321.
template <class V, unsigned G, unsigned Step, unsigned End>
struct steps {
    typedef typename V::vec vec;
    MD5_LANES_STEPS void run(vec (&v)[G][4], const vec (&x)[G][16], const std::uint32_t* constants)
    {
        constexpr unsigned a = (4 - Step % 4) % 4, b = (a + 1) % 4, c = (a + 2) % 4, d = (a + 3) % 4;
        constexpr unsigned word = step_word(Step), shift = step_shift(Step);
        constexpr bool complemented = V::complements_round_i && Step >= 48;
        constexpr bool split = splits_round_g<V>(0) && Step >= 16 && Step < 32;
        typedef round_g_parts<V, split> parts;
        const vec t = spreads_constants<V>(0) ? V::load_lanes(constants + Step * V::lanes) : V::broadcast(constants[Step]);
        for (unsigned g = 0; g < G; ++g) {
            // As in the one-message function, everything that does not
            // depend on b is summed first and pinned, so that the compiler
            // cannot move an addition onto the chain after the bit function.
            vec early = v[g][a] + (x[g][word] + t);
            if (split)
                early = early + parts::without_b(v[g][c], v[g][d]);
            V::pin(early);
            const vec mixed =
                split ? early + parts::with_b(v[g][b], v[g][d])
                      : mix<V, complemented>::in(
                            early, V::template logic<typename round_of<Step>::type>(v[g][b], v[g][c], v[g][d]));
            v[g][a] = v[g][b] + V::template rotl<shift>(mixed);
            if (pin_each_result<V, G>())
                V::pin(v[g][a]);
        }
        steps<V, G, Step + 1, End>::run(v, x, constants);
    }
};

template <class V, unsigned G, unsigned End>
struct steps<V, G, End, End> {
    MD5_LANES_STEPS void run(typename V::vec (&)[G][4], const typename V::vec (&)[G][16], const std::uint32_t*) {}
};

// Steps 16 to 63 in `Parts` runs of about equal length, from run `Part` on,
// each after a call of copy(part).
template <class V, unsigned G, unsigned Part, unsigned Parts>
struct steps_between {
    template <class Copy>
    MD5_LANES_STEPS void run(typename V::vec (&v)[G][4], const typename V::vec (&x)[G][16],
                             const std::uint32_t* constants, const Copy& copy)
    {
        copy(Part);
        steps<V, G, 16 + 48 * Part / Parts, 16 + 48 * (Part + 1) / Parts>::run(v, x, constants);
        steps_between<V, G, Part + 1, Parts>::run(v, x, constants, copy);
    }
};

template <class V, unsigned G, unsigned Parts>
struct steps_between<V, G, Parts, Parts> {
    template <class Copy>
    MD5_LANES_STEPS void run(typename V::vec (&)[G][4], const typename V::vec (&)[G][16], const std::uint32_t*,
                             const Copy&)
    {
    }
};

// The step constants with one taken off in round 4, for the instruction
// sets that complement its function (see mix).
struct step_table {
    std::uint32_t constant[64];
};

constexpr step_table less_one_in_round_i()
{
    step_table table{};
    for (unsigned step = 0; step < 64; ++step)
        table.constant[step] = step_constant[step] - (step >= 48 ? 1 : 0);
    return table;
}

constexpr step_table round_i_complemented = less_one_in_round_i();

// Each step constant in all `Lanes` words, for V::spreads_constants: AMD's
// Zen 1 and Zen 2 broadcast a word from memory with an operation on the
// vector pipes, which the steps keep busy; a whole-register load takes
// none, on any x86 CPU.
template <unsigned Lanes>
struct alignas(64) spread_table {
    std::uint32_t word[64 * Lanes];
};

template <unsigned Lanes>
constexpr spread_table<Lanes> spread(const step_table& steps)
{
    spread_table<Lanes> table{};
    for (unsigned i = 0; i < 64 * Lanes; ++i)
        table.word[i] = steps.constant[i / Lanes];
    return table;
}

constexpr step_table as_step_table(const std::uint32_t (&constants)[64])
{
    step_table table{};
    for (unsigned step = 0; step < 64; ++step)
        table.constant[step] = constants[step];
    return table;
}

template <class V>
struct spread_constants {
    static constexpr spread_table<V::lanes> table =
        spread<V::lanes>(V::complements_round_i ? round_i_complemented : as_step_table(step_constant));
};
template <class V>
constexpr spread_table<V::lanes> spread_constants<V>::table;

template <class V, bool Spread>
struct constants_for {
    static const std::uint32_t* get() { return V::complements_round_i ? round_i_complemented.constant : step_constant; }
};
template <class V>
struct constants_for<V, true> {
    static const std::uint32_t* get() { return spread_constants<V>::table.word; }
};

// Read from memory: as immediates, each constant would take a general
// register, a move and a broadcast instead of one broadcast load.
template <class V>
inline const std::uint32_t* step_constants()
{
    const std::uint32_t* constants = constants_for<V, spreads_constants<V>(0)>::get();
    __asm__("" : "+r"(constants));
    return constants;
}

// One block per lane, as short messages and the short rounds of mixed
// lengths run: transposed where it lies. Staged first (as below), it would
// wait for its copy, and a one-block call has nothing to hide that behind;
// and its four quarters are read one right after another, before lanes that
// share a cache set can evict each other's lines.
template <class V, unsigned G>
__attribute__((noinline)) void compress_one(lane_batch& batch)
{
    typedef typename V::vec vec;
    constexpr unsigned width = V::lanes;
    const std::uint32_t* constants = step_constants<V>();
    vec x[G][16];
    MD5_LANES_UNROLLED
    for (unsigned g = 0; g < G; ++g)
        MD5_LANES_UNROLLED
        for (unsigned q = 0; q < 4; ++q)
            V::load_words(&batch.first[g * width], 16 * q, &x[g][4 * q]);
    vec s[G][4], v[G][4];
    for (unsigned g = 0; g < G; ++g)
        for (unsigned w = 0; w < 4; ++w)
            v[g][w] = s[g][w] = V::load_lanes(&batch.words[w][g * width]);
    // In two halves, so that unoptimised builds, which call each step, nest
    // 32 calls deep at most.
    steps<V, G, 0, 32>::run(v, x, constants);
    steps<V, G, 32, 64>::run(v, x, constants);
    for (unsigned g = 0; g < G; ++g)
        for (unsigned w = 0; w < 4; ++w)
            V::store_lanes(&batch.words[w][g * width], s[g][w] + v[g][w]);
    move_past(batch, G * width, 1);
}

template <class V, bool Paired>
struct staged_pairs {
    static void load(const unsigned char (&rows)[4][32], typename V::vec out[4]) { V::load_pairs(rows, out); }
};
template <class V>
struct staged_pairs<V, false> {
    template <class Rows>
    static void load(const Rows&, typename V::vec*)
    {
    }
};

template <class V, unsigned G>
__attribute__((noinline)) void compress_many(lane_batch& batch, std::size_t blocks)
{
    typedef typename V::vec vec;
    constexpr unsigned width = V::lanes;
    const std::uint32_t* constants = step_constants<V>();
    vec s[G][4];
    for (unsigned g = 0; g < G; ++g)
        for (unsigned w = 0; w < 4; ++w)
            s[g][w] = V::load_lanes(&batch.words[w][g * width]);
    // Each lane's block is first copied whole to the stack. Transposing
    // straight from the lanes reads every block four times, a quarter at a
    // time; when the lanes lie a multiple of 4 KiB apart (buffers of equal
    // sizes), all their lines fall into one cache set, and each quarter's
    // line is evicted before the next quarter is read. The next block is
    // copied during this one's steps, in parts of four or eight lanes spread
    // over steps 16 to 63, so that its lines arrive (from the outer caches,
    // where lines of lanes that share a cache set go) while the steps run.
    // Copied all at once, blocks that straddle two lines, as in most buffers
    // (which are not 64-byte aligned), ask for more lines at a time than the
    // core fetches, and the steps wait: 32 AVX-512 lanes off alignment took
    // 3 to 5% longer a block, and 9% where they lay 2 KiB apart (aligned
    // lanes, one line a block, lose 3% to the spreading). The first 16 steps
    // wait for no copy: a call has just copied its first block, every lane
    // at once.
    //
    // With V::stages_pairs, the same bytes hold quarter q of lanes k and
    // k + 4 of group g side by side in pairs[][g][q][k], so that one load
    // takes both, where lanes staged whole would need a second load into
    // the upper half, an operation on the vector ports (and two on Zen 1's).
    alignas(64) unsigned char stage[2][G * width][64];
    constexpr bool paired = stages_pairs<V>(0);
    static_assert(!paired || width == 8, "pairs of lanes k and k + 4 fill one register");
    typedef unsigned char paired_stage[2][G][4][width / 2][32];
    static_assert(sizeof(paired_stage) == sizeof stage, "both layouts fill the stage");
    paired_stage& pairs = *reinterpret_cast<paired_stage*>(&stage);
    constexpr unsigned copy_parts = G * width < 32 ? G * width / 4 : 8;
    static_assert(copy_parts != 0 && G * width % copy_parts == 0, "every lane is copied");
    // Block n of lane i lies at batch.first[i] for n = 0, and at
    // batch.data[i] + 64 * (n - 1) after that.
    auto copy_part = [&](std::size_t n, const unsigned char* const* from, std::size_t offset,
                         unsigned part) MD5_LANES_INLINE {
        unsigned char(&to)[G * width][64] = stage[n % 2];
        constexpr unsigned lanes_a_part = G * width / copy_parts;
        MD5_LANES_UNROLLED
        for (unsigned i = part * lanes_a_part; i < (part + 1) * lanes_a_part; ++i) {
            // Hardware prefetchers follow a few dozen streams at most; past
            // the caches, each lane is one. (A prefetch never faults, even
            // past the end of a lane's data.) Into the second-level cache
            // only: lanes a multiple of 4 KiB apart share one first-level
            // set, where their lines would evict each other before use.
            __builtin_prefetch(batch.data[i] + 64 * n + (prefetch_distance - 64), 0, 2);
            if (paired) {
                MD5_LANES_UNROLLED
                for (unsigned q = 0; q < 4; ++q)
                    std::memcpy(&pairs[n % 2][i / width][q][i % (width / 2)][16 * (i % width / (width / 2))],
                                from[i] + offset + 16 * q, 16);
            } else {
                std::memcpy(to[i], from[i] + offset, 64);
            }
        }
    };
    for (unsigned part = 0; part < copy_parts; ++part)
        copy_part(0, batch.first, 0, part);
    for (std::size_t n = 0; n < blocks; ++n) {
        vec x[G][16];
        MD5_LANES_UNROLLED
        for (unsigned g = 0; g < G; ++g)
            MD5_LANES_UNROLLED
            for (unsigned q = 0; q < 4; ++q) {
                if (paired)
                    staged_pairs<V, paired>::load(pairs[n % 2][g][q], &x[g][4 * q]);
                else
                    V::load_words(&stage[n % 2][g * width], 16 * q, &x[g][4 * q]);
            }
        vec v[G][4];
        for (unsigned g = 0; g < G; ++g)
            for (unsigned i = 0; i < 4; ++i)
                v[g][i] = s[g][i];
        const auto copy_next = [&](unsigned part) MD5_LANES_INLINE {
            if (n + 1 < blocks)
                copy_part(n + 1, batch.data, 64 * n, part);
        };
        steps<V, G, 0, 16>::run(v, x, constants);
        steps_between<V, G, 0, copy_parts>::run(v, x, constants, copy_next);
        for (unsigned g = 0; g < G; ++g)
            for (unsigned i = 0; i < 4; ++i)
                s[g][i] = s[g][i] + v[g][i];
    }
    for (unsigned g = 0; g < G; ++g)
        for (unsigned w = 0; w < 4; ++w)
            V::store_lanes(&batch.words[w][g * width], s[g][w]);
    move_past(batch, G * width, blocks);
}

// Calls of up to this many blocks run them one at a time, each transposed
// where it lies, as the short rounds of mixed lengths do: compress_many's
// first block waits for its own copy before any step can start, which a
// call of two to eight blocks pays for in full (32 AVX-512 lanes walking
// streams spread over 2 MiB: 2 to 12% more time a block than one block at
// a time). Longer calls keep compress_many, whose staged copies and
// prefetches streams from beyond the caches and lanes that share cache sets
// need: with 32 blocks one at a time, 2,049-byte messages took 6 to 11%
// longer, and 64 lanes of 1 MiB, one block at a time throughout, 12 to 18%.
constexpr std::size_t blocks_one_by_one = 8;

// Lanes g * V::lanes to (g + 1) * V::lanes - 1 form group g.
template <class V, unsigned G>
inline void compress(lane_batch& batch, std::size_t blocks)
{
    // The scheduler runs a round only for lanes that have blocks; a call
    // with none would mean its counts went wrong (and would still load and
    // store every lane's state for nothing).
    assert(blocks != 0 && "a lane kernel is called with at least one block");
    if (blocks <= blocks_one_by_one) {
        for (std::size_t n = 0; n < blocks; ++n)
            compress_one<V, G>(batch);
    } else {
        compress_many<V, G>(batch, blocks);
    }
}

// Transposes four registers of 4 x 4 words within each 128-bit block:
// afterwards r[w] holds what was word w of r[0..3].
template <class V>
inline void transpose_4x4(typename V::vec (&r)[4])
{
    const typename V::vec t0 = V::unpack_lo32(r[0], r[1]), t1 = V::unpack_hi32(r[0], r[1]);
    const typename V::vec t2 = V::unpack_lo32(r[2], r[3]), t3 = V::unpack_hi32(r[2], r[3]);
    r[0] = V::unpack_lo64(t0, t2);
    r[1] = V::unpack_hi64(t0, t2);
    r[2] = V::unpack_lo64(t1, t3);
    r[3] = V::unpack_hi64(t1, t3);
}

// load_words for registers of 4 lanes, from V's unaligned 16-byte
// V::load(bytes).
template <class V, class P>
inline void load_words_4x4(P const* lanes, std::size_t offset, typename V::vec out[4])
{
    typename V::vec r[4];
    for (unsigned i = 0; i < 4; ++i)
        r[i] = V::load(reinterpret_cast<const unsigned char*>(lanes[i]) + offset);
    transpose_4x4<V>(r);
    for (unsigned w = 0; w < 4; ++w)
        out[w] = r[w];
}

} // namespace lanes
} // namespace md5_detail

// Defines, within namespace md5_detail, the kernel of G groups of V's
// lanes that lanes.h declares: compress_V_xG (V is named as the
// instruction set).
#define MD5_LANES_KERNEL(V, G)                                                    \
    void compress_##V##_x##G(lane_batch& batch, std::size_t blocks)              \
    {                                                                             \
        lanes::compress<V, G>(batch, blocks);                                     \
    }

#endif
