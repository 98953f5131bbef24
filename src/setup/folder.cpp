// The extraction folder of a setup file: a new private temporary one, a
// named one (made if missing) or the current one. The run moves into it,
// so the member walk starts there as it starts anywhere else. A temporary
// folder is removed afterwards through descriptors alone.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console/console.h"
#include "setup/setup.h"

enum { DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC };

static int cannot(const char *what, const char *path)
{
    Info(OUT_ERROR | OUT_TO_STDERR, "error:  cannot %s %s: %s\n", what, FnFilter(path),
         strerror(errno));
    return STATUS_DISK;
}

// Opens the folder path, making what is missing of it. Folders that are
// there are taken as the user's path names them; one made here is opened
// without following a link, so nobody can swap one in for it meanwhile.
static int open_made(const char *path)
{
    int fd = open(path[0] == '/' ? "/" : ".", DIR_FLAGS);
    char comp[256];
    while (fd >= 0 && *path) {
        unsigned n = 0;
        while (path[n] && path[n] != '/')
            n++;
        int next = fd;
        if (n >= sizeof comp) {
            next = -1;
            errno = ENAMETOOLONG;
        } else if (n > 0) {
            memcpy(comp, path, n);
            comp[n] = 0;
            next = openat(fd, comp, DIR_FLAGS);
            if (next < 0 && errno == ENOENT && mkdirat(fd, comp, 0777) == 0)
                next = openat(fd, comp, DIR_FLAGS | O_NOFOLLOW);
        }
        path += n + (path[n] == '/');
        if (next != fd) {
            close(fd);
            fd = next;
        }
    }
    return fd;
}

static int make_temp()
{
    const char *base = getenv("TMPDIR");
    if (!base || !*base)
        base = "/tmp";
    static const char leaf[] = "/karvex-setup.XXXXXX";
    size_t n = strlen(base);
    char *name = (char *)malloc(n + sizeof leaf);
    if (name) {
        memcpy(name, base, n);
        memcpy(name + n, leaf, sizeof leaf);
        Setup.parent_fd = open(base, DIR_FLAGS);
    }
    if (!name || Setup.parent_fd < 0 || !mkdtemp(name))
        return cannot("make a folder in", base);
    Setup.temp_path = name;
    Setup.temp_leaf = name + n + 1;
    Setup.temp_fd = openat(Setup.parent_fd, Setup.temp_leaf, DIR_FLAGS | O_NOFOLLOW);
    if (Setup.temp_fd < 0)
        return cannot("open", name);
    return fchdir(Setup.temp_fd) == 0 ? STATUS_OK : cannot("enter", name);
}

int setup_folder()
{
    const char *target = Setup.run_target ? Setup.run_target : Setup.temp ? nullptr : Setup.target;
    int r = STATUS_OK;
    if (target) {
        int fd = open_made(target);
        if (fd < 0)
            return cannot("make or open", target);
        if (fchdir(fd) != 0)
            r = cannot("enter", target);
        close(fd);
    } else if (Setup.temp) {
        r = make_temp();
    }
    if (r == STATUS_OK && !getcwd(Setup.dir_path, sizeof Setup.dir_path))
        r = cannot("name", target ? target : ".");
    return r;
}

bool setup_empty(int fd, dev_t dev)
{
    // Its owner may change it whatever mode the command left it in.
    fchmod(fd, 0700);
    // The folder's own descriptor stays open for the calls below; the
    // listing takes one of its own.
    int list_fd = openat(fd, ".", DIR_FLAGS);
    DIR *d = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
    if (!d) {
        if (list_fd >= 0)
            close(list_fd);
        return false;
    }
    bool all = true;
    while (dirent *e = readdir(d)) {
        const char *n = e->d_name;
        if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0 || unlinkat(fd, n, 0) == 0)
            continue;
        // A folder: let its owner in, go through it, then remove it. A
        // link is not opened (O_NOFOLLOW); a mount point (another file
        // system below) is left alone.
        struct stat st = {};
        int sub = openat(fd, n, DIR_FLAGS | O_NOFOLLOW);
        if (sub < 0 && errno == EACCES && fchmodat(fd, n, 0700, 0) == 0)
            sub = openat(fd, n, DIR_FLAGS | O_NOFOLLOW);
        if (sub >= 0 && fstat(sub, &st) == 0 && st.st_dev == dev)
            all &= setup_empty(sub, dev);
        if (sub >= 0)
            close(sub);
        if (unlinkat(fd, n, AT_REMOVEDIR) != 0)
            all = false;
    }
    closedir(d);
    return all;
}

void setup_leave_folder()
{
    if (!Setup.temp_leaf)
        return;
    // With --noexec the members are all the run is for.
    if (Setup.keep || Setup.noexec) {
        Info(OUT_TO_STDERR, "caution:  kept the temporary folder %s\n", FnFilter(Setup.dir_path));
        return;
    }
    struct stat st = {}, at = {};
    // The folder is removed only while its name still names it (being the
    // current folder does not keep it).
    if (fstat(Setup.temp_fd, &st) != 0 || !setup_empty(Setup.temp_fd, st.st_dev) ||
        fstatat(Setup.parent_fd, Setup.temp_leaf, &at, AT_SYMLINK_NOFOLLOW) != 0 ||
        at.st_dev != st.st_dev || at.st_ino != st.st_ino ||
        unlinkat(Setup.parent_fd, Setup.temp_leaf, AT_REMOVEDIR) != 0)
        Info(OUT_ERROR | OUT_TO_STDERR, "warning:  cannot remove the temporary folder %s\n",
             FnFilter(Setup.dir_path));
}
