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
#include "extract/parallel.h"
#include "extract/ring.h"
#include "unix/unix.h"

enum {
    RUN_BYTES = 1 << 18,  // compressed bytes that make a run worth sending
};

int parallel_in_worker;
static int batch_ahead = 1;  // the batch's members may be handed out
static int wanted;           // workers to start when a member is worth it
static shared_slot *area;
static slot *ring;
// Members [head, sent) are out, [sent, tail) gathered for the next run.
static unsigned ring_size, head, sent, tail;
static int64_t gathered_bytes;
static int *driver_status;
static int shown_max;
static int holding;
static int showing;
// Of the member being shown: 0 nothing yet, 1 its own lines, 2 the
// driver's behind it too; printing while a record goes out.
static int head_shown;
static int printing;
static bytes made_dirs;  // (member sequence, path) of directories made ahead

// While members are out, the signals that end a run wait for the moments
// when the driver's records are whole: a wait for a worker, a message
// shown, a member run here. The handler can then show what is finished.
static sigset_t open_mask, closed_mask;
static int closed;

static void close_signals(int on)
{
    if (on != closed) {
        closed = on;
        sigprocmask(SIG_SETMASK, on ? &closed_mask : &open_mask, nullptr);
    }
}

// A directory made for the member to be handed out next, or for one in
// order after the last handed out.
static void note_dir(const char *path)
{
    put_entry(&made_dirs, tail, path, (uint32_t)strlen(path));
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
static int rerunning;

static void restore()
{
    restore_current(&rerun_saved);
    rerunning = 0;
}

static void stop_after(unsigned last, int status);

// Runs a member that its worker did not finish cleanly, here and now, at
// its turn, exactly as one process would.
static int run_here(slot *s, shared_slot *j)
{
    save_current(&rerun_saved);
    rerunning = 1;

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
    restore();
    if (stop) {
        int early = s->status_before > shown_max ? s->status_before : shown_max;
        stop_after(head, r > early ? r : early);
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
    int was = closed;
    close_signals(0);  // a signal held back comes here, before any line
    printing = 1;
    show(p, n);
    close_signals(was);
    printing = 0;
}

// Shows the members at the head that have completed.
static void advance()
{
    while (head != tail && ring[head % ring_size].state == DONE) {
        slot *s = &ring[head % ring_size];
        shared_slot *j = &area[head % ring_size];
        showing = 1;
        head_shown = 0;
        int r;
        if (j->clean) {
            show_open(j->record, j->record_len);
            r = j->status;
        } else {
            r = run_here(s, j);
        }
        head_shown = 1;
        if (r > shown_max)
            shown_max = r;
        if (r > *driver_status)
            *driver_status = r;
        show_open(s->after.p, s->after.n);
        head_shown = 2;
        release_slot(s);
        head++;
        showing = 0;
        if (head == tail)
            hold(0);
        // Directories made for members that have been shown stay in any case.
        forget_dirs_before(&made_dirs, head);
    }
}

// The members a lost worker had, and with the last worker every member
// not yet done, are run here in turn.
static void worker_lost(int w)
{
    int all = worker_gone(w);
    for (unsigned i = head; i != tail; i++) {
        slot *s = &ring[i % ring_size];
        if (s->state != DONE && (all || (s->state == OUT && s->worker == w))) {
            s->state = DONE;
            area[i % ring_size].clean = 0;
        }
    }
    if (all)
        sent = tail;
}

static void run_done(uint32_t first, uint32_t count)
{
    for (uint32_t k = 0; k < count; k++)
        ring[(first + k) % ring_size].state = DONE;
}

// Takes in the runs that are done; with wait, at least one.
static void collect(int wait)
{
    collect_runs(wait, &open_mask, run_done, worker_lost);
}

// Sends the gathered members as one run once it is worth it (at once with
// force), waiting for a worker with room: runs stay short enough to spread.
static void send_run(int force)
{
    if (sent == tail || (!force && tail - sent < RUN_MAX && gathered_bytes < RUN_BYTES))
        return;
    int w;
    while ((w = pick_worker()) < 0) {
        collect(1);
        advance();
        if (sent == tail)
            return;
    }
    uint32_t first = sent;
    int fds[RUN_MAX];
    int fd_count = 0;
    for (unsigned i = sent; i != tail; i++) {
        slot *s = &ring[i % ring_size];
        s->state = OUT;
        s->worker = w;
        if (s->fd >= 0)
            fds[fd_count++] = s->fd;
    }
    sent = tail;
    gathered_bytes = 0;
    if (!send_run_to(w, first, tail - first, fds, fd_count))
        worker_lost(w);
    collect(0);
    advance();
}

void parallel_drain()
{
    send_run(1);
    while (head != tail) {
        if (ring[head % ring_size].state != DONE)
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
    if (n >= 2 && getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        n = workers_for_descriptors(n, files.rlim_cur, G.in_fd + 1);
    if (n < 2)
        return;
    sigprocmask(SIG_BLOCK, nullptr, &open_mask);
    closed_mask = open_mask;
    sigaddset(&closed_mask, SIGINT);
    sigaddset(&closed_mask, SIGTERM);
    sigaddset(&closed_mask, SIGHUP);
    sigaddset(&closed_mask, SIGQUIT);
    wanted = n;
}

// The workers start with the first member worth handing out: an archive
// of tiny members never pays for them.
static void start()
{
    int n = wanted;
    wanted = 0;
    ring_size = (unsigned)n * SLOTS_PER_WORKER;
    if (!make_ring(ring_size, &ring, &area))
        return;
    fflush(stdout);
    fflush(stderr);
    static int exit_noted;
    if (start_workers(n, area, ring_size) > 0 && !exit_noted++)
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
    while (tail - head == ring_size) {
        send_run(1);
        collect(1);
        advance();
    }
    if (workers_alive() == 0)
        return 0;
    unsigned index = tail % ring_size;
    slot *s = &ring[index];
    shared_slot *j = &area[index];
    s->after.n = 0;
    put_job(j, job);
    // The worker writes and finishes the file; it stays open here should
    // the member run again.
    s->fd = job->out_fd;
    take_new_outfile();  // the same descriptor: the worker owns it now
    s->status_before = *driver_status;
    s->state = PENDING;
    tail++;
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
    free_ring(ring, area, ring_size);
    ring = nullptr;
    area = nullptr;
    head = sent = tail = 0;
    free(made_dirs.p);
    made_dirs = bytes{};
}

// Takes back what the members after the one at sequence last left: their
// files (all new) and the directories made for them (with keep_next, not
// those of the member being prepared when no member is taken back: one
// process at that member has them too).
static void remove_after(unsigned last, int keep_next = 0)
{
    // The member the driver is at: its file, when the decision made one,
    // goes first, while its directory is still open.
    if (rerunning)
        restore();
    discard_new_outfile();
    for (unsigned i = last + 1; i != tail; i++) {
        slot *s = &ring[i % ring_size];
        if (s->fd >= 0)
            walk_remove_file(area[i % ring_size].job.name, s->fd);
        release_slot(s);
    }
    remove_dirs_after(&made_dirs, keep_next && last + 1 == tail ? tail : last);
}

// The run stops at the member being shown, as one process would: what the
// members after it made goes, and the run ends with its status.
static void stop_after(unsigned last, int status)
{
    end_workers(1);
    remove_after(last);
    head = sent = tail = 0;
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
    if (rerunning || printing) {
        remove_after(rerunning ? head - 1 : head);
        return;
    }
    // Otherwise the run ends as one process would have ended it behind the
    // members finished in order: their lines are shown (a signal comes
    // only between records, while they are whole), and every later
    // member's file goes, cut or not begun.
    unsigned last = head - 1;
    if (showing && head_shown > 0) {
        if (signalled && head_shown == 1)
            show(ring[head % ring_size].after.p, ring[head % ring_size].after.n);
        last = head++;
    }
    for (; head != tail && __atomic_load_n(&area[head % ring_size].clean, __ATOMIC_ACQUIRE);
         head++) {
        if (signalled) {
            show(area[head % ring_size].record, area[head % ring_size].record_len);
            show(ring[head % ring_size].after.p, ring[head % ring_size].after.n);
        }
        last = head;
    }
    remove_after(last, 1);
    // The process ends now, perhaps from a signal handler: nothing is freed.
}
