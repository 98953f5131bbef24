// Parallel members. Worker processes, forked once the archive is open, each
// with its own copy of G and its own input position, decode members that
// can run ahead (tested ones, and ones whose file is new: the overwrite
// decision made it, and its descriptor goes along) while the driver
// prepares the next. Jobs sit in memory shared with the workers, one slot
// per member; a packet hands a worker a run of consecutive slots and comes
// back when they are done. A worker records its messages instead of
// printing them, and the driver holds its own behind the members still
// out; everything is shown in member order through the one printer. The
// window must be as one process would leave it, because a damaged member
// may read what it held before: every record ends with the window bytes
// written while it was made, and these go into the window, newest first,
// only when a member is decoded here or text is formatted there again. A
// member whose worker could not finish it cleanly is run again here, at
// its turn.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "console/console.h"
#include "extract/extract.h"
#include "extract/parallel.h"
#include "inflate/inflate.h"
#include "unix/unix.h"

// Build-time settings: the archive size from which workers pay off, the
// most workers, and (for test builds) a worker count used whenever more
// than one CPU is there.
#ifndef KARVEX_PARALLEL_MIN_BYTES
#define KARVEX_PARALLEL_MIN_BYTES (4 << 20)
#endif
#ifndef KARVEX_MAX_WORKERS
#define KARVEX_MAX_WORKERS 12
#endif
#ifndef KARVEX_FORCE_WORKERS
#define KARVEX_FORCE_WORKERS 0
#endif

enum {
    WORKERS_LIMIT = 64,
    DEPTH = 2,            // runs a worker may have at once
    RUN_MAX = 8,          // members in one run
    RUN_BYTES = 1 << 18,  // compressed bytes that make a run worth sending
    SLOTS_PER_WORKER = 2 * RUN_MAX,
    EXTRA_MAX = 65536,
    RECORD_MAX = WSIZE + 2 * FILTERED_SIZE + 8192,
};
static const uint32_t WINDOW_BYTES = 0x80000000;  // entry flags of window bytes

int parallel_unsure;

// A growing byte record.
struct bytes {
    uint8_t *p;
    size_t n, cap;
};

static void put(bytes *b, const void *src, size_t n)
{
    if (b->n + n > b->cap) {
        size_t cap = b->cap ? b->cap : 256;
        while (cap < b->n + n)
            cap *= 2;
        uint8_t *p = (uint8_t *)realloc(b->p, cap);
        if (!p) {
            parallel_abandon();
            exit(STATUS_MEM);
        }
        b->p = p;
        b->cap = cap;
    }
    memcpy(b->p + b->n, src, n);
    b->n += n;
}

// A record is a list of entries: a message to print (flags, its text and
// a NUL), or window bytes (WINDOW_BYTES, where they go).
struct entry {
    uint32_t flags, offset, len;
};

static void put_entry(bytes *b, uint32_t flags, uint32_t offset, const void *p, uint32_t len)
{
    entry e = {flags, offset, len + 1};
    put(b, &e, sizeof e);
    put(b, p, len);
    put(b, "", 1);
}

// What a member's slot holds: the job going out, the result coming back.
struct shared_slot {
    int64_t pos, csize;
    member_info info;
    local_entry local;
    int32_t has_fd, status, clean;
    uint32_t extra_len, record_len;
    char name[FILNAMSIZ];
    uint8_t extra[EXTRA_MAX];
    uint8_t record[RECORD_MAX];
};

enum { PENDING = 0, OUT = 1, DONE = 2 };

struct slot {
    int state;
    int worker;
    int fd;  // the file the decision made at name, or -1
    int status_before;
    bytes after;  // the driver's messages behind this member
};

struct worker {
    int fd;
    pid_t pid;
    int load;
};

