// Many messages at once: whole blocks of different contexts go through the
// compression function side by side in SIMD lanes. Partial blocks and padding
// are handled per context, as update() and finalize() handle them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "lanes.h"
#include "md5.h"
#include "../message.h"

namespace {

using md5_detail::lane_engine;
using md5_detail::lane_engines;
using md5_detail::most_lanes;

// The engine that gets the most blocks done per unit of time with `busy`
// messages ready, by the costs of `table`: a wide engine with idle lanes
// may lose to a narrower one.
const lane_engine& pick_engine(lane_engines engines, md5_detail::cost_table table, unsigned busy)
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

// More lanes than this with their next blocks in one set of the first-level
// data cache (64 sets of 64-byte lines, 8 to 12 lines each, on the CPUs with
// these lanes) evict each other's lines before they are read. (Lanes of
// 2 KiB buffers side by side, 16 in each of two sets, still measure as if
// they shared none.)
constexpr unsigned lanes_a_set_keeps = 16;

// The cost table for the `lanes` first lanes of `batch`, from the CPU's.
md5_detail::cost_table costs_for(lane_engines engines, const md5_detail::lane_batch& batch, unsigned lanes)
{
    if (engines.costs != md5_detail::one_cycle_vectors)
        return engines.costs;
    unsigned char in_set[64] = {};
    for (unsigned i = 0; i < lanes; ++i)
        if (++in_set[reinterpret_cast<std::uintptr_t>(batch.data[i]) / 64 % 64] > lanes_a_set_keeps)
            return md5_detail::one_cycle_shared_sets;
    return md5_detail::one_cycle_vectors;
}

// How far update_many and finalize_many look ahead in their lists to fetch
// what an item's start will read.
constexpr unsigned pieces_looked_ahead = 8;

// The blocks a job runs next: where the first lies, where the others lie,
// and how many there are in all (as a lane_batch takes them); and, where
// the job starts, the chaining values they go into. The scheduler puts
// these in the lane at once; only what the work needs to go on stays in its
// job.
struct lane_blocks {
    const std::uint32_t* state;
    const unsigned char* first;
    const unsigned char* data;
    std::size_t count;
};

// A lane's four chaining values as one value, built in a register: stored
// as four words (as an array on the stack is), they would stall the wide
// load that copies them into the context right after.
typedef std::uint32_t four_words __attribute__((vector_size(16)));

// Runs skipped over because their context was busy, kept for later (at
// most as many as a context_set holds).
constexpr unsigned max_waiting_runs = 64;

// A set of at most 64 contexts, open-addressed on the stack. Emptied
// slots are closed up behind (no tombstones), so a set that changes all the
// time stays as quick to search as a fresh one.
class context_set {
public:
    context_set() { std::memset(keys_, 0, sizeof keys_); }

    bool contains(const void* key) const { return keys_[find(key)] == key; }

    void insert(const void* key) { keys_[find(key)] = key; }

    void erase(const void* key)
    {
        unsigned hole = find(key);
        if (keys_[hole] != key)
            return;
        // Each later key of the cluster moves into the hole unless its home
        // slot lies cyclically after the hole, where a search still finds it.
        for (unsigned i = (hole + 1) % capacity; keys_[i] != nullptr; i = (i + 1) % capacity) {
            const unsigned home = slot(keys_[i]);
            const bool reachable = hole <= i ? hole < home && home <= i : hole < home || home <= i;
            if (reachable)
                continue;
            keys_[hole] = keys_[i];
            hole = i;
        }
        keys_[hole] = nullptr;
    }

private:
    // Twice the most keys it holds, so that searches stay short and always
    // meet an empty slot.
    static constexpr unsigned capacity_bits = 7;
    static constexpr unsigned capacity = 1u << capacity_bits;
    static_assert(2 * most_lanes <= capacity && 2 * 64 <= capacity, "a search must meet an empty slot");

    static unsigned slot(const void* key)
    {
        const std::uint64_t bits = reinterpret_cast<std::uintptr_t>(key);
        return static_cast<unsigned>((bits >> 3) * 0x9e3779b97f4a7c15ull >> (64 - capacity_bits));
    }

    // The key's slot, or the empty one where it would go.
    unsigned find(const void* key) const
    {
        unsigned i = slot(key);
        while (keys_[i] != nullptr && keys_[i] != key)
            i = (i + 1) % capacity;
        return i;
    }

