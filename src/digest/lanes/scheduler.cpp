// Many messages at once: whole blocks of different contexts go through the
// compression function side by side in SIMD lanes. Partial blocks and padding
// are handled per context, as update() and finalize() handle them.
#include <cstring>

#include "lanes.h"
#include "md5.h"
#include "../message.h"

namespace {

using md5_detail::lane_engine;
using md5_detail::lane_engines;
using md5_detail::most_lanes;

// The engine that gets the most blocks done per unit of time with `busy`
// messages ready: a wide engine with idle lanes may lose to a narrower one.
const lane_engine& pick_engine(lane_engines engines, unsigned busy)
{
    const lane_engine* best = engines.first;
    for (unsigned e = 1; e < engines.count; ++e) {
        const lane_engine& engine = engines.first[e];
        const unsigned used = busy < engine.lanes ? busy : engine.lanes;
        const unsigned best_used = busy < best->lanes ? busy : best->lanes;
        if (used * best->cost > best_used * engine.cost)
            best = &engine;
    }
    return *best;
}

// Runs the items of `work` through the lanes. Work provides
//   job                            with state, data and blocks: the run of
//                                  blocks a context compresses next
//   unsigned size()                how many items
//   bool waits(job, item)          whether the item must wait for the job
//                                  (same context: its pieces keep their order)
//   bool start(item, job&)         begins an item; false if it needs no block
//   bool advance(job&)             after a run: true with the next run set,
//                                  false when the item is done
// A lane that runs out of blocks is refilled with the next item at once, so
// the registers stay full while items remain.
template <class Work>
void run_in_lanes(lane_engines engines, Work& work)
{
    typedef typename Work::job job;
    // Jobs stay in their slots; `order` lists the slots, busy ones first, so
    // that a job that ends is dropped by swapping two bytes.
    job slots[most_lanes];
    unsigned char order[most_lanes];
    for (unsigned i = 0; i < most_lanes; ++i)
        order[i] = static_cast<unsigned char>(i);
    const unsigned widest = engines.first->lanes;
    const unsigned items = work.size();
    unsigned busy = 0;
    unsigned next = 0;
    for (;;) {
        for (; busy < widest && next < items; ++next) {
            bool blocked = false;
            for (unsigned i = 0; i < busy && !blocked; ++i)
                blocked = work.waits(slots[order[i]], next);
            if (blocked)
                break;
            if (work.start(next, slots[order[busy]]))
                ++busy;
        }
        if (busy == 0)
            return;

        const lane_engine& engine = pick_engine(engines, busy);
        unsigned running = busy < engine.lanes ? busy : engine.lanes;
        std::size_t blocks = slots[order[0]].blocks;
        for (unsigned i = 1; i < running; ++i)
            if (slots[order[i]].blocks < blocks)
                blocks = slots[order[i]].blocks;
        // Idle lanes read the first lane's blocks into a state nobody reads.
        std::uint32_t spare[4];
        std::uint32_t* states[most_lanes];
        const unsigned char* data[most_lanes];
        for (unsigned i = 0; i < running; ++i) {
            states[i] = slots[order[i]].state;
            data[i] = slots[order[i]].data;
        }
        for (unsigned i = running; i < engine.lanes; ++i) {
            states[i] = spare;
            data[i] = data[0];
        }
        engine.compress(states, data, blocks);

        for (unsigned i = 0; i < running;) {
            job& lane = slots[order[i]];
            lane.data += 64 * blocks;
            lane.blocks -= blocks;
            if (lane.blocks != 0 || work.advance(lane)) {
                ++i;
                continue;
            }
            // Done: the last running lane takes its place in the order, and
            // the last waiting one takes that.
            const unsigned char done = order[i];
            order[i] = order[running - 1];
            order[running - 1] = order[busy - 1];
            order[busy - 1] = done;
            --running;
            --busy;
        }
    }
}

} // namespace

void MD5::update_many(const Piece pieces[], unsigned int count)
{
    // Local, so that it may reach the context's members as update() does.
    struct updates {
        struct job {
            std::uint32_t* state;
            const unsigned char* data;
            std::size_t blocks;
            MD5* context;
            const unsigned char* input; // whole blocks after the buffer's
            std::size_t input_blocks;
            const unsigned char* tail;  // bytes after them, kept in the buffer
            size_type tail_length;
        };

        const Piece* pieces;
        unsigned int count;

        unsigned size() const { return count; }

        bool waits(const job& running, unsigned item) const { return running.context == pieces[item].context; }

        bool start(unsigned item, job& lane) const
        {
            const Piece& piece = pieces[item];
            MD5& context = *piece.context;
            const size_type waiting = md5_detail::add_length(context.count, piece.length);
            if (piece.length < blocksize - waiting) {
                if (piece.length != 0)
                    std::memcpy(&context.buffer[waiting], piece.input, piece.length);
                return false;
            }
            // Bytes waiting in the buffer are completed there; with none
            // waiting, the blocks are read where they lie.
            const size_type completing = waiting == 0 ? 0 : blocksize - waiting;
            if (completing != 0)
                std::memcpy(&context.buffer[waiting], piece.input, completing);
            const size_type rest = piece.length - completing;
            lane.state = context.state;
            lane.context = &context;
            lane.input = piece.input + completing;
            lane.input_blocks = rest / blocksize;
            lane.tail = lane.input + (rest - rest % blocksize);
            lane.tail_length = rest % blocksize;
            if (completing != 0) {
                lane.data = context.buffer;
                lane.blocks = 1;
            } else {
                lane.data = lane.input;
                lane.blocks = lane.input_blocks;
                lane.input_blocks = 0;
            }
            return true;
        }

        bool advance(job& lane) const
        {
            if (lane.input_blocks != 0) {
                lane.data = lane.input;
                lane.blocks = lane.input_blocks;
                lane.input_blocks = 0;
                return true;
            }
            if (lane.tail_length != 0)
                std::memcpy(lane.context->buffer, lane.tail, lane.tail_length);
            return false;
        }
    };

    if (count == 0)
        return;
    updates work{pieces, count};
    run_in_lanes(md5_detail::engines_for(md5_detail::lane_width_in_use()), work);
}

void MD5::finalize_many(MD5* const contexts[], unsigned int count)
{
    struct finals {
        struct job {
            std::uint32_t* state;
            const unsigned char* data;
            std::size_t blocks;
            MD5* context;
            bool length_block_next;
        };

        MD5* const* contexts;
        unsigned int count;

        unsigned size() const { return count; }

        // Marked final when it starts, a context listed again is passed over
        // at once, as a second finalize() returns at once.
        bool waits(const job&, unsigned) const { return false; }

        bool start(unsigned item, job& lane) const
        {
            MD5& context = *contexts[item];
            if (context.finalized)
                return false;
            context.finalized = true;
            lane.length_block_next = md5_detail::pad_last_block(context.buffer, context.count);
            lane.state = context.state;
            lane.data = context.buffer;
            lane.blocks = 1;
            lane.context = &context;
            return true;
        }

        bool advance(job& lane) const
        {
            MD5& context = *lane.context;
            if (lane.length_block_next) {
                lane.length_block_next = false;
                md5_detail::length_block(context.buffer, context.count);
                lane.data = context.buffer;
                lane.blocks = 1;
                return true;
            }
            md5_detail::conclude(context.digest, context.buffer, context.count, context.state);
            return false;
        }
    };

    if (count == 0)
        return;
    finals work{contexts, count};
    run_in_lanes(md5_detail::engines_for(md5_detail::lane_width_in_use()), work);
}
