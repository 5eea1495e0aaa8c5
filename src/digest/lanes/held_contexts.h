// The contexts that the scheduler (scheduler.h) holds back, and why: for
// each, whether a run of it is in a lane (running), whether that run has
// items left to start (an open run), and how many of its runs wait. A
// context with an open run or a waiting run is pending: every later item of
// it must wait, even one that completes no block.
//
// Open-addressed on the stack, with more buckets than contexts can be held,
// so that a search always meets an empty bucket, and enough more that it
// stays short: full, the set fills at most 9 of every 16 buckets (144 of
// 256), where a search that misses takes about three probes (2.5 at half
// full), and it is seldom full. Twice the buckets would cost the stack
// 2.8 KiB more than update_many may take (md5.h). Emptied buckets are
// closed up behind (no tombstones), so a set that changes all the time stays
// as quick to search as a fresh one.
//
// Most tiny pieces belong to contexts that are not pending, and most of them
// complete no block: they ask only maybe_pending(), one load from a count of
// pending holds per home bucket, where the search would take a probe loop and
// a key compare per piece.
#ifndef MD5_DIGEST_LANES_HELD_CONTEXTS_H
#define MD5_DIGEST_LANES_HELD_CONTEXTS_H

#include <cassert>
#include <cstdint>
#include <cstring>

#include "lanes.h"

namespace md5_detail {

class held_contexts {
public:
    // One running context a lane, and one more a waiting run.
    static constexpr unsigned most_keys = lane_positions + max_waiting_runs;

    held_contexts()
    {
        std::memset(keys_, 0, sizeof keys_);
        std::memset(pending_holds_at_home_, 0, sizeof pending_holds_at_home_);
    }

    // False only where the context is not pending; true may be wrong.
    bool maybe_pending(const void* key) const
    {
        return pending_holds_ != 0 && pending_holds_at_home_[home(key)] != 0;
    }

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

    bool run_open(const void* key) const
    {
        const unsigned i = find(key);
        return keys_[i] == key && (holds_[i] & open_run_bit) != 0;
    }

    unsigned waiting_runs(const void* key) const
    {
        const unsigned i = find(key);
        return keys_[i] == key ? holds_[i] & waiting_mask : 0;
    }

    // A context takes each hold once (but any number of waiting runs) and
    // gives back only what it took; with no hold left it leaves the set.
    void add_running(const void* key) { add(key, running_bit); }
    void remove_running(const void* key) { remove(key, running_bit); }
    void add_open_run(const void* key) { add(key, open_run_bit); }
    void remove_open_run(const void* key) { remove(key, open_run_bit); }
    void add_waiting_run(const void* key) { add(key, one_waiting_run); }
    void remove_waiting_run(const void* key) { remove(key, one_waiting_run); }

private:
    static constexpr unsigned capacity_bits = 8;
    static constexpr unsigned capacity = 1u << capacity_bits;
    static_assert(16 * most_keys <= 9 * capacity, "searches stay short and meet an empty bucket");
    // A context's holds in one word: the running bit, the open-run bit and,
    // below them, the count of its waiting runs.
    static constexpr std::uint16_t running_bit = 0x8000, open_run_bit = 0x4000, waiting_mask = 0x3fff;
    static constexpr std::uint16_t one_waiting_run = 1;
    static_assert(max_waiting_runs <= waiting_mask, "the waiting count stays below the other bits");
    // Every pending hold is an open run (one a lane) or a waiting run.
    static_assert(most_keys < 256, "a home bucket's count of pending holds fits a byte");

    // Fibonacci hashing: the address times 2^64 divided by the golden ratio,
    // whose top bits are the bucket. Contexts lie at least 108 bytes apart, so
    // their three lowest address bits never tell two apart and are dropped.
    static unsigned home(const void* key)
    {
        const std::uint64_t bits = reinterpret_cast<std::uintptr_t>(key);
        return static_cast<unsigned>((bits >> 3) * 0x9e3779b97f4a7c15ull >> (64 - capacity_bits));
    }

    // The key's bucket, or the empty one where it would go.
    unsigned find(const void* key) const
    {
        unsigned i = home(key);
        while (keys_[i] != nullptr && keys_[i] != key)
            i = (i + 1) % capacity;
        return i;
    }

    // Holds other than running make the context pending.
    void count_pending(const void* key, std::uint16_t hold, int change)
    {
        if (hold == running_bit)
            return;
        pending_holds_at_home_[home(key)] = static_cast<unsigned char>(pending_holds_at_home_[home(key)] + change);
        pending_holds_ = static_cast<unsigned>(static_cast<int>(pending_holds_) + change);
    }

    void add(const void* key, std::uint16_t hold)
    {
        const unsigned i = find(key);
        if (keys_[i] != key) {
            keys_[i] = key;
            holds_[i] = 0;
        }
        assert(hold == one_waiting_run || (holds_[i] & hold) == 0);
        holds_[i] = static_cast<std::uint16_t>(holds_[i] + hold);
        count_pending(key, hold, 1);
    }

    void remove(const void* key, std::uint16_t hold)
    {
        unsigned hole = find(key);
        assert(keys_[hole] == key && (holds_[hole] & (hold == one_waiting_run ? waiting_mask : hold)) != 0);
        holds_[hole] = static_cast<std::uint16_t>(holds_[hole] - hold);
        count_pending(key, hold, -1);
        if (holds_[hole] != 0)
            return;
        // Each later key of the cluster moves into the hole unless its home
        // bucket lies cyclically after the hole, where a search still finds it.
        for (unsigned i = (hole + 1) % capacity; keys_[i] != nullptr; i = (i + 1) % capacity) {
            const unsigned home_bucket = home(keys_[i]);
            const bool reachable = hole <= i ? hole < home_bucket && home_bucket <= i : hole < home_bucket || home_bucket <= i;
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
    // Holds that make a context pending (open runs and waiting runs, not
    // contexts), in all and by their context's home bucket.
    unsigned pending_holds_ = 0;
    unsigned char pending_holds_at_home_[capacity];
};

} // namespace md5_detail

#endif