    const void* keys_[capacity];
};

// While more lanes are busy than the engine runs, the busy ones take turns
// every so many blocks, so that equal messages finish together instead of
// leaving a narrow tail (48 messages would run as 32, then 16). A turn is
// long against the few words swapped at its end.
constexpr std::uint32_t blocks_per_turn = 64;

// Runs the items of `work` through the lanes.
//
// Work is what update_many or finalize_many has to do:
//   job                         what the work needs to go on with an item
//   unsigned size()             how many items
//   const void* key(item)       the item's context where items of one context
//                               must go in list order; null where they need
//                               not (finalize_many)
//   bool start(item, job&, lane_blocks&)
//                               begins an item: true with its first blocks
//                               and their chaining values set, false when it
//                               needed no block (and is done)
//   bool advance(job&, lane_blocks&)
//                               after the job's blocks ran: true with the
//                               item's next blocks set (the chaining values
//                               stay in the lane)
//   void finish(job&, four_words)
//                               when advance found no more blocks: stores
//                               the item's resulting chaining values (four
//                               words) and ends the item
//
// A lane is a position in the batch, where a context's chaining values stay
// while it runs job after job, and a slot that keeps its job. Items of one
// key that follow each other form a run, and a run goes through one lane,
// item after item. Invariants, at the top of each round:
//   - positions [0, busy) are the busy lanes, and slot_at[] gives each its
//     slot; the engine runs the first of them, as many as it has lanes;
//   - items [0, next) are done, running, or in a waiting run; [next, size())
//     have not been looked at;
//   - at most one run per key is running, and every earlier item of its key
//     is done;
//   - the waiting runs are in list order, and each waits only for a running
//     or earlier waiting run of its key.
// So a context's items keep their order, while a busy context holds up only
// its own later items. Each item is looked at once when `next` passes it
// and once per pass while its run waits; when max_waiting_runs are waiting,
// admission stops until they move, which bounds the work of each pass.
// Besides the kernel, a round costs a pass over the lanes it ran and what
// the lanes whose blocks ended need; lanes move between positions by their
// words alone.
template <class Work>
void run_in_lanes(lane_engines engines, Work& work)
{
    typedef typename Work::job job;
    struct lane {
        job work;
        unsigned item, run_end;
    };
    struct run {
        unsigned first, end;
    };
    md5_detail::lane_batch batch;
    // Blocks left of the job at each position: fewer than 2^26, as a piece
    // holds fewer than 2^32 bytes.
    std::uint32_t left[most_lanes];
    unsigned char slot_at[most_lanes];   // [busy, most_lanes): the free slots
    lane slots[most_lanes];
    for (unsigned i = 0; i < most_lanes; ++i)
        slot_at[i] = static_cast<unsigned char>(i);
    run waiting[max_waiting_runs];
    unsigned waiting_count = 0;
    // The contexts running in lanes, and, during one admission, those of
    // runs that keep waiting: a later run of either must wait too.
    context_set running_keys, waiting_keys;
    // While the list holds more work than the lanes, as many lanes are busy
    // as the best engine for full lanes runs; a lane that ends takes the
    // next item. Only the last items fill every lane, where they take turns
    // if that engine runs fewer. Every lane of the batch, not only the
    // widest engine's: the last 32 messages of one length would otherwise
    // run as 24 in three AVX2 groups, then 8 in one. The one-lane scalar
    // function keeps one, as turns would gain it nothing.
    const unsigned widest = engines.first->lanes;
    const unsigned full = pick_engine(engines, engines.costs, widest).lanes;
    const unsigned lanes = full == 1 ? 1 : most_lanes;
    const unsigned items = work.size();
    unsigned busy = 0;
    unsigned next = 0;
    // Where the next change of turns begins among the lanes that ran and
    // among those that waited, and the blocks run since the last change.
    unsigned ran_turn = 0, waited_turn = 0;
    std::uint32_t turn_blocks = 0;
    // The engine picked for `picked_for` busy lanes.
    const lane_engine* engine = nullptr;
    unsigned picked_for = 0;

    // Starts the first item of [first, end) that needs blocks in a new lane
    // at position `busy`; false when none does (the whole run is done).
    auto start_run = [&](unsigned first, unsigned end) {
        lane& into = slots[slot_at[busy]];
        lane_blocks next_blocks;
        for (unsigned item = first; item < end; ++item)
            if (work.start(item, into.work, next_blocks)) {
                into.item = item;
                into.run_end = end;
                if (const void* key = work.key(item))
                    running_keys.insert(key);
                for (unsigned w = 0; w < 4; ++w)
                    batch.words[w][busy] = next_blocks.state[w];
                batch.data[busy] = next_blocks.data;
                batch.first[busy] = next_blocks.first;
                left[busy] = static_cast<std::uint32_t>(next_blocks.count);
                ++busy;
                return true;
            }
        return false;
    };
    // After the lane at `at` ran all its job's blocks: false when its run is
    // done and the lane is free.
    auto go_on = [&](unsigned at) {
        lane& l = slots[slot_at[at]];
        lane_blocks next_blocks;
        if (!work.advance(l.work, next_blocks)) {
            const four_words result = {batch.words[0][at], batch.words[1][at], batch.words[2][at],
                                       batch.words[3][at]};
            work.finish(l.work, result);
            // The run's later items are the same context, whose chaining
            // values stay in the lane.
            do {
                if (l.item + 1 == l.run_end) {
                    if (const void* key = work.key(l.item))
                        running_keys.erase(key);
                    return false;
                }
            } while (!work.start(++l.item, l.work, next_blocks));
        }
        batch.data[at] = next_blocks.data;
        batch.first[at] = next_blocks.first;
        left[at] = static_cast<std::uint32_t>(next_blocks.count);
        return true;
    };
    auto swap_lanes = [&](unsigned a, unsigned b) {
        for (unsigned w = 0; w < 4; ++w)
            std::swap(batch.words[w][a], batch.words[w][b]);
        std::swap(batch.data[a], batch.data[b]);
        std::swap(batch.first[a], batch.first[b]);
        std::swap(left[a], left[b]);
        std::swap(slot_at[a], slot_at[b]);
    };
    auto held = [&](const void* key) { return running_keys.contains(key) || waiting_keys.contains(key); };

    for (;;) {
        // Admission: waiting runs first, in order, then new ones.
        const unsigned admitted = items - next <= lanes - busy ? lanes : full;
        if (busy < admitted && (next < items || waiting_count != 0)) {
            unsigned kept = 0;
            for (unsigned w = 0; w < waiting_count; ++w) {
                const run r = waiting[w];
                const void* key = work.key(r.first);
                if (busy == admitted || held(key)) {
                    waiting_keys.insert(key);
                    waiting[kept++] = r;
                } else {
                    start_run(r.first, r.end);
                }
            }
            waiting_count = kept;
            while (busy < admitted && next < items) {
                const void* key = work.key(next);
                unsigned end = next + 1;
                if (key != nullptr)
                    while (end < items && work.key(end) == key)
                        ++end;
                if (key != nullptr && held(key)) {
                    if (waiting_count == max_waiting_runs)
                        break;
                    waiting[waiting_count++] = {next, end};
                    waiting_keys.insert(key);
                } else {
                    start_run(next, end);
                }
                next = end;
            }
            for (unsigned w = 0; w < waiting_count; ++w)
                waiting_keys.erase(work.key(waiting[w].first));
        }
        if (busy == 0)
            return;

        if (busy != picked_for) {
            engine = &pick_engine(engines, costs_for(engines, batch, busy), busy);
            picked_for = busy;
        }
        const unsigned running = busy < engine->lanes ? busy : engine->lanes;
        std::uint32_t blocks = left[0];
        for (unsigned at = 1; at < running; ++at)
            blocks = left[at] < blocks ? left[at] : blocks;
        if (busy > running && blocks > blocks_per_turn - turn_blocks)
            blocks = blocks_per_turn - turn_blocks;
        // Idle lanes read the first lane's blocks into words nobody reads.
        for (unsigned at = busy; at < engine->lanes; ++at) {
            batch.data[at] = batch.data[0];
            batch.first[at] = batch.first[0];
        }
        engine->compress(batch, blocks);

        // A pass over the lanes that ran, without branches, lists those
        // whose job ended; only they are looked at again, highest first, so
        // that the lane swapped into a freed position has been seen already
        // or did not run. (A list, not a bit mask: finding a mask's highest
        // bit again and again chains one lane's work to the last's, and
        // short messages end all together.)
        unsigned char ended_at[most_lanes];
        unsigned ended = 0;
        for (unsigned at = 0; at < running; ++at) {
            left[at] -= blocks;
            ended_at[ended] = static_cast<unsigned char>(at);
            ended += left[at] == 0;
        }
        while (ended != 0) {
            const unsigned at = ended_at[--ended];
            if (!go_on(at) && at != --busy)
                swap_lanes(at, busy);
        }
        turn_blocks += blocks;
        if (busy <= running) {
            turn_blocks = 0;
        } else if (turn_blocks >= blocks_per_turn) {
            // As many lanes as waited, at most all that ran, trade places
            // with lanes that ran; both sides are taken cyclically, so that
            // every busy lane gets its turns. (The engine, and with it the
            // lanes that run, may have changed since the last change.)
            turn_blocks = 0;
            if (ran_turn >= running)
                ran_turn = 0;
            if (waited_turn < running || waited_turn >= busy)
                waited_turn = running;
            const unsigned swapped = busy - running < running ? busy - running : running;
            for (unsigned i = 0; i < swapped; ++i) {
                swap_lanes(ran_turn, waited_turn);
                ran_turn = ran_turn + 1 == running ? 0 : ran_turn + 1;
                waited_turn = waited_turn + 1 == busy ? running : waited_turn + 1;
            }
        }
    }
}

} // namespace

