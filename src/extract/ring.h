// What the driver and the workers share: the slots of the members out
// (in memory both see at the same address), the message records, and the
// run packets that pass between them.
#ifndef KARVEX_RING_H
#define KARVEX_RING_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "extract/extract.h"

enum {
    RUN_MAX = 8,  // members in one run
    // Slots a worker: enough for the runs it may hold, and as many more as
    // the descriptors allow (a file each), so that the members behind a
    // large one keep the other workers busy until it is shown.
    SLOTS_MIN_PER_WORKER = 2 * RUN_MAX,
    SLOTS_MAX_PER_WORKER = 16 * RUN_MAX,
    // and at most this many in all: each slot costs every process a page
    // fault when first used.
    SLOTS_MAX = 1024,
    EXTRA_MAX = 65536,
    RECORD_MAX = 4 * FILTERED_SIZE,  // a member's messages; more and it runs again here
};

// A growing byte record.
struct bytes {
    uint8_t *p;
    size_t n, cap;
};

// A record is a list of entries, each followed by its len bytes: a message
// (its flags, its text and a NUL), or a directory made ahead (the member's
// sequence, its path and a NUL).
struct entry {
    uint32_t flags, len;
};

void put_entry(bytes *b, uint32_t flags, const void *p, uint32_t len);
// Prints the messages of a record through the one printer.
void show(const uint8_t *p, size_t n);
// A msg_fn that adds each message to *record_to instead.
extern bytes *record_to;
int record_msg(run_state *, uint8_t *text, int len, unsigned flags);

// What a member's slot holds: the job going out, the result coming back.
// clean says the result stands for the one process's; otherwise the
// member runs again in the driver, at its turn.
// What does not fit in a slot: a long extra field or record.
struct slot_spill {
    uint8_t extra[EXTRA_MAX];
    uint8_t record[RECORD_MAX];
};
// A slot is small, so that the memory of many costs little: the job, and
// in data the extra field and then the record when they fit (they do as
// a rule), else in the slot's spill.
struct alignas(2048) shared_slot {
    member_job job;
    slot_spill *spill;  // the same address in every process
    int32_t has_fd, status, clean;
    uint32_t record_len;
    int32_t record_spilled;
    uint8_t data[2048 - sizeof(member_job) - sizeof(slot_spill *) - 5 * sizeof(int32_t)];
};
static_assert(sizeof(shared_slot) == 2048, "two slots a page");
// Where in data a record starts: behind the extra field when that is in
// the slot too.
inline size_t record_start(const shared_slot *j)
{
    return j->job.extra_len <= sizeof j->data ? j->job.extra_len : 0;
}
// Where the record the worker left stands.
inline uint8_t *slot_record(shared_slot *j)
{
    return j->record_spilled ? j->spill->record : j->data + record_start(j);
}
// Where a record of n bytes goes: in the slot behind the extra field, or
// in the spill (nullptr for none: more than RECORD_MAX).
uint8_t *place_record(shared_slot *j, size_t n);

// Puts the job and its extra field into the slot.
void put_job(shared_slot *j, const member_job *job);

// What the driver keeps of each slot.
enum { PENDING = 0, OUT = 1, DONE = 2 };
struct slot {
    int state;
    int worker;
    int fd;  // the file the decision made at name, or -1
    int status_before;
    bytes after;  // the driver's messages behind this member
};
// The n slots of both kinds; false when there is no memory for them.
bool make_ring(unsigned n, slot **ring, shared_slot **area);
void release_slot(slot *s);
void free_ring(slot *ring, shared_slot *area, unsigned n);

// Directories made ahead: entries of (member sequence, path), oldest first.
// forget_dirs_before drops those of members before seq, which stay in any
// case; remove_dirs_after removes those of members after last, newest
// first, so that each is empty when its turn comes, and empties the list.
void forget_dirs_before(bytes *dirs, unsigned seq);
void remove_dirs_after(bytes *dirs, unsigned last);

// A run travels as its first sequence and count, with the descriptors of
// its new files.
union fd_control {
    cmsghdr align;
    char buf[CMSG_SPACE(RUN_MAX * sizeof(int))];
};

// Set in a worker process.
extern int parallel_in_worker;

// The worker processes, seen from the driver (worker.cpp). workers_wanted
// is how many the run gains from (0 or 1: none); start_workers
// starts up to n on the slots and gives how many it started.
int workers_wanted();
// What the decoders of the driver and its workers may hold together: a
// quarter of the physical memory, at most DECODER_BUDGET_MAX.
enum : uint64_t { DECODER_BUDGET_MAX = 1ull << 30 };
uint64_t decoder_memory_budget();
// Of n workers wanted, how many the budget allows when every process
// (the driver too) may hold memory bytes: at least 2 or none.
int workers_for_memory(int n, uint64_t memory, uint64_t budget);
int start_workers(int n, shared_slot *area, unsigned ring_size);
int workers_started();
int workers_alive();
// The worker with the fewest compressed bytes out, if one has room for
// another run; or -1.
int pick_worker();
// Hands worker w the run of count slots from first (bytes compressed
// bytes), and the descriptors of their new files; false when the worker
// is gone.
bool send_run_to(int w, uint32_t first, uint32_t count, uint64_t bytes, const int *fds,
                 int fd_count);
// Takes in the runs that are done (with wait, at least one): done hears of
// each, lost of each worker that went away.
// The wait takes wait_mask as the signal mask, as ppoll does.
void collect_runs(int wait, const sigset_t *wait_mask, void (*done)(uint32_t first, uint32_t count),
                  void (*lost)(int w));
// Kills and reaps worker w and closes its channel; true when it was the
// last one alive.
bool worker_gone(int w);
// Reaps every worker, killing them first with kill set.
void end_workers(int kill_them);

#endif
