// The worker path's two decisions made before any worker is asked: which
// batches carry enough work to hand out, and how many workers the
// descriptor limit leaves room for beside what one process needs.
#include <gtest/gtest.h>

#include "extract/parallel.h"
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

}  // namespace
