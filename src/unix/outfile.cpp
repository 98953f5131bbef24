// Output files: creation at the mapped path, and completion as a symbolic
// link or with owner, times and mode. Every call names the file by its
// directory's descriptor and its last component, or works on the open file
// itself, so nothing done to the tree meanwhile redirects it.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/archive.h"
#include "archive/zip_format.h"
#include "console/console.h"
#include "unix/unix.h"

// O_EXCL and O_NOFOLLOW: a link planted at the path is not followed, and
// the data stays private until the mode is applied.
static int create_exclusive()
{
    return openat(G.out_dirfd, G.out_leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
}

int create_new_outfile()
{
    G.new_out_fd = create_exclusive();
    return G.new_out_fd >= 0;
}

void discard_new_outfile()
{
    if (G.new_out_fd < 0)
        return;
    close(G.new_out_fd);
    G.new_out_fd = -1;
    unlinkat(G.out_dirfd, G.out_leaf, 0);
}

static int create_replacing()
{
    // Most paths are new, so try the creation first; anything standing
    // there (a link counts as itself) is removed and the creation tried
    // once more.
    int fd = create_exclusive();
    if (fd < 0 && errno == EEXIST) {
        if (unlinkat(G.out_dirfd, G.out_leaf, 0) != 0 && errno != ENOENT) {
            Info(OUT_TO_STDERR | OUT_ERROR, "error:  can't delete old %s\n", FnFilter(G.filename));
            return -2;
        }
        fd = create_exclusive();
    }
    return fd;
}

int open_outfile()
{
    int fd = G.new_out_fd;
    G.new_out_fd = -1;
    if (fd < 0)
        fd = create_replacing();
    if (fd == -2)
        return OUTFILE_FAILED;
    G.out_file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (G.out_file == nullptr) {
        if (fd >= 0)
            close(fd);
        Info(OUT_TO_STDERR | OUT_ERROR, "error:  can't create %s\n", FnFilter(G.filename));
        return OUTFILE_FAILED;
    }
    // A link's target is decoded into memory; one too long for any link
    // goes into the file, which then stays.
    G.link_length = 0;
    G.link_target = nullptr;
    if (G.is_symlink && G.cur_local.uncompressed_size <= LINK_TARGET_MAX)
        G.link_target = (char *)malloc(G.cur_local.uncompressed_size + 1);
    return OUTFILE_OK;
}

// The target was decoded into link_target; the file made at the path only
// held the place, and gives it up to the link.
static void make_link()
{
    char *target = G.link_target;
    G.link_target = nullptr;
    if (target == nullptr || G.link_length != G.cur_local.uncompressed_size) {
        // What there is of the target stays as a private file.
        if (target != nullptr) {
            ssize_t written = write(fileno(G.out_file), target, G.link_length);
            (void)written;
        }
        fclose(G.out_file);
        G.out_file = nullptr;
        Info(OUT_TO_STDERR | OUT_WARNING, "warning:  symbolic link (%s) failed\n",
             FnFilter(G.filename));
        free(target);
        return;
    }
    fclose(G.out_file);
    G.out_file = nullptr;
    unlinkat(G.out_dirfd, G.out_leaf, 0);
    target[G.link_length] = 0;
    Info(0, "-> %s ", FnFilter(target));
    if (symlinkat(target, G.out_dirfd, G.out_leaf) != 0)
        perror("symlink error");
    free(target);
}

void close_outfile()
{
    if (G.is_symlink) {
        make_link();
        return;
    }

    // Owner, times and mode go to the open file, before it is closed; what
    // a caller wrote through the stream goes out first, so that no write
    // follows the times.
    fflush(G.out_file);
    int fd = fileno(G.out_file);

    iztimes z = {};
    uint16_t owner[2];
    unsigned flags = 0;
    if (G.extra_field != nullptr)
        flags = ef_scan_for_izux(G.extra_field, G.cur_local.extra_length, 0, &z, owner);

    // time_t, not the block's 32 bits: DOS times run to 2107.
    struct timespec times[2] = {};
    if (flags & TIME_MOD_VALID)
        times[1].tv_sec = z.mtime;
    else
        times[1].tv_sec = dos_to_unix_time(G.cur_local.mod_date, G.cur_local.mod_time);
    times[0].tv_sec = (flags & TIME_ACC_VALID) ? (time_t)z.atime : times[1].tv_sec;

    // Owner first: chown may clear set-ID bits, which the mode then restores.
    if (G.opt_restore_owner && (flags & OWNER_VALID) && fchown(fd, owner[0], owner[1]) != 0) {
        if (G.opt_quiet)
            Info(OUT_TO_STDERR | OUT_WARNING, "warning:  can't set UID %d and/or GID %d for %s\n",
                 owner[0], owner[1], FnFilter(G.filename));
        else
            Info(OUT_TO_STDERR | OUT_WARNING, " (warning) can't set UID %d and/or GID %d", owner[0],
                 owner[1]);
    }
    if (futimens(fd, times) != 0) {
        if (G.opt_quiet)
            Info(OUT_TO_STDERR | OUT_WARNING, "warning:  can't set times for %s\n",
                 FnFilter(G.filename));
        else
            Info(OUT_TO_STDERR | OUT_WARNING, " (warning) can't set times");
    }
    if (fchmod(fd, (mode_t)(G.cur_member->file_mode & UNIX_MODE_MASK)) != 0)
        perror("chmod (file attributes) error");
    fclose(G.out_file);
    G.out_file = nullptr;
}
