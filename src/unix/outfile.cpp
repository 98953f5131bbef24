// Output files: creation at the mapped path, and completion as a symbolic
// link or with owner, times and mode.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "archive/archive.h"
#include "archive/zip_format.h"
#include "console/console.h"
#include "unix/unix.h"

// The longest link target the system accepts; a longer one could never
// become a link, and it would not fit the message scratch either.
enum { LINK_TARGET_MAX = PATH_MAX - 1 };

// O_EXCL and O_NOFOLLOW: a link planted at the path is not followed, and
// the data stays private until the mode is applied.
static int create_exclusive()
{
    return open(G.filename, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

int open_outfile()
{
    // Most paths are new, so try the creation first; anything standing
    // there (a link counts as itself, lstat) is removed and the creation
    // tried once more.
    int fd = create_exclusive();
    if (fd < 0 && errno == EEXIST) {
        if (lstat(G.filename, &G.stat_buf) == 0 && unlink(G.filename) != 0) {
            Info(OUT_TO_STDERR | OUT_ERROR, "error:  can't delete old %s\n", FnFilter(G.filename));
            return OUTFILE_FAILED;
        }
        fd = create_exclusive();
    }
    G.out_file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (G.out_file == nullptr) {
        if (fd >= 0)
            close(fd);
        Info(OUT_TO_STDERR | OUT_ERROR, "error:  can't create %s\n", FnFilter(G.filename));
        return OUTFILE_FAILED;
    }
    return OUTFILE_OK;
}

// The member's data, already in the file, is the link target.
static void make_link()
{
    uint64_t size = G.cur_local.uncompressed_size;
    size_t len = size <= LINK_TARGET_MAX ? (size_t)size : 0;
    char *target = size <= LINK_TARGET_MAX ? (char *)malloc(len + 1) : nullptr;

    fclose(G.out_file);
    G.out_file = nullptr;
    FILE *f = target != nullptr ? fopen(G.filename, "rb") : nullptr;
    if (f == nullptr || fread(target, 1, len, f) != len) {
        Info(OUT_TO_STDERR | OUT_WARNING, "warning:  symbolic link (%s) failed\n", FnFilter(G.filename));
        free(target);
        if (f != nullptr)
            fclose(f);
        return;
    }
    fclose(f);
    unlink(G.filename);
    target[len] = 0;
    Info(0, "-> %s ", FnFilter(target));
    if (symlink(target, G.filename) != 0)
        perror("symlink error");
    free(target);
}

void close_outfile()
{
    if (G.is_symlink) {
        make_link();
        return;
    }

    fclose(G.out_file);
    G.out_file = nullptr;

    iztimes z = {};
    uint16_t owner[2];
    unsigned flags = 0;
    if (G.extra_field != nullptr)
        flags = ef_scan_for_izux(G.extra_field, G.cur_local.extra_length, 0, &z, owner);

    // time_t, not the block's 32 bits: DOS times run to 2107.
    struct utimbuf ut;
    if (flags & TIME_MOD_VALID)
        ut.modtime = z.mtime;
    else
        ut.modtime = dos_to_unix_time(G.cur_local.mod_date, G.cur_local.mod_time);
    ut.actime = (flags & TIME_ACC_VALID) ? (time_t)z.atime : ut.modtime;

    // Owner first: chown may clear set-ID bits, which the mode then restores.
    if (G.opt_restore_owner && (flags & OWNER_VALID) && chown(G.filename, owner[0], owner[1]) != 0) {
        if (G.opt_quiet)
            Info(OUT_TO_STDERR | OUT_WARNING, "warning:  can't set UID %d and/or GID %d for %s\n",
                 owner[0], owner[1], FnFilter(G.filename));
        else
            Info(OUT_TO_STDERR | OUT_WARNING, " (warning) can't set UID %d and/or GID %d",
                 owner[0], owner[1]);
    }
    if (utime(G.filename, &ut) != 0) {
        if (G.opt_quiet)
            Info(OUT_TO_STDERR | OUT_WARNING, "warning:  can't set times for %s\n", FnFilter(G.filename));
        else
            Info(OUT_TO_STDERR | OUT_WARNING, " (warning) can't set times");
    }
    if (chmod(G.filename, (mode_t)(G.cur_member->file_mode & UNIX_MODE_MASK)) != 0)
        perror("chmod (file attributes) error");
}
