// Start-up: signals, the archive path, options, pattern lists.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "console/console.h"
#include "extract/parallel.h"
#include "front/options.h"
#include "front/process.h"
#include "front/run_state.h"
#include "front/setup_main.h"
#include "setup/setup.h"
#include "unix/unix.h"

void handler(int sig)
{
    parallel_abandon(1);
    remove_unfinished();
    Echon();
    if (sig == SIGBUS || sig == SIGSEGV) {
        Info(OUT_ERROR | OUT_NEWLINE_BEFORE | OUT_TO_STDERR,
             "error:  zipfile probably corrupt (%s)\n",
             sig == SIGBUS ? "bus error" : "segmentation violation");
        exit(STATUS_BADERR);
    }
    exit(STATUS_INTERRUPT);
}

// The lists point into argv; the "-x" word becomes the include list's end.
void split_patterns(int argc, char **argv)
{
    G.include_count = argc;
    if (argc == 0) {
        G.all_members = 1;
        return;
    }
    G.exclude_count = 0;
    G.include_patterns = argv;
    G.all_members = 0;
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "-x") != 0)
            continue;
        if (i > 0) {
            argv[i] = nullptr;
            G.include_count = i;
        } else {
            G.include_patterns = fnames;
            G.include_count = 0;
        }
        G.exclude_patterns = argv + i + 1;
        G.exclude_count = argc - i - 1;
        return;
    }
}

// A standard descriptor that is closed would be taken by the archive or an
// output file, and then read as answers or written as messages.
static void open_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd)
            close(null_fd);
    }
}

int dorvel(int argc, char **argv)
{
    open_standard_descriptors();
    signal(SIGINT, handler);
    signal(SIGTERM, handler);
    signal(SIGBUS, handler);
    signal(SIGSEGV, handler);
    signal(SIGHUP, handler);
    signal(SIGQUIT, handler);
    // A write past the file-size limit then fails, as on a full disk.
    signal(SIGXFSZ, SIG_IGN);
    // Any exit in mid-member (a read error, q at a pause) leaves no cut file.
    atexit(remove_unfinished);

    // A process started without even its own name has no file to read.
    G.archive_path = argc > 0 ? argv[0] : "";
    switch (setup_probe()) {
    case SETUP_FOUND:
        return setup_main(argc, argv);
    case SETUP_DAMAGED:
        return STATUS_BADERR;
    }
    int r = dv_opts(&argc, &argv);
    if (argc < 0 || r != STATUS_OK)
        return r;
    split_patterns(argc, argv);
    return process_zipfiles();
}
