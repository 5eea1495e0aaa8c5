// MD5::update_many and MD5::finalize_many: each describes its list to the
// scheduler (scheduler.h) as a Work, whose items start, go on and finish as
// update() and finalize() would handle them. Partial blocks and padding are
// handled per context; whole blocks go through the lanes.
#include <cstring>

#include "lanes.h"
#include "md5.h"
#include "scheduler.h"
#include "../message.h"

namespace {

using md5_detail::four_words;
using md5_detail::lane_blocks;
using md5_detail::lane_engines;

// How far update_many and finalize_many look ahead in their lists to fetch
// what an item's start will read.
constexpr unsigned pieces_looked_ahead = 8;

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
            if (piece.length >= blocksize - md5_detail::waiting_bytes(context.count))
                return false;
            const size_type waiting = md5_detail::add_length(context.count, piece.length);
            md5_detail::keep_waiting(&context.buffer[waiting], piece.input, piece.length);
            return true;
        }

        void start(unsigned item, job& current, lane_blocks& blocks) const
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
                std::memcpy(current.completed, context.buffer, blocksize);
            }
            const unsigned char* const whole = piece.input + completing;
            const size_type rest = piece.length - completing;
            const size_type tail_length = rest % blocksize;
            if (tail_length != 0)
                copy_short(context.buffer, 0, whole + (rest - tail_length), tail_length);
            blocks.state = context.state;
            blocks.first = completing != 0 ? current.completed : whole;
            blocks.data = completing != 0 ? whole : whole + blocksize;
            blocks.count = rest / blocksize + (completing != 0 ? 1 : 0);
            current.context = &context;
        }

        bool advance(job&, lane_blocks&) const { return false; }

        void finish(job& current, const four_words& result) const
        {
            std::memcpy(current.context->state, &result, sizeof current.context->state);
        }
    };

    if (count == 0)
        return;
    const lane_engines engines = md5_detail::engines_for(md5_detail::lane_width_in_use());
    updates work{pieces, count, engines.copy_short};
    md5_detail::run_in_lanes(engines, work);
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

        void start(unsigned item, job& current, lane_blocks& blocks) const
        {
            MD5& context = *contexts[item];
            context.finalized = true;
            current.length_block_next = md5_detail::pad_last_block(context.buffer, context.count);
            blocks.state = context.state;
            blocks.first = context.buffer;
            blocks.data = context.buffer + blocksize;
            blocks.count = 1;
            current.context = &context;
        }

        bool advance(job& current, lane_blocks& blocks) const
        {
            if (!current.length_block_next)
                return false;
            current.length_block_next = false;
            md5_detail::length_block(current.context->buffer, current.context->count);
            blocks.first = current.context->buffer;
            blocks.data = current.context->buffer + blocksize;
            blocks.count = 1;
            return true;
        }

        void finish(job& current, const four_words& result) const
        {
            MD5& context = *current.context;
            std::memcpy(context.state, &result, sizeof context.state);
            md5_detail::conclude(context.digest, context.buffer, context.count, context.state);
        }
    };

    if (count == 0)
        return;
    finals work{contexts, count};
    md5_detail::run_in_lanes(md5_detail::engines_for(md5_detail::lane_width_in_use()), work);
}
