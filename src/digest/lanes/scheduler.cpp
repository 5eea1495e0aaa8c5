// Many messages at once: whole blocks of different contexts go through the
// compression function side by side in SIMD lanes. Partial blocks and padding
// are handled per context, as update() and finalize() handle them.
#include <cassert>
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

// Runs set aside because their context was busy, kept for later. Past this
// many, admission stops until a lane frees: the limit the header states.
constexpr unsigned max_waiting_runs = 64;

// The contexts the scheduler holds back, each with whether a run of it is in
// a lane, whether that run still has items to start, and how many of its runs
// are set aside: at most one a lane and one a waiting run. A context is
// pending while it has items not yet started that come before any new one:
// every later item of it must wait, even one that completes no block.
// Open-addressed on the stack, twice as many slots as keys, so that searches
// stay short and always meet an empty slot. Emptied slots are closed up
// behind (no tombstones), so a set that changes all the time stays as quick
// to search as a fresh one.
//
// Most tiny pieces belong to contexts that are not pending, and most of them
// complete no block: they ask only maybe_pending(), one load from a count of
// the pending contexts per home slot, where the set's search would take a
// probe loop and a key compare per piece.
class held_contexts {
public:
    static constexpr unsigned most_keys = most_lanes + max_waiting_runs;

    held_contexts()
    {
        std::memset(keys_, 0, sizeof keys_);
        std::memset(pending_at_home_, 0, sizeof pending_at_home_);
    }

    // False only where the context is not pending; true may be wrong.
    bool maybe_pending(const void* key) const { return pending_ != 0 && pending_at_home_[slot(key)] != 0; }

    bool pending(const void* key) const
    {
        const unsigned i = find(key);
        return keys_[i] == key && (holds_[i] & ~running_bit) != 0;
    }

    bool running(const void* key) const
    {
        const unsigned i = find(key);
        return keys_[i] == key && (holds_[i] & running_bit) != 0;
    }

    void start_running(const void* key) { add(key, running_bit); }
    void stop_running(const void* key) { remove(key, running_bit); }
    // The context's run in a lane has items left to start, or no more.
    void open_run(const void* key) { add(key, open_run_bit); }
    void close_run(const void* key) { remove(key, open_run_bit); }
    void set_aside(const void* key) { add(key, 1); }
    void take_back(const void* key) { remove(key, 1); }

    // For the scheduler's checks: how many runs of the context wait, and
    // whether its run in a lane has items left to start.
    unsigned waiting(const void* key) const
    {
        const unsigned i = find(key);
        return keys_[i] == key ? holds_[i] & waiting_mask : 0;
    }
    bool run_open(const void* key) const
    {
        const unsigned i = find(key);
        return keys_[i] == key && (holds_[i] & open_run_bit) != 0;
    }

private:
    static constexpr unsigned capacity_bits = 8;
    static constexpr unsigned capacity = 1u << capacity_bits;
    static_assert(2 * most_keys <= capacity, "searches stay short and meet an empty slot");
    // A context's holds: the running bit, the open-run bit and the count of
    // its waiting runs.
    static constexpr std::uint16_t running_bit = 0x8000, open_run_bit = 0x4000, waiting_mask = 0x3fff;
    static_assert(max_waiting_runs <= waiting_mask, "the waiting count stays below the other bits");
    static_assert(most_keys < 256, "a home slot's pending count fits a byte");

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

    // Holds other than running make the context pending.
    void count_pending(const void* key, std::uint16_t hold, int change)
    {
        if (hold == running_bit)
            return;
        pending_at_home_[slot(key)] = static_cast<unsigned char>(pending_at_home_[slot(key)] + change);
        pending_ = static_cast<unsigned>(static_cast<int>(pending_) + change);
    }

    void add(const void* key, std::uint16_t hold)
    {
        const unsigned i = find(key);
        if (keys_[i] != key) {
            keys_[i] = key;
            holds_[i] = 0;
        }
        assert(hold == 1 || (holds_[i] & hold) == 0);
        holds_[i] = static_cast<std::uint16_t>(holds_[i] + hold);
        count_pending(key, hold, 1);
    }

