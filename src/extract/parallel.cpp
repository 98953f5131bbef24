// Parallel members. Worker processes, forked once the archive is open, each
// with its own copy of G and its own input position, decode members that
// can run ahead (tested ones, and ones whose file is new, which the driver
// creates exclusively and hands over) while the driver prepares the next. A
// worker records every message instead of printing it and sends the record
// back; the driver holds its own messages behind the members still out, and
// shows everything in member order through the one printer. The window is
// kept as one process would leave it, because a damaged member may read
// what the window held before it: the driver formats held messages
// elsewhere, and takes each member's last window from its worker. A member
// whose worker could not finish it cleanly is run again here, at its turn.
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
#include <sys/uio.h>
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
#define KARVEX_MAX_WORKERS 8
#endif
#ifndef KARVEX_FORCE_WORKERS
#define KARVEX_FORCE_WORKERS 0
#endif

enum { WORKERS_LIMIT = 64, DEPTH = 2, AHEAD = 16 };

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

// Message record entries: a text to print, a text formatted in the scratch
// area (which the window then holds, with the byte behind it), and a write
// of the scratch area's fnfilter half.
enum { E_TEXT = 1, E_SCRATCH = 2, E_WIN = 3 };
struct entry {
    uint32_t type, flags, offset, len;
};

static void put_entry(bytes *b, uint32_t type, uint32_t flags, uint32_t offset, const void *p,
                      uint32_t len)
{
    entry e = {type, flags, offset, len};
    put(b, &e, sizeof e);
    put(b, p, len);
}

struct job_head {
    uint32_t slot;
    uint32_t name_len;
    uint32_t extra_len;
    int64_t pos;
    int64_t csize;
    member_info info;
    local_entry local;
};

struct result_head {
    uint32_t slot;
    int32_t status;
    int32_t clean;
    uint32_t log_len;
    uint32_t lo_len;  // window bytes from 0
    uint32_t hi_len;  // window bytes from MSG_SCRATCH
};

enum { FREE = 0, OUT = 1, DONE = 2 };

