// How many workers a run starts, and which batches are worth handing out:
// what the memory, the descriptors and the members themselves allow.
#include "extract/parallel.h"
#include "extract/ring.h"
#include "front/run_state.h"

// The compressed bytes a batch's members must carry on average to be worth
// handing out: below, the driver's cost of handing out and showing a
// member is more than the work it hands out (measured: 256 bytes beat
// 1024 by 4-7% on a tree of small headers, and empty members stay here
// either way). A build that starts workers for any archive starts them
// for any member.
#ifndef KARVEX_PARALLEL_MEMBER_BYTES
#if defined(KARVEX_PARALLEL_MIN_BYTES) && KARVEX_PARALLEL_MIN_BYTES == 0
#define KARVEX_PARALLEL_MEMBER_BYTES 0
#else
#define KARVEX_PARALLEL_MEMBER_BYTES 256
#endif
#endif

const uint64_t parallel_member_bytes = KARVEX_PARALLEL_MEMBER_BYTES;

int batch_worth_workers(uint64_t compressed_bytes, int members)
{
    return members > 0 && compressed_bytes >= (uint64_t)members * parallel_member_bytes;
}

// What one process needs besides those open: its directory chain, the
// member's file, a replacement's, a few more.
static uint64_t descriptors_left(uint64_t limit, int in_use)
{
    uint64_t need = (uint64_t)in_use + WALK_LEVELS + 8;
    return limit > need ? limit - need : 0;
}

int workers_for_descriptors(int wanted, uint64_t limit, int in_use)
{
    uint64_t each = 1 + SLOTS_MIN_PER_WORKER;  // a channel, and a file per slot
    uint64_t room = descriptors_left(limit, in_use) / each;
    return (uint64_t)wanted < room ? wanted : (int)room;
}

int slots_for_each(int workers, uint64_t limit, int in_use)
{
    uint64_t each = workers > 0 ? descriptors_left(limit, in_use) / (uint64_t)workers : 0;
    uint64_t slots = each > 1 ? each - 1 : 0;
    uint64_t most = workers > 0 ? (uint64_t)SLOTS_MAX / (unsigned)workers : (uint64_t)SLOTS_MAX;
    if (most > SLOTS_MAX_PER_WORKER)
        most = SLOTS_MAX_PER_WORKER;
    if (slots > most)
        slots = most;
    return slots < SLOTS_MIN_PER_WORKER ? SLOTS_MIN_PER_WORKER : (int)slots;
}