    void remove(const void* key, std::uint16_t hold)
    {
        unsigned hole = find(key);
        assert(keys_[hole] == key && (holds_[hole] & (hold == 1 ? waiting_mask : hold)) != 0);
        holds_[hole] = static_cast<std::uint16_t>(holds_[hole] - hold);
        count_pending(key, hold, -1);
        if (holds_[hole] != 0)
            return;
        // Each later key of the cluster moves into the hole unless its home
        // slot lies cyclically after the hole, where a search still finds it.
        for (unsigned i = (hole + 1) % capacity; keys_[i] != nullptr; i = (i + 1) % capacity) {
            const unsigned home = slot(keys_[i]);
            const bool reachable = hole <= i ? hole < home && home <= i : hole < home || home <= i;
            if (reachable)
                continue;
            keys_[hole] = keys_[i];
            holds_[hole] = holds_[i];
            hole = i;
        }
        keys_[hole] = nullptr;
    }

    const void* keys_[capacity];
    std::uint16_t holds_[capacity];
    // Pending contexts in all, and by home slot.
    unsigned pending_ = 0;
    unsigned char pending_at_home_[capacity];
};

// While more lanes are busy than the engine runs, the busy ones take turns
// every so many blocks, so that equal messages finish together instead of
// leaving a narrow tail (48 messages would run as 32, then 16). A turn is
// long against the few words swapped at its end.
constexpr std::uint32_t blocks_per_turn = 64;

// Runs the items of a Work through the lanes.
//
// Work is what update_many or finalize_many has to do:
//   job                         what the work needs to go on with an item
//   unsigned size()             how many items
//   const void* key(item)       the item's context where items of one context
//                               must go in list order; null where they need
//                               not (finalize_many)
//   void fetch_ahead(item)      after an item started blocks: fetches what
//                               a later item's start will read (an item that
//                               needs no block costs too little to pay for it)
//   bool settle(item)           ends an item that needs no block: true
//                               when it did, false (changing nothing) when
//                               the item needs blocks
//   void start(item, job&, lane_blocks&)
//                               begins an item that settle() could not end,
//                               with its first blocks (at least one) and
//                               their chaining values set. Everything of the
//                               item but its blocks' chaining is settled at
//                               once, and the job keeps what its blocks
//                               read: an item of the same key that needs no
//                               block may be settled while this one runs
//   bool advance(job&, lane_blocks&)
//                               after the job's blocks ran: true with the
//                               item's next blocks set (at least one; the
//                               chaining values stay in the lane)
//   void finish(job&, four_words)
//                               when advance found no more blocks: stores
//                               the item's resulting chaining values (four
//                               words) and ends the item
//
// A lane is a position in the batch, where a context's chaining values stay
// while it runs job after job, and a slot that keeps its job. Items of one
// key that follow each other form a run, and a run goes through one lane,
// item after item. Each round admits runs into free lanes (admit), runs the
// kernel over the first busy lanes (run_kernel), gives each lane whose job
// ended its next job or frees it (refill), and lets lanes that waited take
// the place of lanes that ran (take_turns). The invariants at the top of a
// round (check_invariants tests them in debug builds):
//   - positions [0, busy) are the busy lanes, each with at least one block
//     left in its job, and slot_at[] gives each its slot; the engine runs the
//     first of them, as many as it has lanes;
//   - items [0, next) are done, running, or in a waiting run; [next, size())
//     have not been looked at;
//   - a key is running while one of its runs is in a lane (at most one),
//     and every earlier item of its key has started; its run is open while
//     it has items left to start;
//   - the waiting runs are in list order, each held back by a running or
//     earlier waiting run of its key, and held_ counts them per key;
//   - a key with a waiting or open run is pending: every item of it that
//     `next` meets waits too. Otherwise an item that needs no block starts
//     at once, even while its key runs, and one that needs blocks waits only
//     while its key runs.
// So a context's items start in list order and its blocks chain in list
// order, while a busy context holds up only its own later items, until
// max_waiting_runs wait. Each item is looked at once when `next` passes it
// and once per admission while its run waits, which the limit bounds.
// Besides the kernel, a round costs a pass over the lanes it ran and what
// the lanes whose blocks ended need; lanes move between positions by their
// words alone.
template <class Work>
class lane_scheduler {
public:
    lane_scheduler(lane_engines engines, Work& work)
        : engines_(engines), work_(work), items_(work.size()),
          full_(pick_engine(engines, engines.costs, engines.first->lanes).lanes),
          lanes_(full_ == 1 ? 1 : most_lanes)
    {
        for (unsigned i = 0; i < most_lanes; ++i)
            slot_at_[i] = static_cast<unsigned char>(i);
    }