void MD5::update_many(const Piece pieces[], unsigned int count)
{
    // Local, so that it may reach the context's members as update() does.
    struct updates {
        struct job {
            MD5* context;
            const unsigned char* tail; // bytes after the blocks, kept in the buffer
            size_type tail_length;
        };

        const Piece* pieces;
        unsigned int count;
        md5_detail::short_copy copy_short;

        unsigned size() const { return count; }

        const void* key(unsigned item) const { return pieces[item].context; }

        bool start(unsigned item, job& lane, lane_blocks& blocks) const
        {
            // Items start in about list order, and a start copies the first
            // bytes of its input and its context's buffer at once: fetching
            // a later piece's now saves waiting for them then. (The end of
            // the input is copied when the last blocks have run.)
            if (item + pieces_looked_ahead < count) {
                const Piece& later = pieces[item + pieces_looked_ahead];
                __builtin_prefetch(later.context);
                __builtin_prefetch(later.input);
                if (later.length != 0)
                    __builtin_prefetch(later.input + later.length - 1);
            }
            const Piece& piece = pieces[item];
            MD5& context = *piece.context;
            const size_type waiting = md5_detail::add_length(context.count, piece.length);
            if (piece.length < blocksize - waiting) {
                if (piece.length != 0)
                    copy_short(context.buffer, waiting, piece.input, piece.length);
                return false;
            }
            // Bytes waiting in the buffer are completed there, and that
            // block goes first; the whole blocks after it are read where
            // they lie.
            const size_type completing = waiting == 0 ? 0 : blocksize - waiting;
            if (completing != 0)
                copy_short(context.buffer, waiting, piece.input, completing);
            const unsigned char* const whole = piece.input + completing;
            const size_type rest = piece.length - completing;
            blocks.state = context.state;
            blocks.first = completing != 0 ? context.buffer : whole;
            blocks.data = completing != 0 ? whole : whole + blocksize;
            blocks.count = rest / blocksize + (completing != 0 ? 1 : 0);
            lane.context = &context;
            lane.tail = whole + (rest - rest % blocksize);
            lane.tail_length = rest % blocksize;
            return true;
        }

        bool advance(job&, lane_blocks&) const { return false; }

        void finish(job& lane, const four_words& result) const
        {
            std::memcpy(lane.context->state, &result, sizeof lane.context->state);
            if (lane.tail_length != 0)
                copy_short(lane.context->buffer, 0, lane.tail, lane.tail_length);
        }
    };

    if (count == 0)
        return;
    const lane_engines engines = md5_detail::engines_for(md5_detail::lane_width_in_use());
    updates work{pieces, count, engines.copy_short};
    run_in_lanes(engines, work);
}

