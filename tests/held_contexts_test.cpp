// The scheduler's set of held contexts against a plain map of the same
// holds: what it answers for every context, through long random sequences
// that fill it to its limit and empty it again, so that its searches cross
// clusters that removals have closed up.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "held_contexts.h"
#include "md5.h"

namespace {

using md5_detail::held_contexts;

struct holds {
    bool running = false;
    bool open_run = false;
    unsigned waiting_runs = 0;

    bool pending() const { return open_run || waiting_runs != 0; }
    bool any() const { return running || pending(); }
};

// The set's answers for `key` are the model's, and a pending context is
// never reported as surely not pending.
void expect_same(const held_contexts& set, const void* key, const holds& expected, const std::string& where)
{
    EXPECT_EQ(set.running(key), expected.running) << where;
    EXPECT_EQ(set.run_open(key), expected.open_run) << where;
    EXPECT_EQ(set.waiting_runs(key), expected.waiting_runs) << where;
    EXPECT_EQ(set.pending(key), expected.pending()) << where;
    if (expected.pending())
        EXPECT_TRUE(set.maybe_pending(key)) << where;
}

// A few holds of one context, and what the set answers after each.
TEST(HeldContexts, EachHoldAnsweredAfterEachChange)
{
    held_contexts set;
    MD5 contexts[2];
    const void* const key = &contexts[0];
    const void* const other = &contexts[1];
    const struct {
        void (held_contexts::*change)(const void*);
        holds after;
    } steps[] = {
        {&held_contexts::add_running, {true, false, 0}},
        {&held_contexts::add_open_run, {true, true, 0}},
        {&held_contexts::add_waiting_run, {true, true, 1}},
        {&held_contexts::add_waiting_run, {true, true, 2}},
        {&held_contexts::remove_open_run, {true, false, 2}},
        {&held_contexts::remove_running, {false, false, 2}},
        {&held_contexts::remove_waiting_run, {false, false, 1}},
        {&held_contexts::add_running, {true, false, 1}},
        {&held_contexts::remove_waiting_run, {true, false, 0}},
        {&held_contexts::remove_running, {false, false, 0}},
    };
    expect_same(set, key, holds{}, "empty");
    EXPECT_FALSE(set.maybe_pending(key));
    for (std::size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        (set.*steps[i].change)(key);
        const std::string where = "after step " + std::to_string(i);
        expect_same(set, key, steps[i].after, where);
        expect_same(set, other, holds{}, where + ", another context");
        // A running context alone is not pending, and nothing else is.
        if (!steps[i].after.pending())
            EXPECT_FALSE(set.maybe_pending(key)) << where;
    }
}

// Random holds taken and given back, as many contexts at once as the set
// may hold and as many holds as the scheduler takes (an open run only while
// running, at most max_waiting_runs waiting runs in all), and at times all
// given back: every context of a pool is asked after every change.
TEST(HeldContexts, RandomHoldsAgainstAMap)
{
    std::vector<MD5> pool(2 * held_contexts::most_keys);
    std::mt19937 generator(2024);
    held_contexts set;
    std::map<const void*, holds> model;
    unsigned running = 0, waiting_runs = 0;
    for (int change = 0; change < 8000; ++change) {
        const std::string where = "change " + std::to_string(change);
        // Fill up, then drain, so that the set meets both its limit and
        // being empty.
        const bool filling = change / 1000 % 2 == 0;
        const void* key = &pool[generator() % pool.size()];
        if (model.count(key) == 0 && !model.empty() && (model.size() == held_contexts::most_keys || !filling))
            key = std::next(model.begin(), static_cast<long>(generator() % model.size()))->first;
        holds& h = model[key];
        const unsigned kind = generator() % 3;
        const bool take = filling ? generator() % 3 != 0 : generator() % 3 == 0;
        if (kind == 0 && take && !h.running && running < md5_detail::lane_positions) {
            set.add_running(key);
            h.running = true;
            ++running;
        } else if (kind == 0 && !take && h.running && !h.open_run) {
            set.remove_running(key);
            h.running = false;
            --running;
        } else if (kind == 1 && take && h.running && !h.open_run) {
            set.add_open_run(key);
            h.open_run = true;
        } else if (kind == 1 && !take && h.open_run) {
            set.remove_open_run(key);
            h.open_run = false;
        } else if (kind == 2 && take && waiting_runs < md5_detail::max_waiting_runs) {
            set.add_waiting_run(key);
            ++h.waiting_runs;
            ++waiting_runs;
        } else if (kind == 2 && !take && h.waiting_runs != 0) {
            set.remove_waiting_run(key);
            --h.waiting_runs;
            --waiting_runs;
        }
        if (!h.any())
            model.erase(key);
        for (const MD5& context : pool) {
            const auto found = model.find(&context);
            expect_same(set, &context, found == model.end() ? holds{} : found->second, where);
        }
        if (waiting_runs == 0 && std::none_of(model.begin(), model.end(), [](const std::pair<const void* const, holds>& held) {
                return held.second.open_run;
            }))
            EXPECT_FALSE(set.maybe_pending(&pool[0])) << where;
        if (HasFailure())
            return;
    }
    EXPECT_GT(running + waiting_runs, 0u);
}

} // namespace