    void run()
    {
        for (;;) {
            check_invariants();
            admit();
            if (busy_ == 0)
                return;
            const unsigned running = run_kernel();
            refill(running);
            take_turns(running);
        }
    }

private:
    typedef typename Work::job job;
    struct lane {
        job work;
        unsigned item, run_end;
    };
    struct waiting_run {
        unsigned first, end;
    };

    // Fills free lanes: waiting runs first, in list order, then new ones.
    // While the list holds more work than the lanes, only as many lanes are
    // busy as the best engine for full lanes runs, and a lane that ends takes
    // the next item. The last items fill every lane of the batch, where they
    // take turns if the engine runs fewer: the last 32 messages of one length
    // would otherwise run as 24 in three AVX2 groups, then 8 in one. The
    // one-lane scalar function keeps one lane, as turns would gain it nothing.
    void admit()
    {
        const unsigned admitted = items_ - next_ <= lanes_ - busy_ ? lanes_ : full_;
        // A waiting run whose key no longer runs goes first: an earlier
        // waiting run of its key that stays would be one whose key runs (and
        // so does this key), or one kept because the lanes are full (and so
        // is this one, as busy_ only grows here).
        unsigned kept = 0;
        for (unsigned w = 0; w < waiting_count_; ++w) {
            const waiting_run r = waiting_[w];
            const void* key = work_.key(r.first);
            if (busy_ == admitted || held_.running(key)) {
                waiting_[kept++] = r;
            } else {
                held_.take_back(key);
                start_run(r.first, r.end);
            }
        }
        waiting_count_ = kept;
        // A new item waits if its key is pending, or runs while the item
        // needs blocks; and then so do the items of its key that follow it,
        // as one run. Most pieces of a few bytes complete no block: settle()
        // ends them at once, as update() would, and the next item is looked
        // at as a new one.
        // Copies that the C library calls below cannot change, which the
        // loop then keeps in registers: it runs once per tiny piece.
        const Work work = work_;
        const unsigned items = items_;
        unsigned next = next_;
        while (busy_ < admitted && next < items) {
            const void* key = work.key(next);
            unsigned end = next + 1;
            const bool pending = key != nullptr && held_.maybe_pending(key) && held_.pending(key);
            if (!pending && work.settle(next)) {
                next = end;
                continue;
            }
            if (pending || (key != nullptr && held_.running(key))) {
                if (waiting_count_ == max_waiting_runs)
                    break;
                end = run_end(next, key);
                waiting_[waiting_count_++] = {next, end};
                held_.set_aside(key);
            } else {
                lane_blocks blocks;
                work.start(next, slots_[slot_at_[busy_]].work, blocks);
                if (key != nullptr)
                    end = run_end(next, key);
                occupy(next, end, blocks);
            }
            next = end;
        }
        next_ = next;
    }

    // Starts `item` in `into`, unless it needs no block: then it is done.
    bool begin(unsigned item, job& into, lane_blocks& blocks)
    {
        if (work_.settle(item))
            return false;
        work_.start(item, into, blocks);
        return true;
    }

    // The end of the run that begins with `first`, of key `key`.
    unsigned run_end(unsigned first, const void* key) const
    {
        unsigned end = first + 1;
        while (end < items_ && work_.key(end) == key)
            ++end;
        return end;
    }

    // Starts the first item of [first, end) that needs blocks in a new lane
    // at position busy_; the items before it are done. None may need blocks,
    // and then the whole run is done.
    void start_run(unsigned first, unsigned end)
    {
        lane_blocks blocks;
        for (unsigned item = first; item < end; ++item)
            if (begin(item, slots_[slot_at_[busy_]].work, blocks)) {
                occupy(item, end, blocks);
                return;
            }
    }