void MD5::finalize_many(MD5* const contexts[], unsigned int count)
{
    struct finals {
        struct job {
            MD5* context;
            bool length_block_next;
        };

        MD5* const* contexts;
        unsigned int count;

        unsigned size() const { return count; }

        // Marked final when it starts, a context listed again is passed over
        // at once, as a second finalize() returns at once: no order to keep.
        const void* key(unsigned) const { return nullptr; }

        bool start(unsigned item, job& lane, lane_blocks& blocks) const
        {
            // As in update_many: a later context, fetched now, is at hand
            // when it starts.
            if (item + pieces_looked_ahead < count) {
                const unsigned char* later = reinterpret_cast<const unsigned char*>(contexts[item + pieces_looked_ahead]);
                __builtin_prefetch(later);
                __builtin_prefetch(later + sizeof(MD5) - 1);
            }
            MD5& context = *contexts[item];
            if (context.finalized)
                return false;
            context.finalized = true;
            lane.length_block_next = md5_detail::pad_last_block(context.buffer, context.count);
            blocks.state = context.state;
            blocks.first = context.buffer;
            blocks.data = context.buffer + blocksize;
            blocks.count = 1;
            lane.context = &context;
            return true;
        }

        bool advance(job& lane, lane_blocks& blocks) const
        {
            if (!lane.length_block_next)
                return false;
            lane.length_block_next = false;
            md5_detail::length_block(lane.context->buffer, lane.context->count);
            blocks.first = lane.context->buffer;
            blocks.data = lane.context->buffer + blocksize;
            blocks.count = 1;
            return true;
        }

        void finish(job& lane, const four_words& result) const
        {
            MD5& context = *lane.context;
            std::memcpy(context.state, &result, sizeof context.state);
            md5_detail::conclude(context.digest, context.buffer, context.count, context.state);
        }
    };

    if (count == 0)
        return;
    finals work{contexts, count};
    run_in_lanes(md5_detail::engines_for(md5_detail::lane_width_in_use()), work);
}
