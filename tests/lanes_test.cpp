// update_many and finalize_many against the loop they stand for, on every
// lane width this CPU has, and the final digests against OpenSSL.
//
//   md5_lanes_tests [--cpu-offers=portable|sse2|avx2|avx512|neon] [gtest flags]
// With --cpu-offers, the CPU's widest instruction set for the lanes is that
// one (CTest runs it so under emulated CPUs), and the library must choose the
// widest set this build holds within it.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "compress.h"
#include "fields.h"
#include "lanes.h"
#include "md5.h"
#include "oracle.h"

namespace {

using md5_detail::lane_width;

std::string cpu_offers;

lane_width widest_on_this_cpu()
{
    md5_detail::cap_lane_width(lane_width::widest);
    return md5_detail::lane_width_in_use();
}

// The instruction sets of this architecture and whether the build holds
// them, from the build's options (the portable path always stays).
struct lane_set {
    lane_width width;
    bool built;
};
const lane_set lane_sets[] = {
    {lane_width::portable, true},
#if defined(__i386__) || defined(__x86_64__)
#if defined(MD5_NO_SSE2)
    {lane_width::sse2, false},
#else
    {lane_width::sse2, true},
#endif
#if defined(MD5_NO_AVX2)
    {lane_width::avx2, false},
#else
    {lane_width::avx2, true},
#endif
#if defined(MD5_NO_AVX512)
    {lane_width::avx512, false},
#else
    {lane_width::avx512, true},
#endif
#elif defined(__ARM_NEON) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#if defined(MD5_NO_NEON)
    {lane_width::neon, false},
#else
    {lane_width::neon, true},
#endif
#endif
};

bool built(lane_width width)
{
    for (const lane_set& set : lane_sets)
        if (set.width == width)
            return set.built;
    return false;
}

// What the library must run where the CPU allows `width` at most.
lane_width widest_built_within(lane_width width)
{
    lane_width widest = lane_width::portable;
    for (const lane_set& set : lane_sets)
        if (set.built && set.width <= width)
            widest = set.width;
    return widest;
}

// What callers can observe of a context: everything but the buffer bytes
// past the waiting ones, and the digest of an open context (never written).
void expect_same_context(const MD5& lanes, const MD5& loop, const std::string& where)
{
    const Fields x = fields_of(lanes), y = fields_of(loop);
    EXPECT_EQ(x.finalized, y.finalized) << where;
    if (y.finalized)
        EXPECT_EQ(0, std::memcmp(x.digest, y.digest, sizeof x.digest)) << where;
    EXPECT_EQ(0, std::memcmp(x.count, y.count, sizeof x.count)) << where;
    EXPECT_EQ(0, std::memcmp(x.state, y.state, sizeof x.state)) << where;
    EXPECT_EQ(0, std::memcmp(x.buffer, y.buffer, y.count[0] / 8 % 64)) << where;
}

// A context before the batch, with the message it holds where that is known.
struct Prior {
    MD5 context;
    std::vector<unsigned char> message;
    bool message_known = true;
};

class Lanes : public ::testing::TestWithParam<lane_width> {
protected:
    void SetUp() override
    {
        if (!built(GetParam()))
            GTEST_SKIP() << "this build leaves out " << md5_detail::lane_width_name(GetParam());
        if (GetParam() > widest_on_this_cpu())
            GTEST_SKIP() << "this CPU (or its operating system) has no "
                         << md5_detail::lane_width_name(GetParam());
        md5_detail::cap_lane_width(GetParam());
        ASSERT_EQ(md5_detail::lane_width_in_use(), GetParam());
    }