    // Puts `item`, which start() has begun in the job of the slot at
    // position busy_, into that lane, with the rest of its run to follow.
    void occupy(unsigned item, unsigned end, const lane_blocks& blocks)
    {
        assert(blocks.count != 0);
        work_.fetch_ahead(item);
        lane& into = slots_[slot_at_[busy_]];
        into.item = item;
        into.run_end = end;
        if (const void* key = work_.key(item)) {
            held_.start_running(key);
            if (item + 1 != end)
                held_.open_run(key);
        }
        for (unsigned w = 0; w < 4; ++w)
            batch_.words[w][busy_] = blocks.state[w];
        batch_.data[busy_] = blocks.data;
        batch_.first[busy_] = blocks.first;
        left_[busy_] = static_cast<std::uint32_t>(blocks.count);
        ++busy_;
    }

    // Runs the engine for the busy lanes over as many blocks as all of its
    // lanes have left (and no further than the turn's end while lanes wait);
    // returns how many lanes ran.
    unsigned run_kernel()
    {
        if (busy_ != picked_for_) {
            engine_ = &pick_engine(engines_, costs_for(engines_, batch_, busy_), busy_);
            picked_for_ = busy_;
        }
        const unsigned running = busy_ < engine_->lanes ? busy_ : engine_->lanes;
        std::uint32_t blocks = left_[0];
        for (unsigned at = 1; at < running; ++at)
            blocks = left_[at] < blocks ? left_[at] : blocks;
        if (busy_ > running && blocks > blocks_per_turn - turn_blocks_)
            blocks = blocks_per_turn - turn_blocks_;
        // move_past's 64 * (blocks - 1) and the kernels' staging rely on it.
        assert(blocks != 0);
        // Idle lanes run the first lane's blocks, from chaining values left
        // by an earlier message or zero, and their words are never read: the
        // kernel only needs them defined.
        if (defined_ < busy_)
            defined_ = busy_;
        for (unsigned at = defined_; at < engine_->lanes; ++at)
            for (unsigned w = 0; w < 4; ++w)
                batch_.words[w][at] = 0;
        if (defined_ < engine_->lanes)
            defined_ = engine_->lanes;
        for (unsigned at = busy_; at < engine_->lanes; ++at) {
            batch_.data[at] = batch_.data[0];
            batch_.first[at] = batch_.first[0];
        }
        engine_->compress(batch_, blocks);
        turn_blocks_ += blocks;
        ran_blocks_ = blocks;
        return running;
    }

    // The lanes that ran: each whose job ended gets the next job of its item
    // or run, or is freed (the last busy lane moves into its position).
    void refill(unsigned running)
    {
        // A pass without branches lists the lanes whose job ended; only they
        // are looked at again, highest first, so that the lane swapped into a
        // freed position has been seen already or did not run. (A list, not a
        // bit mask: finding a mask's highest bit again and again chains one
        // lane's work to the last's, and short messages end all together.)
        unsigned char ended_at[most_lanes];
        unsigned ended = 0;
        for (unsigned at = 0; at < running; ++at) {
            left_[at] -= ran_blocks_;
            ended_at[ended] = static_cast<unsigned char>(at);
            ended += left_[at] == 0;
        }
        while (ended != 0) {
            const unsigned at = ended_at[--ended];
            if (!go_on(at) && at != --busy_)
                swap_lanes(at, busy_);
        }
    }

    // After the lane at `at` ran all its job's blocks: false when its run is
    // done and the lane is free.
    bool go_on(unsigned at)
    {
        lane& l = slots_[slot_at_[at]];
        lane_blocks next_blocks;
        if (!work_.advance(l.work, next_blocks)) {
            const four_words result = {batch_.words[0][at], batch_.words[1][at], batch_.words[2][at],
                                       batch_.words[3][at]};
            work_.finish(l.work, result);
            // The run's later items are the same context, whose chaining
            // values stay in the lane.
            do {
                if (l.item + 1 == l.run_end) {
                    if (const void* key = work_.key(l.item))
                        held_.stop_running(key);
                    return false;
                }
                const void* key = work_.key(++l.item);
                if (key != nullptr && l.item + 1 == l.run_end)
                    held_.close_run(key);
            } while (!begin(l.item, l.work, next_blocks));
            work_.fetch_ahead(l.item);
        }
        assert(next_blocks.count != 0);
        batch_.data[at] = next_blocks.data;
        batch_.first[at] = next_blocks.first;
        left_[at] = static_cast<std::uint32_t>(next_blocks.count);
        return true;
    }

