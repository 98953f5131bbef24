// Parallel members, the ordered collection. Worker processes (worker.cpp)
// decode members that can run ahead (tested ones, and ones whose file is
// new: the overwrite decision made it, and its descriptor goes along)
// while the driver prepares the next. Jobs sit in slots shared with the
// workers (ring.h); a packet hands a worker a run of consecutive slots and
// comes back when they are done. Workers record their messages, and the
// driver holds its own behind the members still out; everything is shown
// in member order through the one printer. A member's output depends on
// its own bytes alone, so a worker's result stands unless the member met
// something whose answer depends on order (a question, a write error, a
// message written past the printer): then it runs again here, at its turn.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include "console/console.h"
#include "extract/collection.h"
#include "extract/parallel.h"
#include "extract/ring.h"
#include "unix/unix.h"

enum {
    RUN_BYTES = 1 << 18,  // compressed bytes that make a run worth sending
};

int parallel_in_worker;
collection col;
static int batch_ahead = 1;  // the batch's members may be handed out
static int wanted;           // workers to start when a member is worth it
static int slots_each;       // and the slots each of them gets
static int64_t gathered_bytes;
static int *driver_status;
static int shown_max;
static int holding;

// A directory made for the member to be handed out next, or for one in
// order after the last handed out.
static void note_dir(const char *path)
{
    put_entry(&col.made_dirs, col.tail, path, (uint32_t)strlen(path));
}

// While members are out, the driver's messages wait behind them.
static void hold(int on)
{
    holding = on;
    close_signals(on);
    G.msg_fn = on ? record_msg : DvlMessagePrnt;
    mkdir_note = on ? note_dir : nullptr;
}

static current_member rerun_saved;

void rerun_restore()
{
    restore_current(&rerun_saved);
    col.rerunning = 0;
}

// Runs a member that its worker did not finish cleanly, here and now, at
// its turn, exactly as one process would.
static int run_here(slot *s, shared_slot *j)
{
    save_current(&rerun_saved);
    col.rerunning = 1;

    // The file the decision made stays, emptied: one process writes it
    // once. The slot keeps its own descriptor, by which a signal takes the
    // cut file away. A file that cannot be emptied is replaced instead.
    j->job.out_fd = -1;
    if (s->fd >= 0 && ftruncate(s->fd, 0) == 0 && lseek(s->fd, 0, SEEK_SET) == 0)
        j->job.out_fd = dup(s->fd);
    int was_holding = holding;
    hold(0);
    close_signals(0);
    int r = extract_one_member(&j->job);
    close_signals(1);
    int stop = G.disk_full == DISK_FULL_STOP;
    rerun_restore();
    if (stop) {
        int early = s->status_before > shown_max ? s->status_before : shown_max;
        stop_after(col.head, r > early ? r : early);
    }
    hold(was_holding);
    return r;
}

// A record shown with the signals open where the pager may pause: it
// waits for a key as long as the user likes.
static void show_open(const uint8_t *p, size_t n)
{
    if (n == 0 || !G.opt_more) {
        show(p, n);
        return;
    }
    int was = signals_closed();
    close_signals(0);  // a signal held back comes here, before any line
    col.printing = 1;
    show(p, n);
    close_signals(was);
    col.printing = 0;
}

// Shows the members at the head that have completed.
static void advance()
{
    while (col.head != col.tail && col.ring[col.head % col.ring_size].state == DONE) {
        slot *s = &col.ring[col.head % col.ring_size];
        shared_slot *j = &col.area[col.head % col.ring_size];
        col.showing = 1;
        col.head_shown = 0;
        int r;
        if (j->clean) {
            show_open(slot_record(j), j->record_len);
            r = j->status;
        } else {
            r = run_here(s, j);
        }
        col.head_shown = 1;
        if (r > shown_max)
            shown_max = r;
        if (r > *driver_status)
            *driver_status = r;
        show_open(s->after.p, s->after.n);
        col.head_shown = 2;
        release_slot(s);
        col.head++;
        col.showing = 0;
        if (col.head == col.tail)
            hold(0);
        // Directories made for members that have been shown stay in any case.
        forget_dirs_before(&col.made_dirs, col.head);
    }
}

