// What a run that stops early takes back: the files and directories of the
// members after the last one shown, as one process would have left them.
#include <stdlib.h>

#include "console/console.h"
#include "extract/collection.h"
#include "extract/parallel.h"
#include "extract/ring.h"
#include "unix/unix.h"

// Takes back what the members after the one at sequence last left: their
// files (all new) and the directories made for them (with keep_next, not
// those of the member being prepared when no member is taken back: one
// process at that member has them too).
static void remove_after(unsigned last, int keep_next = 0)
{
    // The member the driver is at: its file, when the decision made one,
    // goes first, while its directory is still open.
    if (col.rerunning)
        rerun_restore();
    discard_new_outfile();
    for (unsigned i = last + 1; i != col.tail; i++) {
        slot *s = &col.ring[i % col.ring_size];
        if (s->fd >= 0)
            walk_remove_file(col.area[i % col.ring_size].job.name, s->fd);
        release_slot(s);
    }
    remove_dirs_after(&col.made_dirs, keep_next && last + 1 == col.tail ? col.tail : last);
}

void stop_after(unsigned last, int status)
{
    end_workers(1);
    remove_after(last);
    col.head = col.sent = col.tail = 0;
    exit(status);
}

void parallel_abandon(int signalled)
{
    if (parallel_in_worker || !workers_started())
        return;
    end_workers(1);
    G.msg_fn = DvlMessagePrnt;
    mkdir_note = nullptr;
    // Exits while a member's lines go out (the key q at a pause, a signal
    // then) stop the run there; one while the driver runs a member (a read
    // error, a signal) takes that member's cut file too.
    if (col.rerunning || col.printing) {
        remove_after(col.rerunning ? col.head - 1 : col.head);
        return;
    }
    // Otherwise the run ends as one process would have ended it behind the
    // members finished in order: their lines are shown (a signal comes
    // only between records, while they are whole), and every later
    // member's file goes, cut or not begun.
    unsigned last = col.head - 1;
    if (col.showing && col.head_shown > 0) {
        if (signalled && col.head_shown == 1)
            show(col.ring[col.head % col.ring_size].after.p,
                 col.ring[col.head % col.ring_size].after.n);
        last = col.head++;
    }
    for (; col.head != col.tail &&
           __atomic_load_n(&col.area[col.head % col.ring_size].clean, __ATOMIC_ACQUIRE);
         col.head++) {
        if (signalled) {
            show(slot_record(&col.area[col.head % col.ring_size]),
                 col.area[col.head % col.ring_size].record_len);
            show(col.ring[col.head % col.ring_size].after.p,
                 col.ring[col.head % col.ring_size].after.n);
        }
        last = col.head;
    }
    remove_after(last, 1);
    // The process ends now, perhaps from a signal handler: nothing is freed.
}