    // At the end of a turn, as many lanes as waited, at most all that ran,
    // trade places with lanes that ran; both sides are taken cyclically, so
    // that every busy lane gets its turns. (The engine, and with it the lanes
    // that run, may have changed since the last turn.)
    void take_turns(unsigned running)
    {
        if (busy_ <= running) {
            turn_blocks_ = 0;
            return;
        }
        if (turn_blocks_ < blocks_per_turn)
            return;
        turn_blocks_ = 0;
        if (ran_turn_ >= running)
            ran_turn_ = 0;
        if (waited_turn_ < running || waited_turn_ >= busy_)
            waited_turn_ = running;
        const unsigned swapped = busy_ - running < running ? busy_ - running : running;
        for (unsigned i = 0; i < swapped; ++i) {
            swap_lanes(ran_turn_, waited_turn_);
            ran_turn_ = ran_turn_ + 1 == running ? 0 : ran_turn_ + 1;
            waited_turn_ = waited_turn_ + 1 == busy_ ? running : waited_turn_ + 1;
        }
    }

    void swap_lanes(unsigned a, unsigned b)
    {
        for (unsigned w = 0; w < 4; ++w)
            std::swap(batch_.words[w][a], batch_.words[w][b]);
        std::swap(batch_.data[a], batch_.data[b]);
        std::swap(batch_.first[a], batch_.first[b]);
        std::swap(left_[a], left_[b]);
        std::swap(slot_at_[a], slot_at_[b]);
    }

    void check_invariants() const
    {
#if !defined(NDEBUG)
        assert(busy_ <= lanes_ && next_ <= items_ && waiting_count_ <= max_waiting_runs);
        std::uint64_t slots_seen[most_lanes / 64] = {};
        for (unsigned at = 0; at < most_lanes; ++at) {
            assert((slots_seen[slot_at_[at] / 64] >> slot_at_[at] % 64 & 1) == 0);
            slots_seen[slot_at_[at] / 64] |= std::uint64_t(1) << slot_at_[at] % 64;
        }
        for (unsigned at = 0; at < busy_; ++at) {
            const lane& l = slots_[slot_at_[at]];
            assert(left_[at] != 0 && l.item < l.run_end && l.run_end <= next_);
            if (const void* key = work_.key(l.item))
                assert(held_.running(key) && held_.run_open(key) == (l.item + 1 != l.run_end));
        }
        for (unsigned w = 0; w < waiting_count_; ++w) {
            const waiting_run r = waiting_[w];
            assert(r.first < r.end && r.end <= next_ && (w == 0 || waiting_[w - 1].end <= r.first));
            const void* key = work_.key(r.first);
            assert(key != nullptr && held_.waiting(key) != 0);
            unsigned same_key = 0;
            for (unsigned v = 0; v < waiting_count_; ++v)
                same_key += work_.key(waiting_[v].first) == key;
            assert(held_.waiting(key) == same_key);
        }
#endif
    }

    const lane_engines engines_;
    Work& work_;
    const unsigned items_;
    // The lanes of the best engine for full lanes, and the lanes that may be
    // busy at once.
    const unsigned full_, lanes_;

    md5_detail::lane_batch batch_;
    // Positions [0, defined_) of the batch hold chaining values.
    unsigned defined_ = 0;
    // Blocks left of the job at each position: fewer than 2^26, as a piece
    // holds fewer than 2^32 bytes.
    std::uint32_t left_[most_lanes];
    unsigned char slot_at_[most_lanes]; // [busy_, most_lanes): the free slots
    lane slots_[most_lanes];
    unsigned busy_ = 0;
    unsigned next_ = 0;

    waiting_run waiting_[max_waiting_runs];
    unsigned waiting_count_ = 0;
    held_contexts held_;