    void TearDown() override { md5_detail::cap_lane_width(lane_width::widest); }
};

// Open with bytes waiting, fresh, finalized (further updates move the state
// but not the digest), or with the bit count about to wrap past 2^64.
Prior random_prior(std::mt19937& generator, const std::vector<unsigned char>& pool)
{
    Prior prior;
    switch (generator() % 6) {
    case 0:
        break;
    case 1: {
        const std::size_t length = generator() % 400;
        prior.context.update(pool.data(), static_cast<MD5::size_type>(length));
        prior.message.assign(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(length));
        prior.context.finalize();
        break;
    }
    case 2: {
        Fields fields = fields_of(prior.context);
        const unsigned waiting = generator() % 64;
        fields.count[0] = 0xfffffc00u | waiting << 3;
        fields.count[1] = 0xffffffffu;
        for (auto& byte : fields.buffer)
            byte = static_cast<unsigned char>(generator());
        set_fields(prior.context, fields);
        prior.message_known = false;
        break;
    }
    default: {
        const std::size_t length = generator() % 400;
        prior.context.update(pool.data() + 7, static_cast<MD5::size_type>(length));
        prior.message.assign(pool.begin() + 7, pool.begin() + 7 + static_cast<std::ptrdiff_t>(length));
        break;
    }
    }
    return prior;
}

enum class Listing { interleaved, grouped, tiny_behind_long, tiny, bursts };

std::size_t random_length(std::mt19937& generator)
{
    switch (generator() % 20) {
    case 0:
    case 1:
    case 2:
    case 3:
        return 0;
    case 4:
        return 65536 + generator() % 5000;
    default:
        return generator() % (4 * 64 + 10);
    }
}

TEST_P(Lanes, UpdateManyAndFinalizeManyAreTheLoop)
{
    const std::vector<unsigned char> pool = random_bytes(300000, 99);
    std::mt19937 generator(static_cast<std::uint32_t>(1000 + static_cast<int>(GetParam())));
    for (int round = 0; round < 80; ++round) {
        const std::string where = "round " + std::to_string(round);
        const unsigned contexts = 1 + generator() % 40;
        std::vector<Prior> priors;
        for (unsigned i = 0; i < contexts; ++i)
            priors.push_back(random_prior(generator, pool));
        std::vector<MD5> lanes, loop;
        for (const Prior& prior : priors) {
            lanes.push_back(prior.context);
            loop.push_back(prior.context);
        }

        // Pieces for random contexts, so that some come up more than once
        // and some not at all, listed in one of the ways callers list them:
        // interleaved at random, grouped by message, or many tiny pieces
        // behind a long one of the same context. Some lists are long enough
        // that more runs wait for a busy context than the scheduler keeps.
        // Then rounds list thousands of pieces of 0 to 4 bytes at random,
        // which mostly complete no block and are settled as they come, even
        // while their context runs in a lane, while the few that complete
        // one wait for their context. The last rounds list pieces of up to
        // two blocks for a few contexts, in bursts of one context: pieces
        // that complete a block and those that do not follow each other,
        // while the context runs, while its later pieces wait, and in runs
        // of one context that a lane takes piece after piece.
        const Listing listing = round < 60   ? static_cast<Listing>(round % 3)
                                : round < 70 ? Listing::tiny
                                             : Listing::bursts;
        const unsigned count = listing == Listing::tiny     ? 2000 + generator() % 3000
                               : listing == Listing::bursts ? 500 + generator() % 1500
                               : round % 10 == 9            ? 300 + generator() % 200
                                                            : generator() % 91;
        const unsigned owners_drawn = listing == Listing::bursts ? std::min(contexts, static_cast<unsigned>(1 + generator() % 6)) : contexts;
        std::vector<unsigned> owners;
        while (owners.size() < count) {
            const unsigned owner = generator() % owners_drawn;
            const unsigned burst = listing == Listing::bursts ? 1 + generator() % 4 : 1;
            for (unsigned b = 0; b < burst && owners.size() < count; ++b)
                owners.push_back(owner);
        }
        if (listing == Listing::grouped)
            std::sort(owners.begin(), owners.end());
        std::vector<MD5::Piece> pieces;
        for (unsigned i = 0; i < count; ++i) {
            const unsigned which = owners[i];
            std::size_t length = random_length(generator);
            if (listing == Listing::tiny_behind_long)
                length = i == 0 ? 200000 + generator() % 1000 : generator() % 9;
            if (listing == Listing::tiny)
                length = generator() % 5;
            if (listing == Listing::bursts)
                length = generator() % 3 == 0 ? generator() % 140 : generator() % 6;
            const std::size_t offset = generator() % (pool.size() - length);
            const unsigned char* input = pool.data() + offset;
            if (length == 0 && generator() % 2 == 0)
                input = nullptr;
            pieces.push_back({&lanes[which], input, static_cast<MD5::size_type>(length)});
            if (!fields_of(priors[which].context).finalized && length != 0)
                priors[which].message.insert(priors[which].message.end(), input, input + length);
        }
        MD5::update_many(pieces.data(), count);
        for (const MD5::Piece& piece : pieces)
            loop[static_cast<std::size_t>(piece.context - lanes.data())].update(piece.input, piece.length);
        for (unsigned i = 0; i < contexts; ++i)
            expect_same_context(lanes[i], loop[i], where + " after update_many, context " + std::to_string(i));

        // Finalize most, in a shuffled order, some twice.
        std::vector<MD5*> finals;
        for (unsigned i = 0; i < contexts; ++i)
            if (generator() % 8 != 0)
                finals.push_back(&lanes[i]);
        for (unsigned i = 0; i < contexts / 4; ++i)
            finals.push_back(&lanes[generator() % contexts]);
        std::shuffle(finals.begin(), finals.end(), generator);
        MD5::finalize_many(finals.data(), static_cast<unsigned>(finals.size()));
        for (MD5* context : finals)
            loop[static_cast<std::size_t>(context - lanes.data())].finalize();
        for (unsigned i = 0; i < contexts; ++i) {
            const std::string which = where + " after finalize_many, context " + std::to_string(i);
            expect_same_context(lanes[i], loop[i], which);
            if (lanes[i].bytes() != nullptr && priors[i].message_known)
                EXPECT_EQ(lanes[i].hexdigest(), oracle_md5(priors[i].message.data(), priors[i].message.size()))
                    << which;
        }
    }
}

// More messages than lanes: each lane is refilled many times. Short ones of
// one length, then of every length from 0 to 300 bytes, so that every
// padding case (one block or two) runs side by side with the others; then
// long ones, of one length and of staggered lengths, so that more lanes are
// busy than the engine runs and they take turns, while the engine narrows
// as messages end.
TEST_P(Lanes, ManyMoreMessagesThanLanes)
{
    struct shape {
        std::size_t messages;
        std::size_t (*length)(std::size_t message);
    };
    const shape shapes[] = {
        {301, [](std::size_t) -> std::size_t { return 200; }},
        {301, [](std::size_t i) { return i; }},
        {70, [](std::size_t) -> std::size_t { return 9000; }},
        {70, [](std::size_t i) { return 5000 + 997 * (i % 13) + i; }},
        {36, [](std::size_t i) -> std::size_t { return i % 2 == 0 ? 40000 : 20000; }},
        {38, [](std::size_t i) -> std::size_t { return i % 2 == 0 ? 40000 : 20000; }},
        {42, [](std::size_t i) -> std::size_t { return i % 2 == 0 ? 40000 : 20000; }},
        {46, [](std::size_t i) -> std::size_t { return i % 2 == 0 ? 40000 : 20000; }},
        {44, [](std::size_t i) -> std::size_t { return i % 4 == 0 ? 40000 : 20000 + 64 * i; }},
    };
    for (const shape& s : shapes) {
        std::size_t total = 0;
        for (std::size_t i = 0; i < s.messages; ++i)
            total += s.length(i);
        const std::vector<unsigned char> pool = random_bytes(total, 5);
        std::vector<MD5> contexts(s.messages);
        std::vector<MD5::Piece> pieces;
        std::vector<MD5*> pointers;
        std::size_t offset = 0;
        for (std::size_t i = 0; i < s.messages; ++i) {
            const std::size_t length = s.length(i);
            pieces.push_back({&contexts[i], pool.data() + offset, static_cast<MD5::size_type>(length)});
            pointers.push_back(&contexts[i]);
            offset += length;
        }
        MD5::update_many(pieces.data(), static_cast<unsigned>(pieces.size()));
        MD5::finalize_many(pointers.data(), static_cast<unsigned>(pointers.size()));
        for (const MD5::Piece& piece : pieces)
            ASSERT_EQ(piece.context->hexdigest(), oracle_md5(piece.input, piece.length))
                << s.messages << " messages, length " << piece.length;
    }
}

// More messages than the widest engine runs, every one with bytes waiting
// when its long piece comes, so that the lanes held past the engine start
// with blocks that their pieces complete, take turns and finish together.
TEST_P(Lanes, HeldLanesStartWithCompletedBlocks)
{
    for (unsigned messages : {md5_detail::most_lanes + 1, md5_detail::lane_positions, md5_detail::lane_positions + 1}) {
        std::vector<std::size_t> lengths;
        for (unsigned i = 0; i < messages; ++i)
            lengths.push_back(1 + i % 63), lengths.push_back(4000 + 64 * (i % 3) + i % 5);
        std::size_t total = 0;
        for (std::size_t length : lengths)
            total += length;
        const std::vector<unsigned char> pool = random_bytes(total, 9);
        std::vector<MD5> contexts(messages);
        std::vector<MD5::Piece> pieces(2 * messages);
        std::vector<MD5*> pointers;
        std::size_t offset = 0;
        for (unsigned i = 0; i < messages; ++i) {
            for (unsigned k = 0; k < 2; ++k) {
                // Every message's short piece is listed before any long one.
                pieces[k * messages + i] = {&contexts[i], pool.data() + offset,
                                            static_cast<MD5::size_type>(lengths[2 * i + k])};
                offset += lengths[2 * i + k];
            }
            pointers.push_back(&contexts[i]);
        }
        MD5::update_many(pieces.data(), static_cast<unsigned>(pieces.size()));
        MD5::finalize_many(pointers.data(), static_cast<unsigned>(pointers.size()));
        for (unsigned i = 0; i < messages; ++i)
            ASSERT_EQ(contexts[i].hexdigest(), oracle_md5(pieces[i].input, lengths[2 * i] + lengths[2 * i + 1]))
                << messages << " messages, message " << i;
    }
}

// One context in every piece: the pieces must go in one after another.
TEST_P(Lanes, OneContextListedForEveryPiece)
{
    const std::vector<unsigned char> pool = random_bytes(5000, 8);
    MD5 context;
    std::vector<MD5::Piece> pieces;
    std::size_t done = 0;
    for (std::size_t length : {3, 64, 130, 0, 61, 1000, 7, 128, 64, 1})
        pieces.push_back({&context, pool.data() + done, static_cast<MD5::size_type>(length)}), done += length;
    MD5::update_many(pieces.data(), static_cast<unsigned>(pieces.size()));
    MD5* const twice[] = {&context, &context};
    MD5::finalize_many(twice, 2);
    EXPECT_EQ(context.hexdigest(), oracle_md5(pool.data(), done));
}

// Admission's cap drops below the busy lanes while runs wait. While the
// list holds more items than there are free lanes, admission fills only
// the lanes of the best engine for full lanes (24 with AVX2, 16 or fewer
// with SSE2); its last items fill all 64. Here the first admission fills
// the narrow cap: three contexts K, a long piece F and the first pieces T;
// two later rounds of K's pieces wait for K. When K's first pieces end,
// few enough items are left for all 64 lanes, but K's second pieces take
// three of them first, and two pieces T stay unlooked at. Then K1's second
// piece, of one block, ends first, and the next admission finds 63 busy
// lanes, more than the narrow cap it is back to, and K1's third piece
// waiting with its context free: it must wait for a free lane below the cap
// like any other run, not start as if the lanes were not full.
TEST_P(Lanes, CapDropsBelowTheBusyLanesWhileRunsWait)
{
    const std::vector<unsigned char> pool = random_bytes(1 << 20, 38);
    const unsigned keys = 3, long_pieces = 62;
    std::vector<MD5> lanes(keys + 1 + long_pieces);
    std::vector<MD5::Piece> pieces;
    std::size_t offset = 0;
    const auto add = [&](unsigned context, std::size_t blocks) {
        pieces.push_back({&lanes[context], pool.data() + offset, static_cast<MD5::size_type>(64 * blocks)});
        offset = (offset + 64 * blocks + 1) % (pool.size() - 64 * 400);
    };
    for (unsigned k = 0; k < keys; ++k)
        add(k, 40);
    for (unsigned k = 0; k < keys; ++k)
        add(k, k == 0 ? 1 : 100);
    for (unsigned k = 0; k < keys; ++k)
        add(k, 2);
    add(keys, 400);
    for (unsigned t = 0; t < long_pieces; ++t)
        add(keys + 1 + t, 200);
    std::vector<MD5> loop = lanes;
    MD5::update_many(pieces.data(), static_cast<unsigned>(pieces.size()));
    for (const MD5::Piece& piece : pieces)
        loop[static_cast<std::size_t>(piece.context - lanes.data())].update(piece.input, piece.length);
    for (std::size_t i = 0; i < lanes.size(); ++i)
        expect_same_context(lanes[i], loop[i], "context " + std::to_string(i));
}

TEST_P(Lanes, NothingToDo)
{
    MD5::update_many(nullptr, 0);
    MD5::finalize_many(nullptr, 0);
    MD5 context;
    const MD5::Piece empty[] = {{&context, nullptr, 0}, {&context, nullptr, 0}};
    MD5::update_many(empty, 2);
    EXPECT_EQ(context.bytes(), nullptr);
    MD5* const one[] = {&context};
    MD5::finalize_many(one, 1);
    ASSERT_NE(context.bytes(), nullptr);
    EXPECT_EQ(context.hexdigest(), oracle_md5("", 0));
    EXPECT_EQ(0, std::memcmp(context.bytes(), fields_of(context).digest, 16));
}

// Every kernel this CPU can run, called directly (the scheduler may never
// choose some of them here): each lane is the one-message compression
// function over its own blocks, the first from elsewhere or just before the
// others, from its own chaining values, and the lanes past the kernel's are
// left alone.
TEST(Kernels, EachLaneIsTheOneMessageCompression)
{
    const md5_detail::lane_engines engines = md5_detail::engines_for(widest_on_this_cpu());
    const std::vector<unsigned char> pool = random_bytes(8192, 21);
    std::mt19937 generator(77);
    auto address = [](const unsigned char* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); };
    for (unsigned e = 0; e < engines.count; ++e) {
        const md5_detail::lane_engine& engine = engines.first[e];
        // A kernel runs calls of up to eight blocks one block at a time and
        // stages longer ones: both ways, at their edges.
        for (std::size_t blocks : {1, 2, 3, 8, 9, 12}) {
            md5_detail::lane_batch batch;
            std::uint32_t expected[md5_detail::lane_positions][4];
            for (unsigned i = 0; i < md5_detail::lane_positions; ++i) {
                // Any byte alignment, and some lanes on the same data.
                const unsigned char* own = pool.data() + (i % 5 == 4 ? 0 : generator() % (pool.size() - 64 * blocks));
                batch.first[i] = generator() % 3 == 0 ? pool.data() + generator() % (pool.size() - 64) : own;
                batch.data[i] = own + 64;
                for (unsigned w = 0; w < 4; ++w)
                    batch.words[w][i] = expected[i][w] = static_cast<std::uint32_t>(generator());
                if (i >= engine.lanes)
                    continue;
                md5_detail::compress(expected[i], batch.first[i], 1);
                if (blocks > 1)
                    md5_detail::compress(expected[i], batch.data[i], blocks - 1);
            }
            const md5_detail::lane_batch before = batch;
            engine.compress(batch, blocks);
            for (unsigned i = 0; i < md5_detail::lane_positions; ++i) {
                const bool ran = i < engine.lanes;
                const std::uintptr_t next = address(before.data[i]) + 64 * (blocks - 1);
                EXPECT_EQ(address(batch.first[i]), ran ? next : address(before.first[i]))
                    << engine.lanes << " lanes, lane " << i;
                EXPECT_EQ(address(batch.data[i]), ran ? next + 64 : address(before.data[i]))
                    << engine.lanes << " lanes, lane " << i;
                for (unsigned w = 0; w < 4; ++w)
                    ASSERT_EQ(batch.words[w][i], expected[i][w])
                        << md5_detail::lane_width_name(engine.set) << ", " << engine.lanes << " lanes, " << blocks
                        << " blocks, lane " << i << ", word " << w;
            }
        }
    }
}

