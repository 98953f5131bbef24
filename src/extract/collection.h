// The ordered collection's state, shared by the handing out and showing of
// members (parallel.cpp) and what a stopped run takes back (take_back.cpp).
#ifndef KARVEX_COLLECTION_H
#define KARVEX_COLLECTION_H

#include <signal.h>

#include "extract/ring.h"

struct collection {
    shared_slot *area;
    slot *ring;
    // Members [head, sent) are out, [sent, tail) gathered for the next run.
    unsigned ring_size, head, sent, tail;
    int showing;
    // Of the member being shown: 0 nothing yet, 1 its own lines, 2 the
    // driver's behind it too; printing while a record goes out.
    int head_shown;
    int printing;
    int rerunning;    // a member runs here again, its worker's result not taken
    bytes made_dirs;  // (member sequence, path) of directories made ahead
};
extern collection col;

// Makes the member interrupted by a rerun the current one again.
void rerun_restore();
// The run stops at the member being shown, as one process would: what the
// members after it made goes, and the run ends with its status.
[[noreturn]] void stop_after(unsigned last, int status);

// The signals that end a run, held back while members are out except
// where the driver's records are whole (signal_gate.cpp).
void prepare_signal_gate();
void close_signals(int on);
int signals_closed();
const sigset_t *open_signals();

#endif