static worker workers[WORKERS_LIMIT];
static int worker_count;
static int alive_count;
static int in_worker;
static shared_slot *area;
static slot *ring;
// Members [head, sent) are out, [sent, tail) gathered for the next run.
static unsigned ring_size, head, sent, tail;
static int64_t gathered_bytes;
static int *driver_status;
// The members shown whose window bytes are not in the window yet: they
// only matter to a member decoded here, and to text formatted there.
static unsigned layers_from;
static int shown_max;
static int holding;
static int showing;
static uint8_t held_scratch[WSIZE + WINDOW_SLACK];
static bytes made_dirs;  // (member sequence, path) of directories made ahead

// ---- Records, for workers and for the driver's held messages ----

static bytes *record_to;
// The window is written from three places: its start (decoded bytes and
// messages) and the two fnfilter halves of the scratch area; written_to[k]
// is how far from bases[k] a record has written.
static const unsigned bases[4] = {0, MSG_SCRATCH, MSG_SCRATCH + FILTERED_SIZE,
                                  WSIZE + WINDOW_SLACK};
static unsigned written_to[3];

static void note_scratch(unsigned offset, unsigned len)
{
    int k = offset >= bases[2] ? 2 : offset >= bases[1];
    if (offset + len > written_to[k])
        written_to[k] = offset + len;
}

static int record_msg(run_state *, uint8_t *text, int len, unsigned flags)
{
    if (text == msg_scratch)
        note_scratch(0, (unsigned)len + 1);
    put_entry(record_to, flags, 0, text, (uint32_t)len);
    return MSG_OK;
}

// Ends a record with the window bytes written for it.
static void close_record(bytes *b, const uint8_t *window)
{
    for (int k = 0; k < 3; k++) {
        if (written_to[k] > bases[k])
            put_entry(b, WINDOW_BYTES, bases[k], window + bases[k], written_to[k] - bases[k]);
        written_to[k] = 0;
    }
}

// Prints the messages of a record; its window bytes wait for
// bring_window.
static void show(uint8_t *p, size_t n)
{
    for (uint8_t *end = p + n; p < end;) {
        entry e;
        memcpy(&e, p, sizeof e);
        p += sizeof e;
        if (e.flags != WINDOW_BYTES)
            DvlMessagePrnt(&G, p, (int)e.len - 1, e.flags);
        p += e.len;
    }
}

static void copy_window(const uint8_t *from, unsigned base, unsigned a, unsigned b)
{
    if (b > a)
        memcpy(G.window + a, from + (a - base), b - a);
}

// Puts the window bytes of a record into the window where no newer record
// has put them: newer ones took [bases[k], taken[k]).
static void lay(const uint8_t *p, size_t n, unsigned *taken)
{
    for (const uint8_t *end = p + n; p < end;) {
        entry e;
        memcpy(&e, p, sizeof e);
        p += sizeof e;
        if (e.flags == WINDOW_BYTES) {
            int m = e.offset == bases[2] ? 2 : e.offset == bases[1];
            unsigned to = e.offset + e.len - 1, reach = 0;
            for (int k = 0; k < 3; k++) {
                if (taken[k] > reach)
                    reach = taken[k];
                if (k >= m)
                    copy_window(p, e.offset, reach > bases[k] ? reach : bases[k],
                                to < bases[k + 1] ? to : bases[k + 1]);
            }
            if (to > taken[m])
                taken[m] = to;
        }
        p += e.len;
    }
}

// ---- The worker side ----

static unsigned long flushed;

static int counting_sink(const uint8_t *bytes, unsigned long len)
{
    flushed += len;
    return flush(bytes, len);
}

