// The scheduler: runs a list of items through the lanes, whole blocks of
// different contexts side by side, for update_many and finalize_many
// (many_messages.cpp), which describe their items as a Work.
//
// Words used here, each in one sense only:
//   item     one entry of the Work's list: a piece for update_many, a
//            context for finalize_many
//   key      the context whose items must go in list order; null where
//            items need no order (finalize_many)
//   run      items of one key that follow each other in the list; a run
//            goes through one lane, item after item
//   job      what the Work keeps of the item a lane runs, besides the
//            chaining values (Work::job)
//   blocks   what a job runs next: its first block, where the others lie,
//            how many (lane_blocks)
//   lane     one column of the batch (md5_detail::lane_batch): a context's
//            chaining values and where its next blocks lie. A lane is named
//            by its position `at`; lanes change positions by swapping their
//            columns
//   slot     where a lane's run keeps its job, item and end; it stays put
//            while its lane moves (slot_at_[at] is the lane's)
//   busy     a lane with a run in it; positions [0, busy_) are the busy ones
//   settle   ends an item that needs no block at once (Work::settle)
//   start    begins an item that needs blocks, in a job (Work::start)
//   waiting run  a run set aside because its key was running or pending
//   running  a key with a run in a lane
//   open run a run in a lane with items left to start
//   pending  a key with a waiting or open run: its later items wait too
//   cap      how many lanes admission may fill: steady_cap_ while the list
//            holds more items than there are free lanes, tail_cap_ for its
//            last items
//   round    admit, run_kernel, refill, take_turns
//   turn     blocks_per_turn blocks run while more lanes are busy than the
//            engine runs; then lanes that waited trade places with lanes
//            that ran
#ifndef MD5_DIGEST_LANES_SCHEDULER_H
#define MD5_DIGEST_LANES_SCHEDULER_H

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "held_contexts.h"
#include "lanes.h"

