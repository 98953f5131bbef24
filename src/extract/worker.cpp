// The worker processes: forked once the archive is open, each with its own
// copy of G, a worker takes runs of slots, extracts each member from its
// job and records its messages instead of printing them. Members are read
// with pread, so the archive's descriptor and its offset stay the
// driver's. Processes rather than threads: a worker's G, printer and
// output sink are its own without a lock or a change to the code that
// runs one member, and a worker that dies takes nothing of the driver with
// it. The driver's side is below: start, send, collect, reap.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "extract/ring.h"
#include "unix/unix.h"

static void run_worker(int sock, shared_slot *area, unsigned ring_size)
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
            j->clean = 0;
            if (j->has_fd && used == fd_count)
                continue;
            j->job.out_fd = j->has_fd ? fds[used++] : -1;
            record.n = 0;
            j->status = extract_one_member(&j->job);
            if (G.new_out_fd >= 0)
                close(G.new_out_fd);
            G.new_out_fd = -1;
            // A member's output depends on its own bytes alone; only what
            // asked a question or met a write error goes again in order.
            uint8_t *at = place_record(j, record.n);
            int clean = !G.disk_full && at;
            if (clean && record.n)
                memcpy(at, record.p, record.n);
            j->record_len = (uint32_t)record.n;
            // Last, after the record: a driver that kills the worker on a
            // signal takes a clean member as finished, lines and all.
            __atomic_store_n(&j->clean, clean, __ATOMIC_RELEASE);
        }
        // Anything written to descriptors 1 and 2 (perror): the run's
        // members go again, in order. Output that cannot be emptied would
        // count against the next run: the worker leaves, its runs go again.
        off_t written = lseek(1, 0, SEEK_END);
        if (written != 0) {
            for (uint32_t i = 0; i < run[1]; i++)
                area[(run[0] + i) % ring_size].clean = 0;
            if (written < 0 || ftruncate(1, 0) != 0 || lseek(1, 0, SEEK_SET) != 0)
                return;
        }
        if (send(sock, run, sizeof run, MSG_NOSIGNAL) != sizeof run)
            return;
    }
}

static void worker_main(int sock, shared_slot *area, unsigned ring_size)
{
    parallel_in_worker = 1;
    // Forked in mid-run: the driver's file in the making is not the
    // worker's to take away on an exit.
    unfinished_done();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    // Forked while the driver may hold signals back: a worker never does.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGBUS, SIG_DFL);
    signal(SIGSEGV, SIG_DFL);
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    int null_fd = open("/dev/null", O_RDONLY);
    int out = memfd_create("karvex-out", 0);
    // The block buffer is the driver's: no member's bytes are taken from it.
    G.in_count = 0;
    G.in_block_offset = -1;
    // A worker without them would print past the records: it leaves, and
    // the driver runs its members.
    if (null_fd >= 0 && out >= 0 && dup2(null_fd, 0) == 0 && dup2(out, 1) == 1 &&
        dup2(out, 2) == 2) {
        G.msg_fn = record_msg;
        run_worker(sock, area, ring_size);
    }
    _exit(0);
}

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
    DEPTH = 2,  // runs a worker may have at once
    // A second run joins a worker's queue only behind less than this
    // (compressed): behind a large member it would wait while other
    // workers finish theirs.
    QUEUE_BYTES = 1 << 20,
};

struct worker {
    int fd;
    pid_t pid;
    int load;
    // Compressed bytes of the runs out, oldest first: a worker works
    // through them in order.
    uint64_t run_bytes[DEPTH];
    uint64_t bytes;
};

static worker workers[WORKERS_LIMIT];
static int worker_count;
static int alive_count;

int workers_wanted()
{
    cpu_set_t set;
    int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    if (n > 1 && KARVEX_FORCE_WORKERS)
        n = KARVEX_FORCE_WORKERS;
    if (n > KARVEX_MAX_WORKERS)
        n = KARVEX_MAX_WORKERS;
    if (n > WORKERS_LIMIT)
        n = WORKERS_LIMIT;
    if (G.archive_size < KARVEX_PARALLEL_MIN_BYTES || G.opt_to_stdout)
        return 0;
    return n;
}