static int own_input()
{
    // Zeroed: not every memory checker knows that fstat fills them.
    struct stat a = {}, b = {};
    if (fstat(G.in_fd, &a) != 0)
        return -1;
    char path[40];
    snprintf(path, sizeof path, "/proc/self/fd/%d", G.in_fd);
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        fd = open(G.archive_path, O_RDONLY);
    if (fd < 0 || fstat(fd, &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino)
        return -1;
    dup2(fd, G.in_fd);
    close(fd);
    return 0;
}

// A run travels as its first sequence and count, with the descriptors of
// its new files.
union fd_control {
    cmsghdr align;
    char buf[CMSG_SPACE(RUN_MAX * sizeof(int))];
};

static void place_input(int64_t pos, int64_t csize)
{
    G.in_block_offset = -1;
    if (seek_archive(pos) != STATUS_OK)
        G.in_ptr = G.in_buf;
    G.csize_left = csize;
    G.leftover_count = 0;
}

// Takes the member of slot j as the current one.
static void take_member(shared_slot *j)
{
    strcpy(G.filename, j->name);
    G.cur_member = &j->info;
    G.cur_local = j->local;
    G.extra_field = j->extra_len ? j->extra : nullptr;
    G.disk_full = DISK_OK;
    place_input(j->pos, j->csize);
}

static void run_worker(int sock)
{
    bytes record = {};
    record_to = &record;
    for (;;) {
        uint32_t run[2];
        fd_control control;
        iovec iov = {run, sizeof run};
        msghdr m = {};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control.buf;
        m.msg_controllen = sizeof control.buf;
        if (recvmsg(sock, &m, MSG_CMSG_CLOEXEC) != sizeof run || run[1] > RUN_MAX)
            return;
        cmsghdr *c = CMSG_FIRSTHDR(&m);
        int *fds = c ? (int *)CMSG_DATA(c) : nullptr;
        int fd_count = c ? (int)((c->cmsg_len - CMSG_LEN(0)) / sizeof(int)) : 0;
        int used = 0;
        for (uint32_t i = 0; i < run[1]; i++) {
            shared_slot *j = &area[(run[0] + i) % ring_size];
            take_member(j);
            j->clean = 0;
            if (j->has_fd && used == fd_count)
                continue;
            G.new_out_fd = j->has_fd ? fds[used++] : -1;
            record.n = 0;
            flushed = 0;
            parallel_unsure = 0;
            j->status = extract_one_member();
            if (G.new_out_fd >= 0)
                close(G.new_out_fd);
            G.new_out_fd = -1;
            note_scratch(0, flushed < WSIZE ? (unsigned)flushed : (unsigned)WSIZE);
            close_record(&record, G.window);
            j->clean =
                !G.disk_full && !parallel_unsure && !inflate_reached_back && record.n <= RECORD_MAX;
            if (j->clean && record.n)
                memcpy(j->record, record.p, record.n);
            j->record_len = (uint32_t)record.n;
        }
        // Anything written to descriptors 1 and 2 (perror): the run's
        // members go again, in order.
        if (lseek(1, 0, SEEK_END) > 0) {
            for (uint32_t i = 0; i < run[1]; i++)
                area[(run[0] + i) % ring_size].clean = 0;
            ftruncate(1, 0);
            lseek(1, 0, SEEK_SET);
        }
        if (send(sock, run, sizeof run, MSG_NOSIGNAL) != sizeof run)
            return;
    }
}

static void worker_main(int sock)
{
    in_worker = 1;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGBUS, SIG_DFL);
    signal(SIGSEGV, SIG_DFL);
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    int null_fd = open("/dev/null", O_RDONLY);
    int out = memfd_create("karvex-out", 0);
    if (own_input() == 0 && null_fd >= 0 && out >= 0) {
        dup2(null_fd, 0);
        dup2(out, 1);
        dup2(out, 2);
        G.msg_fn = record_msg;
        G.sink_fn = counting_sink;
        scratch_note = note_scratch;
        run_worker(sock);
    }
    _exit(0);
}

// ---- The driver side ----

// A directory made for the member to be handed out next, or for one in
// order after the last handed out.
static void note_dir(const char *path)
{
    put_entry(&made_dirs, tail, 0, path, (uint32_t)strlen(path));
}

// While members are out, the driver's messages wait behind them and are
// formatted away from the window.
static void hold(int on)
{
    holding = on;
    G.msg_fn = on ? record_msg : DvlMessagePrnt;
    msg_scratch = on ? held_scratch : G.window;
    scratch_note = on ? note_scratch : nullptr;
    mkdir_note = on ? note_dir : nullptr;
}

// What a member run here again may change of the driver's place.
struct context {
    char filename[FILNAMSIZ];
    local_entry local;
    member_info *member;
    uint8_t *extra;
    int64_t pos, csize;
    struct stat st;
    int new_out_fd, out_dirfd;
};