// The short copies into a context's buffer, at every offset and length:
// exactly the piece's bytes land, the buffer's others keep theirs, and no
// byte is read outside the piece, which lies right after or right before an
// unmapped page (where a masked load must not reach), or anywhere between.
TEST(ShortCopies, EveryOffsetAndLengthBesideUnmappedPages)
{
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* const mapped = mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    unsigned char* const middle = static_cast<unsigned char*>(mapped) + page;
    ASSERT_EQ(0, mprotect(mapped, page, PROT_NONE));
    ASSERT_EQ(0, mprotect(middle + page, page, PROT_NONE));
    std::mt19937 generator(5);
    for (std::size_t i = 0; i < page; ++i)
        middle[i] = static_cast<unsigned char>(generator());
    for (unsigned w = 0; w <= static_cast<unsigned>(widest_on_this_cpu()); ++w) {
        const md5_detail::short_copy copy = md5_detail::engines_for(static_cast<lane_width>(w)).copy_short;
        const char* const name = md5_detail::lane_width_name(static_cast<lane_width>(w));
        for (std::size_t offset = 0; offset < 64; ++offset)
            for (std::size_t length = 1; offset + length <= 64 && length < 64; ++length)
                for (const unsigned char* from : {middle, middle + page - length, middle + 1 + generator() % 4000}) {
                    unsigned char block[64], before[64];
                    for (unsigned char& byte : block)
                        byte = static_cast<unsigned char>(generator());
                    std::memcpy(before, block, sizeof block);
                    copy(block, offset, from, length);
                    ASSERT_EQ(0, std::memcmp(block, before, offset)) << name << ", offset " << offset;
                    ASSERT_EQ(0, std::memcmp(block + offset, from, length))
                        << name << ", offset " << offset << ", length " << length;
                    ASSERT_EQ(0, std::memcmp(block + offset + length, before + offset + length, 64 - offset - length))
                        << name << ", offset " << offset << ", length " << length;
                }
    }
    munmap(mapped, 3 * page);
}