struct slot {
    int state;
    int worker;
    member_info info;
    local_entry local;
    char name[FILNAMSIZ];
    uint8_t *extra;
    unsigned extra_len;
    int64_t pos, csize;
    int status_before;
    result_head res;
    uint8_t *payload;
    bytes after;  // the driver's messages behind this member
    int fd;       // the file the run created at name for it, or -1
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
static slot *ring;
static unsigned ring_size, head, tail;
static int *driver_status;
static int shown_max;
static int holding;
static uint8_t held_scratch[WSIZE + WINDOW_SLACK];
static bytes made_dirs;   // (member sequence, path) of directories made ahead
static int showing = -1;  // ring index of the member being shown

// ---- The worker side ----

static bytes wlog;
static unsigned lo_end, hi_end;
static unsigned long flushed;

static int record_msg(run_state *, uint8_t *text, int len, unsigned flags)
{
    if (text == G.window) {
        put_entry(&wlog, E_SCRATCH, flags, 0, text, (uint32_t)len + 1);
        if ((unsigned)len + 1 > lo_end)
            lo_end = (unsigned)len + 1;
    } else {
        put_entry(&wlog, E_TEXT, flags, 0, text, (uint32_t)len);
    }
    return 0;
}

static void note_scratch(unsigned offset, unsigned len)
{
    if (offset >= MSG_SCRATCH) {
        if (offset + len > hi_end)
            hi_end = offset + len;
    } else if (offset + len > lo_end) {
        lo_end = offset + len;
    }
}

static int counting_sink(const uint8_t *bytes, unsigned long len)
{
    flushed += len;
    return flush(bytes, len);
}

// Anything written to descriptors 1 and 2 (perror) lands here: such a
// member is run again in order.
static int stray_output()
{
    off_t n = lseek(2, 0, SEEK_END) + lseek(1, 0, SEEK_END);
    ftruncate(1, 0);
    ftruncate(2, 0);
    lseek(1, 0, SEEK_SET);
    lseek(2, 0, SEEK_SET);
    return n != 0;
}

static int own_input()
{
    struct stat a, b;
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

enum { JOB_MAX = sizeof(job_head) + FILNAMSIZ + 65536, RESULT_MAX = 160 * 1024 };

// One job is one packet: header, name, extra field, and the descriptor of
// its output file when one came. -1 when the driver has gone.
static int read_job(int sock, uint8_t *buf, int *fd)
{
    union {
        cmsghdr align;
        char buf[CMSG_SPACE(sizeof(int))];
    } control;
    iovec iov = {buf, JOB_MAX};
    msghdr m = {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control.buf;
    m.msg_controllen = sizeof control.buf;
    ssize_t r = recvmsg(sock, &m, MSG_CMSG_CLOEXEC);
    *fd = -1;
    cmsghdr *c = CMSG_FIRSTHDR(&m);
    if (r > 0 && c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
        memcpy(fd, CMSG_DATA(c), sizeof(int));
    const job_head *h = (const job_head *)buf;
    if (r < (ssize_t)sizeof *h || h->name_len >= FILNAMSIZ ||
        (size_t)r != sizeof *h + h->name_len + h->extra_len)
        return -1;
    return 0;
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
    if (own_input() != 0 || null_fd < 0 || out < 0)
        _exit(1);
    dup2(null_fd, 0);
    dup2(out, 1);
    dup2(out, 2);
    close(out);
    close(null_fd);
    G.msg_fn = record_msg;
    G.sink_fn = counting_sink;
    scratch_note = note_scratch;

    uint8_t *job = (uint8_t *)malloc(JOB_MAX);
    if (!job)
        _exit(1);
    for (;;) {
        int out_fd;
        if (read_job(sock, job, &out_fd) != 0)
            _exit(0);
        job_head h;
        memcpy(&h, job, sizeof h);
        G.new_out_fd = out_fd;
        memcpy(G.filename, job + sizeof h, h.name_len);
        G.filename[h.name_len] = 0;
        G.extra_field = h.extra_len ? job + sizeof h + h.name_len : nullptr;
        G.member_batch[0] = h.info;
        G.cur_member = &G.member_batch[0];
        G.cur_local = h.local;
        G.in_block_offset = -1;
        G.in_count = 0;
        G.in_ptr = G.in_buf;
        seek_archive(h.pos);
        G.csize_left = h.csize;
        G.leftover_count = 0;
        G.disk_full = 0;
        wlog.n = 0;
        lo_end = 0;
        hi_end = MSG_SCRATCH;
        flushed = 0;
        parallel_unsure = 0;
        inflate_reached_back = 0;

        result_head r = {};
        r.slot = h.slot;
        r.status = extract_one_member();
        if (G.new_out_fd >= 0)
            close(G.new_out_fd);
        G.new_out_fd = -1;
        r.clean = !G.disk_full && !parallel_unsure && !inflate_reached_back && !stray_output();
        unsigned out_end = flushed < WSIZE ? (unsigned)flushed : (unsigned)WSIZE;
        if (out_end > lo_end)
            lo_end = out_end;
        r.log_len = (uint32_t)wlog.n;
        r.lo_len = lo_end;
        r.hi_len = hi_end - MSG_SCRATCH;
        if (sizeof r + r.log_len + r.lo_len + r.hi_len > RESULT_MAX) {
            // Too much to send in one packet: the driver runs it again.
            r.clean = 0;
            r.log_len = r.lo_len = r.hi_len = 0;
        }
        iovec iov[4] = {{&r, sizeof r},
                        {wlog.p, wlog.n},
                        {G.window, lo_end},
                        {G.window + MSG_SCRATCH, r.hi_len}};
        msghdr m = {};
        m.msg_iov = iov;
        m.msg_iovlen = 4;
        if (sendmsg(sock, &m, MSG_NOSIGNAL) < 0)
            _exit(0);
    }
}

// ---- The driver side ----

static void held_msg_note(unsigned offset, unsigned len);

static int hold_msg(run_state *, uint8_t *text, int len, unsigned flags)
{
    bytes *b = &ring[(tail - 1) % ring_size].after;
    if (text == msg_scratch)
        put_entry(b, E_SCRATCH, flags, 0, text, (uint32_t)len + 1);
    else
        put_entry(b, E_TEXT, flags, 0, text, (uint32_t)len);
    return 0;
}

static void held_msg_note(unsigned offset, unsigned len)
{
    put_entry(&ring[(tail - 1) % ring_size].after, E_WIN, 0, offset, msg_scratch + offset, len);
}

// Directories made for members that have been shown stay in any case.
static void forget_dirs_upto(unsigned seq)
{
    size_t n = 0;
    while (n < made_dirs.n) {
        entry e;
        memcpy(&e, made_dirs.p + n, sizeof e);
        if ((int)(e.flags - seq) > 0)
            break;
        n += sizeof e + e.len;
    }
    if (n == 0)
        return;
    memmove(made_dirs.p, made_dirs.p + n, made_dirs.n - n);
    made_dirs.n -= n;
}

// A directory made for a member not yet dispatched (the next sequence).
static void note_dir(const char *path)
{
    uint32_t seq = tail;
    put_entry(&made_dirs, 0, seq, 0, path, (uint32_t)strlen(path) + 1);
}

// While members are out, the driver's messages wait behind them and are
// formatted away from the window.
static void hold(int on)
{
    holding = on;
    G.msg_fn = on ? hold_msg : DvlMessagePrnt;
    msg_scratch = on ? held_scratch : G.window;
    scratch_note = on ? held_msg_note : nullptr;
    mkdir_note = on ? note_dir : nullptr;
    if (!on)
        made_dirs.n = 0;
}

static void show(const uint8_t *p, size_t n)
{
    uint8_t small[2 * FILNAMSIZ + 256];
    while (n >= sizeof(entry)) {
        entry e;
        memcpy(&e, p, sizeof e);
        const uint8_t *body = p + sizeof e;
        p += sizeof e + e.len;
        n -= sizeof e + e.len;
        if (e.type == E_WIN) {
            memcpy(G.window + e.offset, body, e.len);
        } else if (e.type == E_SCRATCH) {
            memcpy(G.window, body, e.len);
            DvlMessagePrnt(&G, G.window, (int)e.len - 1, e.flags);
        } else {
            uint8_t *t = e.len < sizeof small ? small : (uint8_t *)malloc((size_t)e.len + 1);
            if (!t)
                continue;
            memcpy(t, body, e.len);
            DvlMessagePrnt(&G, t, (int)e.len, e.flags);
            if (t != small)
                free(t);
        }
    }
}

// What a member run here again may change of the driver's place.
struct context {
    char filename[FILNAMSIZ];
    local_entry local;
    member_info *member;
    uint8_t *extra;
    uint8_t buf[INBUFSIZ + 4];
    long ptr, leftover_ptr;
    int count, leftover_count;
    int64_t block, csize;
    off_t file_pos;
    struct stat st;
    int new_out_fd, out_dirfd;
};

static void save(context *c)
{
    memcpy(c->filename, G.filename, FILNAMSIZ);
    c->local = G.cur_local;
    c->member = G.cur_member;
    c->extra = G.extra_field;
    memcpy(c->buf, G.in_buf, sizeof c->buf);
    c->ptr = G.in_ptr - G.in_buf;
    c->leftover_ptr = G.leftover_ptr ? G.leftover_ptr - G.in_buf : -1;
    c->count = G.in_count;
    c->leftover_count = G.leftover_count;
    c->block = G.in_block_offset;
    c->csize = G.csize_left;
    c->file_pos = lseek(G.in_fd, 0, SEEK_CUR);
    c->st = G.stat_buf;
    c->new_out_fd = G.new_out_fd;
    c->out_dirfd = G.out_dirfd;
}

static void restore(const context *c)
{
    memcpy(G.filename, c->filename, FILNAMSIZ);
    G.cur_local = c->local;
    G.cur_member = c->member;
    G.extra_field = c->extra;
    memcpy(G.in_buf, c->buf, sizeof c->buf);
    G.in_ptr = G.in_buf + c->ptr;
    G.leftover_ptr = c->leftover_ptr >= 0 ? G.in_buf + c->leftover_ptr : nullptr;
    G.in_count = c->count;
    G.leftover_count = c->leftover_count;
    G.in_block_offset = c->block;
    G.csize_left = c->csize;
    lseek(G.in_fd, c->file_pos, SEEK_SET);
    G.stat_buf = c->st;
    G.new_out_fd = c->new_out_fd;
    G.out_dirfd = c->out_dirfd;
}

// Runs a member that its worker did not finish cleanly, here and now, at
// its turn, exactly as one process would.
static void stop_after(unsigned index, int status);

static context rerun_saved;
static int rerunning;

static int run_here(slot *s)
{
    context *c = &rerun_saved;
    save(c);
    rerunning = 1;
    // The file the run made stays, emptied: the one process wrote it once.
    G.new_out_fd = s->fd;
    s->fd = -1;
    if (G.new_out_fd >= 0) {
        ftruncate(G.new_out_fd, 0);
        lseek(G.new_out_fd, 0, SEEK_SET);
    }
    int was_holding = holding;
    hold(0);
    memcpy(G.filename, s->name, FILNAMSIZ);
    G.cur_local = s->local;
    G.cur_member = &s->info;
    G.extra_field = s->extra;
    seek_archive(s->pos);
    G.csize_left = s->csize;
    G.leftover_count = 0;
    G.disk_full = 0;
    int r = extract_one_member();
    if (G.disk_full == DISK_FULL_STOP) {
        int early = s->status_before > shown_max ? s->status_before : shown_max;
        stop_after(head, r > early ? r : early);
    }
    restore(c);
    rerunning = 0;
    hold(was_holding);
    return r;
}

static void release_slot(slot *s)
{
    if (s->fd >= 0)
        close(s->fd);
    s->fd = -1;
    free(s->extra);
    free(s->payload);
    s->extra = nullptr;
    s->payload = nullptr;
    s->after.n = 0;
    s->state = FREE;
}

// Shows the members at the head that have completed.
static void advance()
{
    while (head != tail && ring[head % ring_size].state == DONE) {
        slot *s = &ring[head % ring_size];
        showing = (int)(head % ring_size);
        int r;
        if (s->res.clean) {
            show(s->payload, s->res.log_len);
            memcpy(G.window, s->payload + s->res.log_len, s->res.lo_len);
            memcpy(G.window + MSG_SCRATCH, s->payload + s->res.log_len + s->res.lo_len,
                   s->res.hi_len);
            r = s->res.status;
        } else {
            r = run_here(s);
        }
        if (r > shown_max)
            shown_max = r;
        if (r > *driver_status)
            *driver_status = r;
        head++;
        if (head == tail)
            hold(0);
        show(s->after.p, s->after.n);
        release_slot(s);
        showing = -1;
        forget_dirs_upto(head - 1);
    }
}

static void worker_lost(int w)
{
    close(workers[w].fd);
    workers[w].fd = -1;
    alive_count--;
    for (unsigned i = head; i != tail; i++) {
        slot *s = &ring[i % ring_size];
        if (s->state == OUT && s->worker == w) {
            s->state = DONE;
            s->res.clean = 0;
        }
    }
}

static void take_result(int w)
{
    static uint8_t packet[RESULT_MAX];
    ssize_t got = recv(workers[w].fd, packet, sizeof packet, 0);
    result_head r;
    if (got < (ssize_t)sizeof r) {
        worker_lost(w);
        return;
    }
    memcpy(&r, packet, sizeof r);
    size_t n = (size_t)r.log_len + r.lo_len + r.hi_len;
    uint8_t *p = (uint8_t *)malloc(n ? n : 1);
    if (r.slot >= ring_size || (size_t)got != sizeof r + n || !p) {
        free(p);
        worker_lost(w);
        return;
    }
    memcpy(p, packet + sizeof r, n);
    slot *s = &ring[r.slot];
    s->res = r;
    s->payload = p;
    s->state = DONE;
    workers[w].load--;
}

// Takes in the results that are there; with wait, at least one.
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
    if (n == 0)
        return;
    if (poll(fds, (nfds_t)n, wait ? -1 : 0) <= 0)
        return;
    for (int i = 0; i < n; i++)
        if (fds[i].revents)
            take_result(idx[i]);
}

void parallel_drain()
{
    while (head != tail) {
        if (ring[head % ring_size].state != DONE)
            collect(1);
        advance();
    }
}

int parallel_active()
{
    return head != tail;
}

static int cpus()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return CPU_COUNT(&set);
}

static void at_exit()
{
    parallel_abandon();
}

void parallel_begin(int *status)
{
    driver_status = status;
    int n = cpus();
    if (n > 1 && KARVEX_FORCE_WORKERS)
        n = KARVEX_FORCE_WORKERS;
    if (n > KARVEX_MAX_WORKERS)
        n = KARVEX_MAX_WORKERS;
    if (n > WORKERS_LIMIT)
        n = WORKERS_LIMIT;
    if (n < 2 || G.archive_size < KARVEX_PARALLEL_MIN_BYTES || G.opt_to_stdout)
        return;
    ring_size = (unsigned)n * AHEAD;
    ring = (slot *)calloc(ring_size, sizeof(slot));
    if (!ring)
        return;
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
    if (worker_count > 0)
        atexit(at_exit);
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

// Ordered work stays here: a path that existed, a link, an unknown method.
static int may_run_ahead()
{
    if (G.opt_test)
        return 1;
    return G.new_out_fd >= 0 && !becomes_link() &&
           (G.cur_local.method == 0 || G.cur_local.method == 8);
}

// Sends the job in one packet, with the output descriptor.
static int send_job(int sock, iovec *iov, int fd)
{
    union {
        cmsghdr align;
        char buf[CMSG_SPACE(sizeof(int))];
    } control;
    msghdr m = {};
    m.msg_iov = iov;
    if (fd >= 0) {
        m.msg_control = control.buf;
        m.msg_controllen = sizeof control.buf;
        cmsghdr *c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    m.msg_iovlen = 3;
    return sendmsg(sock, &m, MSG_NOSIGNAL) < 0 ? -1 : 0;
}

int parallel_dispatch()
{
    if (alive_count == 0 || !may_run_ahead())
        return 0;
    int w;
    while (tail - head == ring_size || (w = pick_worker()) < 0) {
        collect(1);
        advance();
        if (alive_count == 0)
            return 0;
    }
    unsigned index = tail % ring_size;
    slot *s = &ring[index];
    s->worker = w;
    s->info = *G.cur_member;
    s->local = G.cur_local;
    memcpy(s->name, G.filename, FILNAMSIZ);
    s->extra_len = G.extra_field ? G.cur_local.extra_length : 0;
    s->extra = s->extra_len ? (uint8_t *)malloc(s->extra_len) : nullptr;
    if (s->extra_len && !s->extra)
        return 0;
    if (s->extra)
        memcpy(s->extra, G.extra_field, s->extra_len);
    s->pos = G.in_block_offset + (G.in_ptr - G.in_buf);
    s->csize = G.csize_left;
    s->status_before = *driver_status;
    // The overwrite decision made the file; the worker writes and
    // finishes it, and it stays open here should the member run again.
    int fd = G.new_out_fd;
    G.new_out_fd = -1;
    s->fd = fd;

    job_head h = {};
    h.slot = index;
    h.name_len = (uint32_t)strlen(s->name);
    h.extra_len = s->extra_len;
    h.pos = s->pos;
    h.csize = s->csize;
    h.info = s->info;
    h.local = s->local;
    iovec iov[3] = {{&h, sizeof h}, {s->name, h.name_len}, {s->extra, s->extra_len}};
    if (send_job(workers[w].fd, iov, fd) != 0) {
        // Handed to nobody: the member is marked lost and run here in turn.
        worker_lost(w);
        s->state = DONE;
        s->res.clean = 0;
        tail++;
        hold(1);
        return 1;
    }
    s->state = OUT;
    workers[w].load++;
    tail++;
    hold(1);
    collect(0);
    advance();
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
    head = tail = 0;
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

// Takes back what the members after the one at sequence last left: their
// files (all new) and the directories made for them, newest first.
static void remove_after(unsigned last)
{
    // The member the driver is at: its file, when the decision made one,
    // goes first, while its directory is still open.
    if (rerunning)
        restore(&rerun_saved);
    discard_new_outfile();
    for (unsigned i = last + 1; i != tail; i++) {
        slot *s = &ring[i % ring_size];
        if (s->fd >= 0)
            walk_remove(s->name, 0);
        release_slot(s);
    }
    // Newest first, so that a directory is empty when its turn comes.
    size_t from = 0;
    while (from < made_dirs.n) {
        entry e;
        memcpy(&e, made_dirs.p + from, sizeof e);
        if ((int)(e.flags - last) > 0)
            break;
        from += sizeof e + e.len;
    }
    while (made_dirs.n > from) {
        size_t at = from, next = from;
        while (next < made_dirs.n) {
            entry e;
            memcpy(&e, made_dirs.p + next, sizeof e);
            at = next;
            next += sizeof e + e.len;
        }
        walk_remove((const char *)made_dirs.p + at + sizeof(entry), AT_REMOVEDIR);
        made_dirs.n = at;
    }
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
    head = tail = 0;
    made_dirs.n = 0;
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
    if (showing >= 0)
        remove_after(head);
    release_ring();
}
