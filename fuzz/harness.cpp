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

const char *fuzz_root()
{
    static char root[PATH_MAX];
    if (root[0])
        return root;
    const char *base = getenv("KARVEX_FUZZ_TMP");
    if (!base || !*base)
        base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    snprintf(root, sizeof root, "%s/karvex-fuzz-XXXXXX", base);
    if (!mkdtemp(root))
        abort();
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
    globalsCtor();
    int status = dorvel(nargs + 1, argv);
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

void remove_tree(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        if (unlink(path) != 0)
            abort();
        return;
    }
    chmod(path, 0700);
    DIR *d = opendir(path);
    if (!d)
        abort();
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        char child[PATH_MAX];
        if ((size_t)snprintf(child, sizeof child, "%s/%s", path, e->d_name) >= sizeof child)
            abort();
        remove_tree(child);
    }
    closedir(d);
    if (rmdir(path) != 0)
        abort();
}
