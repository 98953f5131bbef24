// In-process runs of the whole program for the fuzz targets.
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "front/run_state.h"

// The program installs its own handler for SIGSEGV, SIGBUS, SIGINT and
// SIGTERM; that handler would turn a crash into a quiet exit(3) and hide the
// sanitizer's report. The fuzz binaries link with --wrap=signal so that the
// sanitizer's and the fuzzer's handlers stay in place.
extern "C" void (*__wrap_signal(int sig, void (*fn)(int)))(int)
{
    (void)sig;
    (void)fn;
    return SIG_DFL;
}

// -close_fd_mask=3 points descriptors 1 and 2 at /dev/null, which quiets
// the program but would also swallow what a target reports before it
// aborts. So stderr, the stream, writes to a copy of the descriptor 2 the
// process started with, except inside run_program, where the program's
// messages go to descriptor 2 as they always do.
static FILE *program_stderr;

__attribute__((constructor)) static void keep_stderr()
{
    int fd = fcntl(2, F_DUPFD_CLOEXEC, 3);
    FILE *report = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!report)
        return;
    setvbuf(report, nullptr, _IONBF, 0);
    program_stderr = stderr;
    stderr = report;
}

static char root[PATH_MAX];
static pid_t root_owner;

static bool remove_all(const char *path);

// A run ends with its directory gone (fuzz/run.sh also removes the folder
// of the whole campaign, for runs that end on a crash or a signal).
static void remove_root()
{
    if (getpid() == root_owner)
        remove_all(root);
}

const char *fuzz_root()
{
    if (root[0])
        return root;
    const char *base = getenv("KARVEX_FUZZ_TMP");
    if (!base || !*base)
        base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    snprintf(root, sizeof root, "%s/karvex-fuzz-XXXXXX", base);
    if (!mkdtemp(root))
        abort();
    root_owner = getpid();
    atexit(remove_root);
    // Questions must meet end of input, never the fuzzer's terminal.
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd < 0 || dup2(null_fd, 0) < 0)
        abort();
    close(null_fd);
    return root;
}

void put_file(const char *path, const uint8_t *data, size_t size)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        abort();
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            abort();
        done += (size_t)n;
    }
    close(fd);
}

static int lowest_free_fd()
{
    int fd = dup(0);
    if (fd < 0)
        abort();
    close(fd);
    return fd;
}

int run_program(const char *self, const char *const *args, int nargs)
{
    char *argv[16];
    if (nargs > 14)
        abort();
    argv[0] = const_cast<char *>(self);
    for (int i = 0; i < nargs; i++)
        argv[i + 1] = const_cast<char *>(args[i]);
    argv[nargs + 1] = nullptr;

    int free_before = lowest_free_fd();
    FILE *report = stderr;
    if (program_stderr)
        stderr = program_stderr;
    globalsCtor();
    int status = dorvel(nargs + 1, argv);
    fflush(stderr);
    stderr = report;
    if (lowest_free_fd() != free_before) {
        fprintf(stderr, "the run left a descriptor open\n");
        abort();
    }
    switch (status) {
    case STATUS_OK:
    case STATUS_WARN:
    case STATUS_ERR:
    case STATUS_BADERR:
    case STATUS_MEM:
    case STATUS_MEM_DECOMP:
    case STATUS_NOMATCH:
    case STATUS_DISK:
    case STATUS_EOF:
    case STATUS_UNSUPPORTED:
        return status;
    default:
        fprintf(stderr, "undocumented status %d\n", status);
        abort();
    }
}

// Removes path and everything below it; false when something stayed.
static bool remove_all(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return true;
    if (!S_ISDIR(st.st_mode))
        return unlink(path) == 0;
    chmod(path, 0700);
    DIR *d = opendir(path);
    if (!d)
        return false;
    bool all = true;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        char child[PATH_MAX];
        if ((size_t)snprintf(child, sizeof child, "%s/%s", path, e->d_name) >= sizeof child)
            all = false;
        else if (!remove_all(child))
            all = false;
    }
    closedir(d);
    return rmdir(path) == 0 && all;
}

void remove_tree(const char *path)
{
    if (!remove_all(path))
        abort();
}