namespace md5_detail {

// The blocks a job runs next: where the first lies, where the others lie,
// and how many there are in all (as a lane_batch takes them); and, where
// the item starts, the chaining values they go into. The scheduler puts
// these in the lane at once; only what the Work needs to go on stays in
// its job.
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

// While more lanes are busy than the engine runs, the busy ones take turns
// every so many blocks, so that equal messages finish together instead of
// leaving a narrow tail (48 messages would run as 32, then 16). A turn is
// long against the few words swapped at its end.
constexpr std::uint32_t blocks_per_turn = 64;

// Runs the items of a Work through the lanes.
//
// The Work contract:
//   job                         what the Work needs to go on with an item
//   unsigned size()             how many items
//   const void* key(item)       the item's key
//   void fetch_ahead(item)      after an item started: fetches what a later
//                               item's start will read (an item that needs
//                               no block costs too little to pay for it)
//   bool settle(item)           true when the item needed no block and is
//                               now done; false, changing nothing, when it
//                               needs blocks
//   void start(item, job&, lane_blocks&)
//                               begins an item that settle() could not end,
//                               with its first blocks (at least one) and
//                               their chaining values set. Everything of the
//                               item but its blocks' chaining is done at
//                               once, and the job keeps what its blocks
//                               read: an item of the same key that needs no
//                               block may be settled while this one runs
//   bool advance(job&, lane_blocks&)
//                               after the job's blocks ran: true with the
//                               item's next blocks set (at least one; the
//                               chaining values stay in the lane)
//   void finish(job&, const four_words&)
//                               when advance found no more blocks: stores
//                               the item's resulting chaining values and
//                               ends the item
//
// The invariants at the top of a round (check_invariants tests them in
// debug builds):
//   - positions [0, busy_) are the busy lanes, each with at least one block
//     left in its job, and slot_at_[] gives each its slot; the engine runs
//     the first of them, as many as it has lanes;
//   - busy_ <= tail_cap_ <= lane_positions, the slots there are (admit);
//   - items [0, next_item_) are done, running, or in a waiting run;
//     [next_item_, size()) have not been looked at;
//   - a key is running while one of its runs is in a lane (at most one: an
//     assert in held_contexts::add checks it), and every earlier item of its
//     key has started; its run is open while it has items left to start;
//   - the waiting runs are in list order, each held back by a running or
//     earlier waiting run of its key, and held_ counts them per key;
//   - a key with a waiting or open run is pending: every item of it that
//     next_item_ meets waits too. Otherwise an item that needs no block is
//     settled at once, even while its key runs, and one that needs blocks
//     waits only while its key runs.
// So a context's items start in list order and its blocks chain in list
// order, while a busy context holds up only its own later items, until
// max_waiting_runs wait. Each item is looked at once when next_item_ passes
// it and once per admission while its run waits, which the limit bounds.
// Besides the kernel, a round costs a pass over the lanes it ran and what
// the lanes whose blocks ended need; lanes move between positions by their
// words alone.
template <class Work>
class lane_scheduler {
public:
    lane_scheduler(lane_engines engines, Work& work)
        : engines_(engines), work_(work), item_count_(work.size()),
          steady_cap_(pick_engine(engines, engines.costs, engines.first->lanes).lanes),
          tail_cap_(steady_cap_ == 1 ? 1 : steady_cap_ < most_lanes ? most_lanes : lane_positions)
    {
        for (unsigned i = 0; i < lane_positions; ++i)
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
    struct slot {
        job current;
        unsigned item, run_end;
    };
    struct waiting_run {
        unsigned first, end;
    };

    // Positions and slots are bytes.
    static_assert(lane_positions <= 256, "a position or a slot fits a byte");

    // Fills free lanes: waiting runs first, in list order, then new ones.
    // While the list holds more items than there are free lanes, the cap is
    // the lanes of the best engine for full lanes, and a lane that ends
    // takes the next item. The last items may fill most_lanes lanes, where
    // they take turns if the engine runs fewer: the last 32 messages of one
    // length would otherwise run as 24 in three AVX2 groups, then 8 in one.
    // Where the engine for full lanes is the widest, with most_lanes lanes,
    // they fill every lane of the batch (lane_positions, lanes.h), so that
    // some take turns there too. The one-lane scalar function keeps one lane,
    // as turns would gain it nothing.
    //
    // The admission rule: a lane is taken only while busy_ < cap, so busy_
    // never passes tail_cap_, and so never the slots there are. The cap does
    // not follow busy_: waiting runs started in one admission may leave more
    // items than free lanes, and the next admission's cap drops to
    // steady_cap_, below busy_. So the lanes are full at busy_ >= cap; a
    // test for equality would let every waiting run whose key is free start
    // past the cap, as many as wait, which nothing ties to the free lanes.
    void admit()
    {
        const unsigned cap = item_count_ - next_item_ <= tail_cap_ - busy_ ? tail_cap_ : steady_cap_;
        // A waiting run whose key no longer runs goes first. An earlier
        // waiting run of its key that stays is one whose key runs (and so
        // does this key), or one kept because the lanes are full (and so is
        // this one, as busy_ only grows here).
        unsigned kept = 0;
        for (unsigned w = 0; w < waiting_count_; ++w) {
            const waiting_run r = waiting_[w];
            const void* key = work_.key(r.first);
            if (busy_ >= cap || held_.running(key)) {
                waiting_[kept++] = r;
            } else {
                held_.remove_waiting_run(key);
                start_waiting_run(r.first, r.end);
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
        const unsigned item_count = item_count_;
        unsigned next = next_item_;
        while (busy_ < cap && next < item_count) {
            const void* key = work.key(next);
            unsigned end = next + 1;
            const bool pending = key != nullptr && held_.maybe_pending(key) && held_.pending(key);
            if (!pending && work.settle(next)) {
                next = end;
                continue;
            }
            if (pending || (key != nullptr && held_.running(key))) {
                if (waiting_count_ >= max_waiting_runs)
                    break;
                end = run_end(next, key);
                waiting_[waiting_count_++] = {next, end};
                held_.add_waiting_run(key);
            } else {
                lane_blocks blocks;
                work.start(next, slots_[slot_at_[busy_]].current, blocks);
                if (key != nullptr)
                    end = run_end(next, key);
                fill_lane(next, end, blocks);
            }
            next = end;
        }
        next_item_ = next;
    }

    // Starts `item` in `into` and returns true, unless it needs no block:
    // then it is settled, and false.
    bool settle_or_start(unsigned item, job& into, lane_blocks& blocks)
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
        while (end < item_count_ && work_.key(end) == key)
            ++end;
        return end;
    }

    // Starts the first item of [first, end) that needs blocks in a new lane
    // at position busy_; the items before it are settled. None may need
    // blocks, and then the whole run is done.
    void start_waiting_run(unsigned first, unsigned end)
    {
        lane_blocks blocks;
        for (unsigned item = first; item < end; ++item)
            if (settle_or_start(item, slots_[slot_at_[busy_]].current, blocks)) {
                fill_lane(item, end, blocks);
                return;
            }
    }

    // Puts `item`, which start() has begun in the job of the slot at
    // position busy_, into that lane, with the rest of its run to follow.
    void fill_lane(unsigned item, unsigned end, const lane_blocks& blocks)
    {
        assert(blocks.count != 0 && busy_ < tail_cap_);
        work_.fetch_ahead(item);
        slot& into = slots_[slot_at_[busy_]];
        into.item = item;
        into.run_end = end;
        if (const void* key = work_.key(item)) {
            held_.add_running(key);
            if (item + 1 != end)
                held_.add_open_run(key);
        }
        for (unsigned w = 0; w < 4; ++w)
            batch_.words[w][busy_] = blocks.state[w];
        batch_.data[busy_] = blocks.data;
        batch_.first[busy_] = blocks.first;
        blocks_left_[busy_] = static_cast<std::uint32_t>(blocks.count);
        ++busy_;
    }

    // Runs the engine for the busy lanes over as many blocks as all of its
    // lanes have left (and no further than the turn's end while lanes wait);
    // returns how many lanes ran.
    unsigned run_kernel()
    {
        if (busy_ != engine_picked_for_) {
            engine_ = &pick_engine(engines_, costs_for(engines_, batch_, busy_), busy_);
            engine_picked_for_ = busy_;
        }
        const unsigned running = busy_ < engine_->lanes ? busy_ : engine_->lanes;
        std::uint32_t blocks = blocks_left_[0];
        for (unsigned at = 1; at < running; ++at)
            blocks = blocks_left_[at] < blocks ? blocks_left_[at] : blocks;
        if (busy_ > running && blocks > blocks_per_turn - turn_blocks_)
            blocks = blocks_per_turn - turn_blocks_;
        // move_past's 64 * (blocks - 1) and the kernels' staging rely on it.
        assert(blocks != 0);
        // Idle lanes run the first lane's blocks, from chaining values left
        // by an earlier message or zero, and their words are never read: the
        // kernel only needs them defined.
        if (lanes_defined_ < busy_)
            lanes_defined_ = busy_;
        for (unsigned at = lanes_defined_; at < engine_->lanes; ++at)
            for (unsigned w = 0; w < 4; ++w)
                batch_.words[w][at] = 0;
        if (lanes_defined_ < engine_->lanes)
            lanes_defined_ = engine_->lanes;
        for (unsigned at = busy_; at < engine_->lanes; ++at) {
            batch_.data[at] = batch_.data[0];
            batch_.first[at] = batch_.first[0];
        }
        engine_->compress(batch_, blocks);
        turn_blocks_ += blocks;
        ran_blocks_ = blocks;
        return running;
    }

    // The lanes that ran: each whose job ended gets its next job, or is
    // freed (the last busy lane moves into its position).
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
            blocks_left_[at] -= ran_blocks_;
            ended_at[ended] = static_cast<unsigned char>(at);
            ended += blocks_left_[at] == 0;
        }
        while (ended != 0) {
            --ended;
            const unsigned at = ended_at[ended];
            if (give_next_job(at))
                continue;
            --busy_;
            if (at != busy_)
                swap_lanes(at, busy_);
        }
    }