// Every width of this architecture, the portable one included.
std::vector<lane_width> all_widths()
{
    std::vector<lane_width> widths;
    for (unsigned w = 0; w <= static_cast<unsigned>(lane_width::widest); ++w)
        widths.push_back(static_cast<lane_width>(w));
    return widths;
}

INSTANTIATE_TEST_SUITE_P(Widths, Lanes, ::testing::ValuesIn(all_widths()),
                         [](const ::testing::TestParamInfo<lane_width>& info) {
                             return std::string(md5_detail::lane_width_name(info.param));
                         });

// The stack update_many and finalize_many take at the widest width, with
// enough messages for every lane the scheduler holds: they run on a thread whose stack
// this test owns and paints, and the bytes changed below the painting are
// counted, less those a thread that does nothing changes.
std::size_t stack_used_by(void (*work)())
{
    const std::size_t size = 1 << 20;
    std::vector<unsigned char> stack(size + 4096);
    unsigned char* const base = reinterpret_cast<unsigned char*>(
        (reinterpret_cast<std::uintptr_t>(stack.data()) + 4095) & ~std::uintptr_t(4095));
    std::memset(base, 0xa5, size);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, base, size);
    pthread_t thread;
    const int created = pthread_create(&thread, &attributes, [](void* run) -> void* {
        reinterpret_cast<void (*)()>(run)();
        return nullptr;
    }, reinterpret_cast<void*>(work));
    pthread_attr_destroy(&attributes);
    if (created != 0)
        return 0;
    pthread_join(thread, nullptr);
    std::size_t untouched = 0;
    while (untouched < size && base[untouched] == 0xa5)
        ++untouched;
    return size - untouched;
}

