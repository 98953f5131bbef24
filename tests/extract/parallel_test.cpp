// The worker path's two decisions made before any worker is asked: which
// batches carry enough work to hand out, and how many workers the
// descriptor limit leaves room for beside what one process needs.
#include <gtest/gtest.h>

#include "extract/parallel.h"
#include "extract/ring.h"
#include "front/run_state.h"

namespace {

TEST(Parallel, OnlyBatchesOfRealWorkAreHandedOut)
{
    const uint64_t each = parallel_member_bytes;
    EXPECT_FALSE(batch_worth_workers(0, 0));
    EXPECT_TRUE(batch_worth_workers(64 * each, 64));
    EXPECT_TRUE(batch_worth_workers(uint64_t(1) << 40, 64));
    // One large member carries a batch of empty ones.
    EXPECT_TRUE(batch_worth_workers(64 * each + (uint64_t(1) << 30), 64));
    if (each > 0) {
        // Empty members, and members just short of the mark.
        EXPECT_FALSE(batch_worth_workers(0, 64));
        EXPECT_FALSE(batch_worth_workers(64 * each - 1, 64));
        EXPECT_FALSE(batch_worth_workers(each - 1, 1));
    }
}

TEST(Parallel, WorkersLeaveOneProcessItsDescriptors)
{
    const struct {
        int wanted;
        uint64_t limit;
        int in_use;
        int expected;
    } cases[] = {
        {12, 1024, 4, 12},  // room for all
        {12, 40, 4, 0},     // one process needs them all
        {12, 20, 4, 0},     // fewer than it needs
        {2, 0, 4, 0},
        {12, 4 + WALK_LEVELS + 8 + 3 * 17, 4, 3},      // room for three
        {12, 4 + WALK_LEVELS + 8 + 3 * 17 - 1, 4, 2},  // one short of three
        {12, 100 + WALK_LEVELS + 8 + 2 * 17, 100, 2},  // many open already
        {4, uint64_t(1) << 40, 4, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.wanted << " wanted, limit " << c.limit);
        EXPECT_EQ(workers_for_descriptors(c.wanted, c.limit, c.in_use), c.expected);
    }
}

TEST(Parallel, SlotsGrowWithTheDescriptorsLeft)
{
    const int need = 4 + WALK_LEVELS + 8;
    const struct {
        int workers;
        uint64_t limit;
        int expected;
    } cases[] = {
        {2, 1024, SLOTS_MAX_PER_WORKER},  // the usual limit, a few workers
        {8, UINT64_MAX, 128},             // 1024 in all
        {12, UINT64_MAX, 85},             // 1024 in all, shared by more
        {12, 1024, 80},                   // 1024 - 44 left: 81 each, a channel and 80 files
        {4, need + 4 * 33, 32},           // between the bounds
        {3, need + 3 * 17, SLOTS_MIN_PER_WORKER},      // the least that fits
        {3, need + 3 * 17 - 1, SLOTS_MIN_PER_WORKER},  // never below the least
        {64, UINT64_MAX, SLOTS_MIN_PER_WORKER},        // nor below it for many workers
        {0, 1024, SLOTS_MIN_PER_WORKER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.workers << " workers, limit " << c.limit);
        EXPECT_EQ(slots_for_each(c.workers, c.limit, 4), c.expected);
    }
}

}  // namespace
