// Members decoded by worker processes while the driver prepares the next
// ones, with everything the run shows, asks and returns as in one process.
#ifndef KARVEX_PARALLEL_H
#define KARVEX_PARALLEL_H

#include <stdint.h>

// Starts the workers when the run may gain from them; status is the
// driver's running status, which held members raise when they complete.
void parallel_begin(int *status);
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
// for exits and, signalled, for the signals that end a run, which also
// show the lines of the members finished in order.
void parallel_abandon(int signalled);

// How many of wanted workers the descriptor limit leaves room for, beside
// what one process needs, with in_use descriptors open already.
int workers_for_descriptors(int wanted, uint64_t limit, int in_use);

#endif
