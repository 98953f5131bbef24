// The one output name an interrupted run must take away: a new file that is
// not complete yet, or the hidden name of a file still to replace another.
// Filled in before the name exists and emptied once it is final, so that a
// signal at any moment finds it; the removal uses only async-signal-safe
// calls.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "unix/unix.h"

enum {
    MADE_AT_NAME = -1,  // being made at the name: ours only if an open file is it
    OURS_BY_NAME = -2,  // a hidden name: whatever stands there is ours
    // Descriptors looked through for the file being made, which the
    // creating call may have opened just before the signal came.
    SCAN_FDS = 1024,
};

static struct {
    volatile sig_atomic_t active;
    int dirfd;
    int fd;  // the open file at the name, or one of the kinds above
    char name[NAME_MAX + 1];
} pending;

static void note(int dirfd, const char *name, int fd)
{
    pending.active = 0;
    size_t n = strlen(name);
    if (n > NAME_MAX)
        return;  // no such name can be made
    memcpy(pending.name, name, n + 1);
    pending.dirfd = dirfd;
    pending.fd = fd;
    pending.active = 1;
}

void unfinished_making(int dirfd, const char *name)
{
    note(dirfd, name, MADE_AT_NAME);
}

void unfinished_made(int fd)
{
    if (fd < 0)
        pending.active = 0;
    else
        pending.fd = fd;
}

void unfinished_hidden(int dirfd, const char *name)
{
    note(dirfd, name, OURS_BY_NAME);
}

void unfinished_done()
{
    pending.active = 0;
}

static int same_file(int fd, const struct stat *at)
{
    struct stat st = {};
    return fstat(fd, &st) == 0 && st.st_dev == at->st_dev && st.st_ino == at->st_ino;
}

void remove_unfinished()
{
    if (!pending.active)
        return;
    pending.active = 0;
    struct stat at = {};
    if (fstatat(pending.dirfd, pending.name, &at, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    int ours = pending.fd == OURS_BY_NAME;
    if (pending.fd >= 0)
        ours = same_file(pending.fd, &at);
    // The file made by a call that the signal came right behind: open here,
    // and not the archive (which a member may name).
    for (int fd = 0; pending.fd == MADE_AT_NAME && !ours && fd < SCAN_FDS; fd++)
        ours = fd != G.in_fd && S_ISREG(at.st_mode) && same_file(fd, &at);
    if (ours)
        unlinkat(pending.dirfd, pending.name, 0);
}