static context rerun_saved;
static int rerunning;

static void restore()
{
    context *c = &rerun_saved;
    strcpy(G.filename, c->filename);
    G.cur_local = c->local;
    G.cur_member = c->member;
    G.extra_field = c->extra;
    place_input(c->pos, c->csize);
    G.stat_buf = c->st;
    G.new_out_fd = c->new_out_fd;
    G.out_dirfd = c->out_dirfd;
    rerunning = 0;
}

static void stop_after(unsigned last, int status);

// The window as one process would have it now, newest records first, each
// giving only what the newer ones left.
static void bring_window()
{
    unsigned taken[3] = {bases[0], bases[1], bases[2]};
    for (unsigned i = head; i-- != layers_from && taken[0] < WSIZE;) {
        lay(ring[i % ring_size].after.p, ring[i % ring_size].after.n, taken);
        if (area[i % ring_size].clean)
            lay(area[i % ring_size].record, area[i % ring_size].record_len, taken);
    }
    layers_from = head;
}

// Runs a member that its worker did not finish cleanly, here and now, at
// its turn, exactly as one process would.
static int run_here(slot *s, shared_slot *j)
{
    context *c = &rerun_saved;
    strcpy(c->filename, G.filename);
    c->local = G.cur_local;
    c->member = G.cur_member;
    c->extra = G.extra_field;
    c->pos = G.in_block_offset + (G.in_ptr - G.in_buf);
    c->csize = G.csize_left;
    c->st = G.stat_buf;
    c->new_out_fd = G.new_out_fd;
    c->out_dirfd = G.out_dirfd;
    rerunning = 1;

    // The file the decision made stays, emptied: one process writes it once.
    G.new_out_fd = s->fd;
    s->fd = -1;
    if (G.new_out_fd >= 0) {
        ftruncate(G.new_out_fd, 0);
        lseek(G.new_out_fd, 0, SEEK_SET);
    }
    int was_holding = holding;
    hold(0);
    take_member(j);
    int r = extract_one_member();
    int stop = G.disk_full == DISK_FULL_STOP;
    restore();
    if (stop) {
        int early = s->status_before > shown_max ? s->status_before : shown_max;
        stop_after(head, r > early ? r : early);
    }
    hold(was_holding);
    return r;
}

static void release_slot(slot *s)
{
    if (s->fd >= 0)
        close(s->fd);
    s->fd = -1;
    s->state = PENDING;
}

// Shows the members at the head that have completed.
static void advance()
{
    while (head != tail && ring[head % ring_size].state == DONE) {
        slot *s = &ring[head % ring_size];
        shared_slot *j = &area[head % ring_size];
        showing = 1;
        int r;
        if (j->clean) {
            show(j->record, j->record_len);
            r = j->status;
        } else {
            bring_window();
            r = run_here(s, j);
        }
        if (r > shown_max)
            shown_max = r;
        if (r > *driver_status)
            *driver_status = r;
        if (head + 1 == tail)
            close_record(&s->after, held_scratch);
        show(s->after.p, s->after.n);
        release_slot(s);
        head++;
        showing = 0;
        if (head == tail) {
            bring_window();
            hold(0);
        }
        // Directories made for members that have been shown stay in any case.
        size_t n = 0;
        while (n < made_dirs.n) {
            entry e;
            memcpy(&e, made_dirs.p + n, sizeof e);
            if ((int)(e.flags - head) >= 0)
                break;
            n += sizeof e + e.len;
        }
        if (n) {
            memmove(made_dirs.p, made_dirs.p + n, made_dirs.n - n);
            made_dirs.n -= n;
        }
    }
}

