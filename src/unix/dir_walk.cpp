// The directories on the way to a member's path, walked one component at a
// time from a descriptor of the extraction root and kept open as a chain.
// Every lookup is relative to a directory already open and never follows a
// symbolic link, so whatever someone else does to the tree while the run
// goes on, nothing is reached that is not below the root; and a directory
// on the chain is not looked up again while later members go below it.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "unix/unix.h"

// Read access lets fchmod and the other f-calls work on the descriptor; a
// directory that may be searched but not read is still walked through.
static int open_dir(int at, const char *name)
{
    int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
#ifdef O_PATH
    if (fd < 0 && errno == EACCES)
        fd = openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
#endif
    return fd;
}

// A link, a file or anything else that is not a directory stands there.
static int not_a_directory(int err)
{
    return err == ENOTDIR || err == ELOOP;
}

// Between the mkdirat and the open someone who may write the parent can
// put a directory of theirs at the name: only one of this user's, still
// empty (no subdirectory links it), counts as made by the run and gets its
// attributes; any other is taken as one that stood there before.
static int is_new_own_directory(int fd)
{
    static uid_t euid = geteuid();
    struct stat st = {};
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == euid && st.st_nlink <= 2;
}

int walk_fd()
{
    return G.walk_depth > 0 ? G.walk_fd[G.walk_cur] : -1;
}

void walk_release(int from)
{
    while (G.walk_depth > from)
        close(G.walk_fd[--G.walk_depth]);
    if (G.walk_cur >= G.walk_depth)
        G.walk_cur = G.walk_depth > 0 ? G.walk_depth - 1 : 0;
}

void walk_root()
{
    // Opened once per run; should it fail, every call through it fails
    // and names what could not be made.
    if (G.walk_depth == 0) {
        int fd = open_dir(AT_FDCWD, ".");
        if (fd >= 0) {
            G.walk_fd[0] = fd;
            G.walk_end[0] = 0;
            G.walk_depth = 1;
        }
    }
    G.walk_cur = 0;
}

int walk_down(const char *comp, const char *path, unsigned len, int create, int *created)
{
    // A doubled "/" names the directory it stands in (the root has no name).
    if (comp[0] == 0 && G.walk_cur > 0)
        return WALK_OK;
    int next = G.walk_cur + 1;
    if (next < G.walk_depth && G.walk_end[next] == len && memcmp(G.walk_path, path, len) == 0) {
        G.walk_cur = next;
        return WALK_OK;
    }
    walk_release(next);

    int at = walk_fd();
    int fd = open_dir(at, comp);
    if (fd < 0) {
        if (not_a_directory(errno))
            return WALK_NOT_DIR;
        if (!create)
            return WALK_MISSING;
        if (mkdirat(at, comp, 0777) != 0)
            return WALK_CANT_CREATE;
        fd = open_dir(at, comp);
        if (fd < 0)
            return not_a_directory(errno) ? WALK_NOT_DIR : WALK_CANT_CREATE;
        *created = is_new_own_directory(fd);
    }

    // A full chain gives up its deepest level, the parent, to the child.
    unsigned from = G.walk_end[G.walk_cur];
    int slot = G.walk_cur + 1;
    if (slot == WALK_LEVELS) {
        slot = G.walk_cur;
        close(G.walk_fd[slot]);
    } else {
        G.walk_depth = slot + 1;
    }
    memcpy(G.walk_path + from, path + from, len - from);
    G.walk_fd[slot] = fd;
    G.walk_end[slot] = (uint16_t)len;
    G.walk_cur = slot;
    return WALK_OK;
}

int walk_probe(const char *comp)
{
    struct stat st = {};
    if (fstatat(walk_fd(), comp, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return WALK_MISSING;
    return S_ISDIR(st.st_mode) ? WALK_OK : WALK_NOT_DIR;
}

// Walks the directories of path, the first len bytes of which end in "/",
// creating nothing.
static int walk_dirs(const char *path, unsigned len)
{
    walk_root();
    char comp[FILNAMSIZ];
    unsigned start = 0;
    for (unsigned i = 0; i < len; i++) {
        if (path[i] != '/')
            continue;
        memcpy(comp, path + start, i - start);
        comp[i - start] = 0;
        int created = 0;
        int r = walk_down(comp, path, i + 1, 0, &created);
        if (r != WALK_OK)
            return r;
        start = i + 1;
    }
    return WALK_OK;
}

// Walks to the parent of path (trailing "/"s aside) and puts its last
// component in leaf; WALK_OK when the walk got there.
static int walk_parent(const char *path, char *leaf)
{
    size_t end = strlen(path);
    while (end > 0 && path[end - 1] == '/')
        end--;
    size_t slash = end;
    while (slash > 0 && path[slash - 1] != '/')
        slash--;
    memcpy(leaf, path + slash, end - slash);
    leaf[end - slash] = 0;
    return walk_dirs(path, (unsigned)slash);
}

int reopen_directory(const char *path, dev_t dev, ino_t ino)
{
    char leaf[FILNAMSIZ];
    if (walk_parent(path, leaf) != WALK_OK)
        return -1;
    int fd = open_dir(walk_fd(), leaf);
    // Zeroed: not every memory checker knows that fstat fills it.
    struct stat st = {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_dev != dev || st.st_ino != ino)) {
        close(fd);
        fd = -1;
    }
    return fd;
}

void walk_remove(const char *path, int flags)
{
    char leaf[FILNAMSIZ];
    if (walk_parent(path, leaf) == WALK_OK)
        unlinkat(walk_fd(), leaf, flags);
}

void walk_remove_file(const char *path, int fd)
{
    char leaf[FILNAMSIZ];
    struct stat at = {}, st = {};
    if (walk_parent(path, leaf) == WALK_OK &&
        fstatat(walk_fd(), leaf, &at, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &st) == 0 &&
        at.st_dev == st.st_dev && at.st_ino == st.st_ino)
        unlinkat(walk_fd(), leaf, 0);
}

// A directory whose owner may not read it (a file-creation mask that takes
// away the owner's read bit) is open only for walking (O_PATH): fchmod
// cannot take that descriptor, but its name below /proc stands for that
// very directory.
int dir_chmod(int fd, mode_t mode)
{
    if (fchmod(fd, mode) == 0)
        return 0;
    if (errno != EBADF)
        return -1;
    char name[32];
    snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    return chmod(name, mode);
}