void many_messages()
{
    static std::vector<unsigned char> data(md5_detail::lane_positions * 4096, 1);
    std::vector<MD5> contexts(md5_detail::lane_positions);
    std::vector<MD5::Piece> pieces;
    std::vector<MD5*> ends;
    for (std::size_t i = 0; i < contexts.size(); ++i) {
        pieces.push_back({&contexts[i], &data[4096 * i], 4000});
        ends.push_back(&contexts[i]);
    }
    MD5::update_many(pieces.data(), static_cast<unsigned>(pieces.size()));
    MD5::finalize_many(ends.data(), static_cast<unsigned>(ends.size()));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MD5_STACK_MEASURABLE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MD5_STACK_MEASURABLE 0
#endif
#endif
#if !defined(MD5_STACK_MEASURABLE)
#define MD5_STACK_MEASURABLE 1
#endif

TEST(Stack, ManyMessagesStayWithinTheStatedBound)
{
    if (!MD5_STACK_MEASURABLE)
        GTEST_SKIP() << "sanitizers keep frames of their own";
    md5_detail::cap_lane_width(lane_width::widest);
    const std::size_t baseline = stack_used_by([] {});
    const std::size_t used = stack_used_by(many_messages);
    ASSERT_GT(used, baseline) << "the thread did not run";
    const std::size_t library = used - baseline;
    // The bounds the header states: optimised builds, and unoptimised ones.
#if defined(__OPTIMIZE__)
    const std::size_t bound = 28 << 10;
#else
    const std::size_t bound = 64 << 10;
#endif
    std::printf("stack used by update_many and finalize_many: %zu bytes (bound %zu)\n", library, bound);
    EXPECT_LE(library, bound);
}

TEST(LaneChoice, WidthForThisCpu)
{
    const lane_width widest = widest_on_this_cpu();
    std::printf("lanes on this CPU: %s\n", md5_detail::lane_width_name(widest));
    if (cpu_offers.empty())
        return;
    const std::vector<lane_width> widths = all_widths();
    const auto offered = std::find_if(widths.begin(), widths.end(), [](lane_width width) {
        return cpu_offers == md5_detail::lane_width_name(width);
    });
    ASSERT_NE(offered, widths.end()) << "no width named " << cpu_offers << " here";
    EXPECT_EQ(md5_detail::lane_width_name(widest), md5_detail::lane_width_name(widest_built_within(*offered)));
}

// Under every cap, the width in use is the widest set the build holds within
// the cap and the CPU's own, and its engines are those of that set and the
// narrower ones the build holds, widest set first (and within a set, most
// lanes first), down to the scalar function: never an engine the CPU cannot
// run or the build left out.
TEST(LaneChoice, EveryCapRunsOnlyEnginesTheBuildAndCpuHold)
{
    const lane_width cpu = widest_on_this_cpu();
    for (const lane_set& cap : lane_sets) {
        const char* const name = md5_detail::lane_width_name(cap.width);
        md5_detail::cap_lane_width(cap.width);
        const lane_width in_use = md5_detail::lane_width_in_use();
        EXPECT_EQ(in_use, widest_built_within(cap.width < cpu ? cap.width : cpu)) << "capped at " << name;
        const md5_detail::lane_engines engines = md5_detail::engines_for(in_use);
        ASSERT_GE(engines.count, 1u) << "capped at " << name;
        EXPECT_EQ(engines.first[0].set, in_use) << "capped at " << name;
        for (unsigned e = 0; e < engines.count; ++e) {
            const md5_detail::lane_engine& engine = engines.first[e];
            EXPECT_TRUE(built(engine.set)) << "capped at " << name << ", engine " << e;
            EXPECT_LE(engine.set, in_use) << "capped at " << name << ", engine " << e;
            if (e != 0) {
                const md5_detail::lane_engine& before = engines.first[e - 1];
                EXPECT_LE(engine.set, before.set) << "capped at " << name << ", engine " << e;
                if (engine.set == before.set)
                    EXPECT_LT(engine.lanes, before.lanes) << "capped at " << name << ", engine " << e;
            }
        }
        const md5_detail::lane_engine& last = engines.first[engines.count - 1];
        EXPECT_EQ(last.set, lane_width::portable) << "capped at " << name;
        EXPECT_EQ(last.lanes, 1u) << "capped at " << name;
    }
    md5_detail::cap_lane_width(lane_width::widest);
}

#if defined(__i386__) || defined(__x86_64__)
// Which cost table each kind of x86 CPU gets, by CPUID's vendor, family and
// model: the ones whose engines rank differently, and their neighbours that
// must not be taken for them.
TEST(LaneChoice, CostTableForEachKindOfCpu)
{
    using md5_detail::x86_vendor;
    const struct {
        const char* cpu;
        x86_vendor vendor;
        unsigned family, model;
        md5_detail::cost_table table;
    } cpus[] = {
        {"Zen 1 (EPYC 7001)", x86_vendor::amd, 0x17, 0x01, md5_detail::split_256_bit_vectors},
        {"Zen+", x86_vendor::amd, 0x17, 0x08, md5_detail::split_256_bit_vectors},
        {"Zen 2", x86_vendor::amd, 0x17, 0x31, md5_detail::one_cycle_vectors},
        {"Zen 3", x86_vendor::amd, 0x19, 0x01, md5_detail::one_cycle_vectors},
        {"Zen 4", x86_vendor::amd, 0x19, 0x11, md5_detail::one_cycle_vectors},
        {"Zen 5", x86_vendor::amd, 0x1a, 0x02, md5_detail::two_cycle_vectors},
        {"Silvermont", x86_vendor::intel, 6, 0x37, md5_detail::atom_vectors},
        {"Goldmont", x86_vendor::intel, 6, 0x5c, md5_detail::atom_vectors},
        {"Goldmont Plus", x86_vendor::intel, 6, 0x7a, md5_detail::atom_vectors},
        {"Tremont", x86_vendor::intel, 6, 0x96, md5_detail::atom_vectors},
        {"Skylake client", x86_vendor::intel, 6, 0x5e, md5_detail::one_cycle_vectors},
        {"Rocket Lake", x86_vendor::intel, 6, 0xa7, md5_detail::one_cycle_vectors},
        {"Alder Lake", x86_vendor::intel, 6, 0x97, md5_detail::one_cycle_vectors},
        {"another vendor, Zen 1's numbers", x86_vendor::other, 0x17, 0x01, md5_detail::one_cycle_vectors},
    };
    for (const auto& cpu : cpus)
        EXPECT_EQ(md5_detail::x86_cost_table(cpu.vendor, cpu.family, cpu.model), cpu.table) << cpu.cpu;
}
#endif

// The engine chosen for a kind of CPU, a width (the CPU's own, or a cap)
// and a number of busy messages: the choices the cost tables were derived
// for (docs/performance.md has the models and measurements behind them).
// A row runs only where the build holds every set up to its width.
#if defined(__i386__) || defined(__x86_64__)
struct cpu_identity {
    const char* name;
    md5_detail::x86_vendor vendor;
    unsigned family, model;
};

md5_detail::cost_table costs_of(const cpu_identity& cpu)
{
    return md5_detail::x86_cost_table(cpu.vendor, cpu.family, cpu.model);
}

const cpu_identity zen_1 = {"Zen 1", md5_detail::x86_vendor::amd, 0x17, 0x01};
const cpu_identity zen_5 = {"Zen 5", md5_detail::x86_vendor::amd, 0x1a, 0x02};
const cpu_identity skylake = {"Skylake client", md5_detail::x86_vendor::intel, 6, 0x5e};
const cpu_identity rocket_lake = {"Rocket Lake", md5_detail::x86_vendor::intel, 6, 0xa7};
const cpu_identity alder_lake = {"Alder Lake", md5_detail::x86_vendor::intel, 6, 0x97};
const cpu_identity silvermont = {"Silvermont", md5_detail::x86_vendor::intel, 6, 0x37};
const cpu_identity tremont = {"Tremont", md5_detail::x86_vendor::intel, 6, 0x96};
#else
// Other CPUs are not told apart: on ARM a thread moves between big and
// little cores, so every core has the build's one table.
struct cpu_identity {
    const char* name;
};

md5_detail::cost_table costs_of(const cpu_identity&)
{
    return md5_detail::engines_for(lane_width::widest).costs;
}

const cpu_identity any_core = {"any core"};
#endif

struct engine_case {
    cpu_identity cpu;
    lane_width width;
    unsigned busy;
    lane_width set;
    unsigned lanes;
};

const engine_case engine_cases[] = {
#if defined(__x86_64__)
    // Zen 5: one group of any width waits on its two-cycle chain.
    {zen_5, lane_width::avx512, 64, lane_width::avx512, 64},
    {zen_5, lane_width::avx512, 16, lane_width::avx512, 16},
    {zen_5, lane_width::avx2, 24, lane_width::avx2, 24},
    // One-cycle cores: two AVX-512 groups fill the ports; three AVX2 groups
    // lead two from 21 busy messages, two lead from 11 to 20.
    {rocket_lake, lane_width::avx512, 64, lane_width::avx512, 32},
    {skylake, lane_width::avx2, 1, lane_width::portable, 1},
    {skylake, lane_width::avx2, 24, lane_width::avx2, 24},
    {alder_lake, lane_width::avx2, 16, lane_width::avx2, 16},
    // Zen 1 splits 256-bit operations: capped at SSE2, four groups lose.
    {zen_1, lane_width::avx2, 24, lane_width::avx2, 24},
    {zen_1, lane_width::sse2, 16, lane_width::sse2, 8},
    // Atoms: one SSE2 group from 2 busy messages, two from 8, never four.
    {silvermont, lane_width::sse2, 1, lane_width::portable, 1},
    {silvermont, lane_width::sse2, 3, lane_width::sse2, 4},
    {silvermont, lane_width::sse2, 7, lane_width::sse2, 4},
    {silvermont, lane_width::sse2, 16, lane_width::sse2, 8},
    {tremont, lane_width::sse2, 8, lane_width::sse2, 8},
#elif defined(__i386__)
    // 32-bit x86: one SSE2 group, from 3 busy messages on the Atoms.
    {silvermont, lane_width::sse2, 2, lane_width::portable, 1},
    {silvermont, lane_width::sse2, 3, lane_width::sse2, 4},
    {skylake, lane_width::sse2, 2, lane_width::sse2, 4},
    {tremont, lane_width::sse2, 4, lane_width::sse2, 4},
    {rocket_lake, lane_width::avx512, 64, lane_width::avx512, 32},
    {alder_lake, lane_width::avx2, 8, lane_width::avx2, 8},
    {zen_1, lane_width::avx2, 16, lane_width::avx2, 16},
    {zen_5, lane_width::avx512, 64, lane_width::avx512, 32},
#elif defined(__aarch64__)
    // Scalar below 3 busy messages, one group from 3, two from 5, four
    // from 14.
    {any_core, lane_width::neon, 2, lane_width::portable, 1},
    {any_core, lane_width::neon, 3, lane_width::neon, 4},
    {any_core, lane_width::neon, 5, lane_width::neon, 8},
    {any_core, lane_width::neon, 13, lane_width::neon, 8},
    {any_core, lane_width::neon, 14, lane_width::neon, 16},
    {any_core, lane_width::neon, 64, lane_width::neon, 16},
#elif defined(__ARM_NEON) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // 32-bit ARM: two groups from 7 busy messages, four from 16.
    {any_core, lane_width::neon, 6, lane_width::portable, 1},
    {any_core, lane_width::neon, 7, lane_width::neon, 8},
    {any_core, lane_width::neon, 15, lane_width::neon, 8},
    {any_core, lane_width::neon, 16, lane_width::neon, 16},
#else
    {any_core, lane_width::portable, 4, lane_width::portable, 1},
#endif
};

bool every_set_built_up_to(lane_width width)
{
    for (const lane_set& set : lane_sets)
        if (set.width <= width && !set.built)
            return false;
    return true;
}

TEST(LaneChoice, EngineForEachKindOfCpuAndBusyMessages)
{
    unsigned ran = 0;
    for (const engine_case& c : engine_cases) {
        if (!every_set_built_up_to(c.width))
            continue;
        const md5_detail::lane_engine& engine =
            md5_detail::pick_engine(md5_detail::engines_for(c.width), costs_of(c.cpu), c.busy);
        const std::string where =
            std::string(c.cpu.name) + ", " + md5_detail::lane_width_name(c.width) + ", " + std::to_string(c.busy);
        EXPECT_EQ(md5_detail::lane_width_name(engine.set), std::string(md5_detail::lane_width_name(c.set))) << where;
        EXPECT_EQ(engine.lanes, c.lanes) << where;
        ++ran;
    }
    if (ran == 0)
        GTEST_SKIP() << "this build leaves out a set every row needs";
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const std::string flag = "--cpu-offers=";
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).compare(0, flag.size(), flag) == 0)
            cpu_offers = std::string(argv[i]).substr(flag.size());
    return RUN_ALL_TESTS();
}