    // After the lane at `at` ran all its job's blocks: gives it the next
    // blocks of its item, or else the first later item of its run that needs
    // blocks (settling those before it) and returns true; false when its run
    // is done and the lane is free. A waiting run whose key this frees starts
    // in the next admission.
    bool give_next_job(unsigned at)
    {
        slot& s = slots_[slot_at_[at]];
        lane_blocks next_blocks;
        if (!work_.advance(s.current, next_blocks)) {
            const four_words result = {batch_.words[0][at], batch_.words[1][at], batch_.words[2][at],
                                       batch_.words[3][at]};
            work_.finish(s.current, result);
            // The run's later items are the same context, whose chaining
            // values stay in the lane.
            for (;;) {
                if (s.item + 1 == s.run_end) {
                    if (const void* key = work_.key(s.item))
                        held_.remove_running(key);
                    return false;
                }
                ++s.item;
                const void* key = work_.key(s.item);
                if (key != nullptr && s.item + 1 == s.run_end)
                    held_.remove_open_run(key);
                if (settle_or_start(s.item, s.current, next_blocks))
                    break;
            }
            work_.fetch_ahead(s.item);
        }
        assert(next_blocks.count != 0);
        batch_.data[at] = next_blocks.data;
        batch_.first[at] = next_blocks.first;
        blocks_left_[at] = static_cast<std::uint32_t>(next_blocks.count);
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
        if (next_ran_ >= running)
            next_ran_ = 0;
        if (next_waited_ < running || next_waited_ >= busy_)
            next_waited_ = running;
        const unsigned swapped = busy_ - running < running ? busy_ - running : running;
        for (unsigned i = 0; i < swapped; ++i) {
            swap_lanes(next_ran_, next_waited_);
            next_ran_ = next_ran_ + 1 == running ? 0 : next_ran_ + 1;
            next_waited_ = next_waited_ + 1 == busy_ ? running : next_waited_ + 1;
        }
    }