// The members a lost worker had, and with the last worker every member
// not yet done, are run here in turn.
static void worker_lost(int w)
{
    int all = worker_gone(w);
    for (unsigned i = col.head; i != col.tail; i++) {
        slot *s = &col.ring[i % col.ring_size];
        if (s->state != DONE && (all || (s->state == OUT && s->worker == w))) {
            s->state = DONE;
            col.area[i % col.ring_size].clean = 0;
        }
    }
    if (all)
        col.sent = col.tail;
}

static void run_done(uint32_t first, uint32_t count)
{
    for (uint32_t k = 0; k < count; k++)
        col.ring[(first + k) % col.ring_size].state = DONE;
}

// Takes in the runs that are done; with wait, at least one.
static void collect(int wait)
{
    collect_runs(wait, open_signals(), run_done, worker_lost);
}

// Sends the gathered members as one run once it is worth it (at once with
// force), waiting for a worker with room: runs stay short enough to spread.
static void send_run(int force)
{
    if (col.sent == col.tail ||
        (!force && col.tail - col.sent < RUN_MAX && gathered_bytes < RUN_BYTES))
        return;
    int w;
    while ((w = pick_worker()) < 0) {
        collect(1);
        advance();
        if (col.sent == col.tail)
            return;
    }
    uint32_t first = col.sent;
    int fds[RUN_MAX];
    int fd_count = 0;
    for (unsigned i = col.sent; i != col.tail; i++) {
        slot *s = &col.ring[i % col.ring_size];
        s->state = OUT;
        s->worker = w;
        if (s->fd >= 0)
            fds[fd_count++] = s->fd;
    }
    col.sent = col.tail;
    uint64_t bytes = (uint64_t)gathered_bytes;
    gathered_bytes = 0;
    if (!send_run_to(w, first, col.tail - first, bytes, fds, fd_count))
        worker_lost(w);
    collect(0);
    advance();
}

void parallel_drain()
{
    send_run(1);
    while (col.head != col.tail) {
        if (col.ring[col.head % col.ring_size].state != DONE)
            collect(1);
        advance();
    }
}

static void at_exit()
{
    parallel_abandon(0);
}

void parallel_begin(int *status, uint64_t memory)
{
    driver_status = status;
    int n = workers_for_memory(workers_wanted(), memory, decoder_memory_budget());
    rlimit files;
    uint64_t limit = UINT64_MAX;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        limit = files.rlim_cur;
    if (n >= 2) {
        n = workers_for_descriptors(n, limit, G.in_fd + 1);
        slots_each = slots_for_each(n, limit, G.in_fd + 1);
    }
    if (n < 2)
        return;
    prepare_signal_gate();
    wanted = n;
}

// The workers start with the first member worth handing out: an archive
// of tiny members never pays for them.
static void start()
{
    int n = wanted;
    wanted = 0;
    col.ring_size = (unsigned)(n * slots_each);
    if (!make_ring(col.ring_size, &col.ring, &col.area))
        return;
    fflush(stdout);
    fflush(stderr);
    static int exit_noted;
    if (start_workers(n, col.area, col.ring_size) > 0 && !exit_noted++)
        atexit(at_exit);
}

void parallel_batch(uint64_t compressed_bytes, int members)
{
    batch_ahead = batch_worth_workers(compressed_bytes, members);
}

int parallel_dispatch(const member_job *job)
{
    if (!batch_ahead || !may_run_ahead(job))
        return 0;
    if (wanted)
        start();
    if (workers_alive() == 0)
        return 0;
    while (col.tail - col.head == col.ring_size) {
        send_run(1);
        collect(1);
        advance();
    }
    if (workers_alive() == 0)
        return 0;
    unsigned index = col.tail % col.ring_size;
    slot *s = &col.ring[index];
    shared_slot *j = &col.area[index];
    s->after.n = 0;
    put_job(j, job);
    // The worker writes and finishes the file; it stays open here should
    // the member run again.
    s->fd = job->out_fd;
    take_new_outfile();  // the same descriptor: the worker owns it now
    s->status_before = *driver_status;
    s->state = PENDING;
    col.tail++;
    record_to = &s->after;
    hold(1);
    gathered_bytes += job->csize;
    send_run(0);
    return 1;
}

void parallel_end()
{
    parallel_drain();
    wanted = 0;
    end_workers(0);
    free_ring(col.ring, col.area, col.ring_size);
    col.ring = nullptr;
    col.area = nullptr;
    col.head = col.sent = col.tail = 0;
    free(col.made_dirs.p);
    col.made_dirs = bytes{};
}
