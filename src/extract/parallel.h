// Members decoded by worker processes while the driver prepares the next
// ones, with everything the run shows, asks and returns as in one process.
#ifndef KARVEX_PARALLEL_H
#define KARVEX_PARALLEL_H

#include <stdint.h>

// Starts the workers when the run may gain from them; status is the
// driver's running status, which held members raise when they complete.
// memory is what each process may come to hold for its decoders: fewer
// workers start when the budget for all of them would not hold it.
void parallel_begin(int *status, uint64_t memory);
// Waits for every held member and reaps the workers.
void parallel_end();

// Whether members that carry compressed_bytes in all gain from workers:
// parallel_member_bytes each on average; parallel_batch tells the decision
// for the batch that follows.
extern const uint64_t parallel_member_bytes;
int batch_worth_workers(uint64_t compressed_bytes, int members);
void parallel_batch(uint64_t compressed_bytes, int members);

struct member_job;
// Hands the member (local header read, output settled) to a worker; 0
// when it must run here, in order, after parallel_drain.
int parallel_dispatch(const member_job *job);
// Waits until every member handed out has completed and shown its
// messages; what follows then meets the disk and the console in order.
void parallel_drain();

// Ends the workers and takes back what members not yet shown left on disk;
// for exits and, signalled, for the signals that end a run, which also
// show the lines of the members finished in order.
void parallel_abandon(int signalled);

// How many of wanted workers the descriptor limit leaves room for, beside
// what one process needs, with in_use descriptors open already.
int workers_for_descriptors(int wanted, uint64_t limit, int in_use);
// How many slots each of that many workers gets: as many as the limit
// leaves room for, between SLOTS_MIN_PER_WORKER and SLOTS_MAX_PER_WORKER,
// and SLOTS_MAX in all.
int slots_for_each(int workers, uint64_t limit, int in_use);

#endif