    void swap_lanes(unsigned a, unsigned b)
    {
        for (unsigned w = 0; w < 4; ++w)
            std::swap(batch_.words[w][a], batch_.words[w][b]);
        std::swap(batch_.data[a], batch_.data[b]);
        std::swap(batch_.first[a], batch_.first[b]);
        std::swap(blocks_left_[a], blocks_left_[b]);
        std::swap(slot_at_[a], slot_at_[b]);
    }

    void check_invariants() const
    {
#if !defined(NDEBUG)
        assert(busy_ <= tail_cap_ && next_item_ <= item_count_ && waiting_count_ <= max_waiting_runs);
        std::uint64_t slots_seen[(lane_positions + 63) / 64] = {};
        for (unsigned at = 0; at < lane_positions; ++at) {
            assert((slots_seen[slot_at_[at] / 64] >> slot_at_[at] % 64 & 1) == 0);
            slots_seen[slot_at_[at] / 64] |= std::uint64_t(1) << slot_at_[at] % 64;
        }
        for (unsigned at = 0; at < busy_; ++at) {
            const slot& s = slots_[slot_at_[at]];
            assert(blocks_left_[at] != 0 && s.item < s.run_end && s.run_end <= next_item_);
            if (const void* key = work_.key(s.item))
                assert(held_.running(key) && held_.run_open(key) == (s.item + 1 != s.run_end));
        }
        for (unsigned w = 0; w < waiting_count_; ++w) {
            const waiting_run r = waiting_[w];
            assert(r.first < r.end && r.end <= next_item_ && (w == 0 || waiting_[w - 1].end <= r.first));
            const void* key = work_.key(r.first);
            assert(key != nullptr && held_.waiting_runs(key) != 0);
            unsigned same_key = 0;
            for (unsigned v = 0; v < waiting_count_; ++v)
                same_key += work_.key(waiting_[v].first) == key;
            assert(held_.waiting_runs(key) == same_key);
        }
#endif
    }

    const lane_engines engines_;
    Work& work_;
    const unsigned item_count_;
    // The lanes of the best engine for full lanes, and the lanes its last
    // items may fill (one for the scalar function alone): see admit.
    const unsigned steady_cap_, tail_cap_;

    lane_batch batch_;
    // Positions [0, lanes_defined_) of the batch hold chaining values.
    unsigned lanes_defined_ = 0;
    // Blocks left of the job at each position: fewer than 2^26, as a piece
    // holds fewer than 2^32 bytes.
    std::uint32_t blocks_left_[lane_positions];
    unsigned char slot_at_[lane_positions]; // [busy_, lane_positions): the free slots
    slot slots_[lane_positions];
    unsigned busy_ = 0;
    unsigned next_item_ = 0;

    waiting_run waiting_[max_waiting_runs];
    unsigned waiting_count_ = 0;
    held_contexts held_;

    // The engine picked for engine_picked_for_ busy lanes.
    const lane_engine* engine_ = nullptr;
    unsigned engine_picked_for_ = 0;
    // The blocks of the last kernel call, and those run since the last turn;
    // where the next turn begins among the lanes that ran and among those
    // that waited.
    std::uint32_t ran_blocks_ = 0, turn_blocks_ = 0;
    unsigned next_ran_ = 0, next_waited_ = 0;
};

template <class Work>
void run_in_lanes(lane_engines engines, Work& work)
{
    lane_scheduler<Work>(engines, work).run();
}

} // namespace md5_detail

#endif
