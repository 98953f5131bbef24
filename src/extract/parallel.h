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

struct member_job;
// Hands the member (local header read, output settled) to a worker; 0
// when it must run here, in order, after parallel_drain.
int parallel_dispatch(const member_job *job);
// Waits until every member handed out has completed and shown its
// messages; what follows then meets the disk and the console in order.
void parallel_drain();

// Ends the workers and takes back what members not yet shown left on disk;
// for exits and fatal signals.
void parallel_abandon();

#endif