    // The engine picked for picked_for_ busy lanes.
    const lane_engine* engine_ = nullptr;
    unsigned picked_for_ = 0;
    // The blocks of the last kernel call, and those run since the last turn;
    // where the next turn begins among the lanes that ran and among those
    // that waited.
    std::uint32_t ran_blocks_ = 0, turn_blocks_ = 0;
    unsigned ran_turn_ = 0, waited_turn_ = 0;
};

template <class Work>
void run_in_lanes(lane_engines engines, Work& work)
{
    lane_scheduler<Work>(engines, work).run();
}

} // namespace

void MD5::update_many(const Piece pieces[], unsigned int count)
{
    // Local, so that it may reach the context's members as update() does.
    struct updates {
        struct job {
            MD5* context;
            // The block that bytes waiting in the buffer and the piece's
            // first bytes complete, copied out of the buffer, which then
            // takes the piece's last bytes and later pieces' at once.
            unsigned char completed[blocksize];
        };

        const Piece* pieces;
        unsigned int count;
        md5_detail::short_copy copy_short;

        unsigned size() const { return count; }

        const void* key(unsigned item) const { return pieces[item].context; }

        // Items start in about list order, and a start copies the first and
        // last bytes of its input and reads its context's buffer at once:
        // fetching a later piece's now saves waiting for them then.
        void fetch_ahead(unsigned item) const
        {
            if (item + pieces_looked_ahead < count) {
                const Piece& later = pieces[item + pieces_looked_ahead];
                __builtin_prefetch(later.context);
                __builtin_prefetch(later.input);
                if (later.length != 0)
                    __builtin_prefetch(later.input + later.length - 1);
            }
        }

        // A piece that completes no block goes into the buffer, as update()
        // puts it.
        bool settle(unsigned item) const
        {
            const Piece& piece = pieces[item];
            MD5& context = *piece.context;
            if (piece.length >= blocksize - context.count[0] / 8 % blocksize)
                return false;
            const size_type waiting = md5_detail::add_length(context.count, piece.length);
            md5_detail::keep_waiting(&context.buffer[waiting], piece.input, piece.length);
            return true;
        }

        void start(unsigned item, job& lane, lane_blocks& blocks) const
        {
            const Piece& piece = pieces[item];
            MD5& context = *piece.context;
            const size_type waiting = md5_detail::add_length(context.count, piece.length);
            // Bytes waiting in the buffer are completed there, and that
            // block goes first, from the job; the whole blocks after it are
            // read where they lie, and the bytes after them wait in the
            // buffer.
            const size_type completing = waiting == 0 ? 0 : blocksize - waiting;
            if (completing != 0) {
                copy_short(context.buffer, waiting, piece.input, completing);
                std::memcpy(lane.completed, context.buffer, blocksize);
            }
            const unsigned char* const whole = piece.input + completing;
            const size_type rest = piece.length - completing;
            const size_type tail_length = rest % blocksize;
            if (tail_length != 0)
                copy_short(context.buffer, 0, whole + (rest - tail_length), tail_length);
            blocks.state = context.state;
            blocks.first = completing != 0 ? lane.completed : whole;
            blocks.data = completing != 0 ? whole : whole + blocksize;
            blocks.count = rest / blocksize + (completing != 0 ? 1 : 0);
            lane.context = &context;
        }

        bool advance(job&, lane_blocks&) const { return false; }

        void finish(job& lane, const four_words& result) const
        {
            std::memcpy(lane.context->state, &result, sizeof lane.context->state);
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

        // As in update_many: a later context, fetched now, is at hand when
        // it starts.
        void fetch_ahead(unsigned item) const
        {
            if (item + pieces_looked_ahead < count) {
                const unsigned char* later = reinterpret_cast<const unsigned char*>(contexts[item + pieces_looked_ahead]);
                __builtin_prefetch(later);
                __builtin_prefetch(later + sizeof(MD5) - 1);
            }
        }

        bool settle(unsigned item) const { return contexts[item]->finalized; }

        void start(unsigned item, job& lane, lane_blocks& blocks) const
        {
            MD5& context = *contexts[item];
            context.finalized = true;
            lane.length_block_next = md5_detail::pad_last_block(context.buffer, context.count);
            blocks.state = context.state;
            blocks.first = context.buffer;
            blocks.data = context.buffer + blocksize;
            blocks.count = 1;
            lane.context = &context;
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