uint64_t decoder_memory_budget()
{
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0)
        return DECODER_BUDGET_MAX;
    uint64_t quarter = (uint64_t)pages * (uint64_t)page / 4;
    return quarter < DECODER_BUDGET_MAX ? quarter : DECODER_BUDGET_MAX;
}

int workers_for_memory(int n, uint64_t memory, uint64_t budget)
{
    if (memory > 0) {
        uint64_t processes = budget / memory;
        if (processes < (uint64_t)n + 1)
            n = processes > 0 ? (int)(processes - 1) : 0;
    }
    return n < 2 ? 0 : n;
}

int start_workers(int n, shared_slot *area, unsigned ring_size)
{
    for (int w = 0; w < n; w++) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
            break;
        pid_t pid = fork();
        if (pid == 0) {
            close(sv[0]);
            for (int i = 0; i < worker_count; i++)
                close(workers[i].fd);
            worker_main(sv[1], area, ring_size);
        }
        close(sv[1]);
        if (pid < 0) {
            close(sv[0]);
            break;
        }
        workers[worker_count++] = {sv[0], pid, 0, {}, 0};
    }
    alive_count = worker_count;
    return worker_count;
}

int workers_started()
{
    return worker_count;
}

int workers_alive()
{
    return alive_count;
}

// By bytes, not runs: a run must not wait behind a large member while a
// worker with a few small ones is nearly idle.
int pick_worker()
{
    int best = -1;
    for (int w = 0; w < worker_count; w++) {
        const worker &k = workers[w];
        if (k.fd < 0 || k.load >= DEPTH || (k.load > 0 && k.bytes >= QUEUE_BYTES))
            continue;
        if (best < 0 || k.bytes < workers[best].bytes ||
            (k.bytes == workers[best].bytes && k.load < workers[best].load))
            best = w;
    }
    return best;
}

bool send_run_to(int w, uint32_t first, uint32_t count, uint64_t bytes, const int *fds,
                 int fd_count)
{
    uint32_t run[2] = {first, count};
    fd_control control;
    iovec iov = {run, sizeof run};
    msghdr m = {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    if (fd_count) {
        m.msg_control = control.buf;
        m.msg_controllen = CMSG_SPACE(fd_count * sizeof(int));
        cmsghdr *c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(fd_count * sizeof(int));
        memcpy(CMSG_DATA(c), fds, fd_count * sizeof(int));
    }
    worker &k = workers[w];
    k.run_bytes[k.load++] = bytes;
    k.bytes += bytes;
    return sendmsg(workers[w].fd, &m, MSG_NOSIGNAL) == sizeof run;
}

void collect_runs(int wait, const sigset_t *wait_mask, void (*done)(uint32_t first, uint32_t count),
                  void (*lost)(int w))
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
    timespec now = {0, 0};
    if (n == 0 || ppoll(fds, (nfds_t)n, wait ? nullptr : &now, wait_mask) <= 0)
        return;
    for (int i = 0; i < n; i++) {
        if (!fds[i].revents)
            continue;
        int w = idx[i];
        uint32_t run[2];
        if (recv(workers[w].fd, run, sizeof run, 0) != sizeof run || run[1] > RUN_MAX) {
            lost(w);
            continue;
        }
        done(run[0], run[1]);
        worker &k = workers[w];
        k.bytes -= k.run_bytes[0];
        for (int r = 1; r < k.load; r++)
            k.run_bytes[r - 1] = k.run_bytes[r];
        k.load--;
    }
}

// A worker that is reaped is not killed again: its process id may be
// another's by then.
static void reap(worker *k, int kill_it)
{
    if (k->pid <= 0)
        return;
    if (kill_it)
        kill(k->pid, SIGKILL);
    while (waitpid(k->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    k->pid = -1;
}

bool worker_gone(int w)
{
    // Gone quiet or astray, it may still write to its slots and files:
    // it ends before they serve again.
    reap(&workers[w], 1);
    close(workers[w].fd);
    workers[w].fd = -1;
    workers[w].load = 0;
    workers[w].bytes = 0;
    return --alive_count == 0;
}

void end_workers(int kill_them)
{
    for (int w = 0; w < worker_count; w++) {
        if (!kill_them && workers[w].fd >= 0) {
            close(workers[w].fd);
            workers[w].fd = -1;
        }
        reap(&workers[w], kill_them);
    }
    worker_count = alive_count = 0;
}