// The members a lost worker had, and with the last worker every member
// not yet done, are run here in turn.
static void worker_lost(int w)
{
    close(workers[w].fd);
    workers[w].fd = -1;
    workers[w].load = 0;
    int all = --alive_count == 0;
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

// Takes in the runs that are done; with wait, at least one.
static void collect(int wait)
{
    pollfd fds[WORKERS_LIMIT];
    int idx[WORKERS_LIMIT];
    int n = 0;
    for (int w = 0; w < worker_count; w++) {
        if (workers[w].fd < 0 || workers[w].load == 0)
            continue;
        fds[n].fd = workers[w].fd;
        fds[n].events = POLLIN;
        idx[n++] = w;
    }
    if (n == 0 || poll(fds, (nfds_t)n, wait ? -1 : 0) <= 0)
        return;
    for (int i = 0; i < n; i++) {
        if (!fds[i].revents)
            continue;
        int w = idx[i];
        uint32_t run[2];
        if (recv(workers[w].fd, run, sizeof run, 0) != sizeof run || run[1] > RUN_MAX) {
            worker_lost(w);
            continue;
        }
        for (uint32_t k = 0; k < run[1]; k++)
            ring[(run[0] + k) % ring_size].state = DONE;
        workers[w].load--;
    }
}

static int pick_worker()
{
    int best = -1;
    for (int w = 0; w < worker_count; w++)
        if (workers[w].fd >= 0 && workers[w].load < DEPTH &&
            (best < 0 || workers[w].load < workers[best].load))
            best = w;
    return best;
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
    uint32_t run[2] = {sent, tail - sent};
    fd_control control;
    iovec iov = {run, sizeof run};
    msghdr m = {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    int fd_count = 0;
    int *fds = (int *)CMSG_DATA((cmsghdr *)control.buf);
    for (unsigned i = sent; i != tail; i++) {
        slot *s = &ring[i % ring_size];
        s->state = OUT;
        s->worker = w;
        if (s->fd >= 0)
            fds[fd_count++] = s->fd;
    }
    if (fd_count) {
        m.msg_control = control.buf;
        m.msg_controllen = CMSG_SPACE(fd_count * sizeof(int));
        cmsghdr *c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(fd_count * sizeof(int));
    }
    sent = tail;
    gathered_bytes = 0;
    workers[w].load++;
    if (sendmsg(workers[w].fd, &m, MSG_NOSIGNAL) != sizeof run)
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
    parallel_abandon();
}

void parallel_begin(int *status)
{
    driver_status = status;
    cpu_set_t set;
    int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    if (n > 1 && KARVEX_FORCE_WORKERS)
        n = KARVEX_FORCE_WORKERS;
    if (n > KARVEX_MAX_WORKERS)
        n = KARVEX_MAX_WORKERS;
    if (n > WORKERS_LIMIT)
        n = WORKERS_LIMIT;
    if (n < 2 || G.archive_size < KARVEX_PARALLEL_MIN_BYTES || G.opt_to_stdout)
        return;
    ring_size = (unsigned)n * SLOTS_PER_WORKER;
    ring = (slot *)calloc(ring_size, sizeof(slot));
    void *shared = mmap(nullptr, ring_size * sizeof(shared_slot), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (!ring || shared == MAP_FAILED) {
        free(ring);
        ring = nullptr;
        return;
    }
    area = (shared_slot *)shared;
    for (unsigned i = 0; i < ring_size; i++)
        ring[i].fd = -1;
    fflush(stdout);
    fflush(stderr);
    for (int w = 0; w < n; w++) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
            break;
        pid_t pid = fork();
        if (pid == 0) {
            close(sv[0]);
            for (int i = 0; i < worker_count; i++)
                close(workers[i].fd);
            worker_main(sv[1]);
        }
        close(sv[1]);
        if (pid < 0) {
            close(sv[0]);
            break;
        }
        workers[worker_count++] = {sv[0], pid, 0};
    }
    alive_count = worker_count;
    static int exit_noted;
    if (worker_count > 0 && !exit_noted++)
        atexit(at_exit);
}

// Ordered work stays here: a path that existed, a link, an unknown method.
static int may_run_ahead()
{
    if (G.opt_test)
        return 1;
    return G.new_out_fd >= 0 && !becomes_link() &&
           (G.cur_local.method == 0 || G.cur_local.method == 8);
}

int parallel_dispatch()
{
    if (alive_count == 0 || !may_run_ahead())
        return 0;
    while (tail - head == ring_size) {
        send_run(1);
        collect(1);
        advance();
    }
    if (alive_count == 0)
        return 0;
    // The slot's last record goes into the window before it is reused.
    if ((int)(tail - ring_size - layers_from) >= 0)
        bring_window();
    unsigned index = tail % ring_size;
    slot *s = &ring[index];
    shared_slot *j = &area[index];
    s->after.n = 0;
    unsigned extra_len = G.extra_field ? G.cur_local.extra_length : 0;
    j->extra_len = extra_len;
    if (extra_len)
        memcpy(j->extra, G.extra_field, extra_len);
    strcpy(j->name, G.filename);
    j->info = *G.cur_member;
    j->local = G.cur_local;
    j->pos = G.in_block_offset + (G.in_ptr - G.in_buf);
    j->csize = G.csize_left;
    // The worker writes and finishes the file; it stays open here should
    // the member run again.
    s->fd = take_new_outfile();
    j->has_fd = s->fd >= 0;
    s->status_before = *driver_status;
    s->state = PENDING;
    if (holding)
        close_record(&ring[(tail - 1) % ring_size].after, held_scratch);
    tail++;
    record_to = &s->after;
    hold(1);
    gathered_bytes += j->csize;
    send_run(0);
    return 1;
}

static void release_ring()
{
    for (unsigned i = 0; ring && i < ring_size; i++) {
        release_slot(&ring[i]);
        free(ring[i].after.p);
    }
    free(ring);
    ring = nullptr;
    if (area)
        munmap(area, ring_size * sizeof(shared_slot));
    area = nullptr;
    head = sent = tail = layers_from = 0;
    free(made_dirs.p);
    made_dirs = bytes{};
}

void parallel_end()
{
    parallel_drain();
    for (int w = 0; w < worker_count; w++) {
        if (workers[w].fd >= 0)
            close(workers[w].fd);
        workers[w].fd = -1;
        waitpid(workers[w].pid, nullptr, 0);
    }
    worker_count = alive_count = 0;
    release_ring();
}

// Directories made for members after last, newest first, so that each is
// empty when its turn comes.
static void remove_dirs(const uint8_t *p, const uint8_t *end, unsigned last)
{
    if (p >= end)
        return;
    entry e;
    memcpy(&e, p, sizeof e);
    remove_dirs(p + sizeof e + e.len, end, last);
    if ((int)(e.flags - last) > 0)
        walk_remove((const char *)p + sizeof e, AT_REMOVEDIR);
}

// Takes back what the members after the one at sequence last left: their
// files (all new) and the directories made for them.
static void remove_after(unsigned last)
{
    // The member the driver is at: its file, when the decision made one,
    // goes first, while its directory is still open.
    if (rerunning)
        restore();
    discard_new_outfile();
    for (unsigned i = last + 1; i != tail; i++) {
        slot *s = &ring[i % ring_size];
        if (s->fd >= 0)
            walk_remove(area[i % ring_size].name, 0);
        release_slot(s);
    }
    remove_dirs(made_dirs.p, made_dirs.p + made_dirs.n, last);
    made_dirs.n = 0;
}

static void end_workers()
{
    for (int w = 0; w < worker_count; w++) {
        kill(workers[w].pid, SIGKILL);
        waitpid(workers[w].pid, nullptr, 0);
    }
    worker_count = alive_count = 0;
}

// The run stops at the member being shown, as one process would: what the
// members after it made goes, and the run ends with its status.
static void stop_after(unsigned last, int status)
{
    end_workers();
    remove_after(last);
    head = sent = tail = 0;
    exit(status);
}

void parallel_abandon()
{
    if (in_worker || worker_count == 0)
        return;
    hold(0);
    end_workers();
    // Exits while a member is shown (a read error, the key q at a pause)
    // stop the run there; members still out otherwise count as in flight.
    if (showing)
        remove_after(head);
    // The process ends now, perhaps from a signal handler: nothing is freed.
}
