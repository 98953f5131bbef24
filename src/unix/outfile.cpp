// Output files: creation at the mapped path, and completion as a symbolic
// link or with owner, times and mode. Every call names the file by its
// directory's descriptor and its last component, or works on the open file
// itself, so nothing done to the tree meanwhile redirects it.
//
// A file where nothing stood is made under its own name by the overwrite
// decision. A file that is to replace another is written where it has no
// name yet (O_TMPFILE, or a hidden name where that cannot be linked), gets
// its attributes there, and takes the old one's place in one rename only
// when the member came out whole; otherwise the old file stays as it was.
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

enum {
    HIDDEN_SIZE = 48,
    HIDDEN_TRIES = 64,  // names taken by others before one is free
};

// The member being written replaces what stands at its path.
static struct {
    int active;
    int unnamed;               // an O_TMPFILE file, no name at all
    char hidden[HIDDEN_SIZE];  // its name while it has one of its own
} replacing;

// -1 until the first replacement asks: whether an unnamed file can be given
// a name (through /proc), so that O_TMPFILE may be used.
static int unnamed_ok = -1;

void replace_through_hidden_names(int on)
{
    unnamed_ok = on ? 0 : -1;
}

// O_EXCL and O_NOFOLLOW: a link planted at the path is not followed, and
// the data stays private until the mode is applied.
static int create_exclusive(const char *name)
{
    return openat(G.out_dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

int create_new_outfile()
{
    unfinished_making(G.out_dirfd, G.out_leaf);
    G.new_out_fd = create_exclusive(G.out_leaf);
    unfinished_made(G.new_out_fd);
    return G.new_out_fd >= 0;
}

int take_new_outfile()
{
    int fd = G.new_out_fd;
    G.new_out_fd = -1;
    unfinished_done();
    return fd;
}

// Removes what stands at the member's name when it is still the file
// behind fd.
static void remove_if_ours(int fd)
{
    struct stat a = {}, b = {};
    if (fstat(fd, &a) == 0 && fstatat(G.out_dirfd, G.out_leaf, &b, AT_SYMLINK_NOFOLLOW) == 0 &&
        a.st_dev == b.st_dev && a.st_ino == b.st_ino)
        unlinkat(G.out_dirfd, G.out_leaf, 0);
}

void discard_new_outfile()
{
    if (G.new_out_fd < 0)
        return;
    remove_if_ours(G.new_out_fd);
    close(G.new_out_fd);
    G.new_out_fd = -1;
    unfinished_done();
}

// Unique to the run; a name that someone else holds is passed over.
static void next_hidden_name()
{
    static long pid = (long)getpid();
    static unsigned count;
    snprintf(replacing.hidden, sizeof replacing.hidden, ".karvex-%ld-%u", pid, count++);
}

// Gives the hidden name of the replacement to what make(name) creates,
// trying further names while others hold them; 0 when made.
template <typename Make> static int at_hidden_name(Make make)
{
    for (int i = 0; i < HIDDEN_TRIES; i++) {
        next_hidden_name();
        unfinished_hidden(G.out_dirfd, replacing.hidden);
        int r = make(replacing.hidden);
        if (r >= 0)
            return r;
        unfinished_done();
        if (errno != EEXIST)
            break;
    }
    replacing.hidden[0] = 0;
    return -1;
}

static void drop_hidden_name()
{
    if (replacing.hidden[0]) {
        unlinkat(G.out_dirfd, replacing.hidden, 0);
        replacing.hidden[0] = 0;
    }
    unfinished_done();
}

static int unnamed_files()
{
    if (unnamed_ok < 0)
        unnamed_ok = access("/proc/self/fd", X_OK) == 0;
    return unnamed_ok;
}

// Nothing may be made in the directory: the old file could not have been
// removed either.
static int may_not_write(int err)
{
    return err == EACCES || err == EPERM || err == EROFS;
}

static int cant_delete_old()
{
    Info(OUT_TO_STDERR | OUT_ERROR, "error:  can't delete old %s\n", FnFilter(G.filename));
    return -2;
}

// The file that takes the data of a member replacing what stands at its
// path; -2 after its message.
static int open_replacement()
{
    struct stat st = {};
    if (fstatat(G.out_dirfd, G.out_leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Gone meanwhile, or never there: a new file after all.
        unfinished_making(G.out_dirfd, G.out_leaf);
        int fd = create_exclusive(G.out_leaf);
        unfinished_made(fd);
        return fd;
    }
    if (S_ISDIR(st.st_mode))
        return cant_delete_old();
    replacing.active = 1;
    replacing.unnamed = 0;
    replacing.hidden[0] = 0;
#ifdef O_TMPFILE
    if (unnamed_files()) {
        int fd = openat(G.out_dirfd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
        if (fd >= 0) {
            replacing.unnamed = 1;
            return fd;
        }
        if (may_not_write(errno))
            return cant_delete_old();
    }
#endif
    int fd = at_hidden_name([](const char *name) { return create_exclusive(name); });
    if (fd < 0 && may_not_write(errno))
        return cant_delete_old();
    return fd;
}

int open_outfile()
{
    replacing.active = 0;
    int fd = G.new_out_fd;
    G.new_out_fd = -1;
    if (fd < 0)
        fd = open_replacement();
    if (fd == -2) {
        replacing.active = 0;
        return OUTFILE_FAILED;
    }
    G.out_file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (G.out_file == nullptr) {
        if (fd >= 0)
            close(fd);
        if (replacing.active)
            drop_hidden_name();
        replacing.active = 0;
        Info(OUT_TO_STDERR | OUT_ERROR, "error:  can't create %s\n", FnFilter(G.filename));
        return OUTFILE_FAILED;
    }
    // A link's target is decoded into memory; one too long for any link
    // cannot become one.
    G.link_length = 0;
    G.link_target = nullptr;
    if (G.is_symlink && G.cur_local.uncompressed_size <= LINK_TARGET_MAX)
        G.link_target = (char *)malloc(G.cur_local.uncompressed_size + 1);
    return OUTFILE_OK;
}

// The member's access and modification times, and its owner when the extra
// field gives one; the ef_scan_for_izux flags.
static unsigned member_times(struct timespec times[2], uint16_t owner[2])
{
    iztimes z = {};
    unsigned flags = 0;
    if (G.extra_field != nullptr)
        flags = ef_scan_for_izux(G.extra_field, G.cur_local.extra_length, 0, &z, owner);
    // time_t, not the block's 32 bits: DOS times run to 2107.
    times[0] = times[1] = timespec{};
    if (flags & TIME_MOD_VALID)
        times[1].tv_sec = z.mtime;
    else
        times[1].tv_sec = dos_to_unix_time(G.cur_local.mod_date, G.cur_local.mod_time);
    times[0].tv_sec = (flags & TIME_ACC_VALID) ? (time_t)z.atime : times[1].tv_sec;
    return flags;
}

static void times_failed()
{
    if (G.opt_quiet)
        Info(OUT_TO_STDERR | OUT_WARNING, "warning:  can't set times for %s\n",
             FnFilter(G.filename));
    else
        Info(OUT_TO_STDERR | OUT_WARNING, " (warning) can't set times");
}

static void close_out_file()
{
    fclose(G.out_file);
    G.out_file = nullptr;
}

// The link itself, made at a hidden name with the member's times and then
// renamed over the name, so that the name holds the old file or the
// placeholder until the link is complete.
static int place_link(const char *target)
{
    int made =
        at_hidden_name([target](const char *name) { return symlinkat(target, G.out_dirfd, name); });
    if (made < 0) {
        perror("symlink error");
        return OUTFILE_LINK_FAILED;
    }
    struct timespec times[2];
    uint16_t owner[2];
    member_times(times, owner);
    if (utimensat(G.out_dirfd, replacing.hidden, times, AT_SYMLINK_NOFOLLOW) != 0)
        times_failed();
    if (renameat(G.out_dirfd, replacing.hidden, G.out_dirfd, G.out_leaf) != 0) {
        perror("symlink error");
        drop_hidden_name();
        return OUTFILE_LINK_FAILED;
    }
    replacing.hidden[0] = 0;
    unfinished_done();
    return OUTFILE_OK;
}

// The target was decoded into link_target; the file opened for the member
// only held the place, or took the bytes of a target too long for a link.
static int make_link(int whole)
{
    char *target = G.link_target;
    G.link_target = nullptr;
    int replaces = replacing.active;
    replacing.active = 0;
    int fd = fileno(G.out_file);
    // A file that was to replace another is not wanted in any case, and
    // its hidden name must not stand in for the link's.
    if (replaces) {
        close_out_file();
        drop_hidden_name();
    }
    int r = OUTFILE_OK;
    if (target == nullptr || G.link_length != G.cur_local.uncompressed_size) {
        Info(OUT_TO_STDERR | OUT_WARNING, "warning:  symbolic link (%s) failed\n",
             FnFilter(G.filename));
        r = OUTFILE_LINK_FAILED;
    } else if (!replaces || whole) {
        target[G.link_length] = 0;
        Info(0, "-> %s ", FnFilter(target));
        r = place_link(target);
        if (r != OUTFILE_OK)
            Info(OUT_TO_STDERR | OUT_WARNING, "warning:  symbolic link (%s) failed\n",
                 FnFilter(G.filename));
    }
    // Nothing of a link that was not made stays: neither the placeholder
    // nor, when it was to replace a file, anything but that file.
    if (replaces) {
        if (r != OUTFILE_OK || !whole)
            r |= OUTFILE_OLD_KEPT;
    } else {
        if (r != OUTFILE_OK)
            remove_if_ours(fd);
        close_out_file();
        unfinished_done();
    }
    free(target);
    return r;
}

// Owner, times and mode go to the open file, before it is closed; what a
// caller wrote through the stream goes out first, so that no write follows
// the times.
static void set_attributes()
{
    fflush(G.out_file);
    int fd = fileno(G.out_file);
    struct timespec times[2];
    uint16_t owner[2];
    unsigned flags = member_times(times, owner);

    // Owner first: chown may clear set-ID bits, which the mode then restores.
    if (G.opt_restore_owner && (flags & OWNER_VALID) && fchown(fd, owner[0], owner[1]) != 0) {
        if (G.opt_quiet)
            Info(OUT_TO_STDERR | OUT_WARNING, "warning:  can't set UID %d and/or GID %d for %s\n",
                 owner[0], owner[1], FnFilter(G.filename));
        else
            Info(OUT_TO_STDERR | OUT_WARNING, " (warning) can't set UID %d and/or GID %d", owner[0],
                 owner[1]);
    }
    if (futimens(fd, times) != 0)
        times_failed();
    if (fchmod(fd, (mode_t)(G.cur_member->file_mode & UNIX_MODE_MASK)) != 0)
        perror("chmod (file attributes) error");
}

// Names an unnamed file at a hidden name of its own.
static int name_unnamed(int fd)
{
    char proc[32];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return at_hidden_name([&proc](const char *name) {
        return linkat(AT_FDCWD, proc, G.out_dirfd, name, AT_SYMLINK_FOLLOW);
    });
}

static int cant_replace()
{
    Info(OUT_TO_STDERR | OUT_ERROR | OUT_NEWLINE_BEFORE, "error:  can't replace %s\n",
         FnFilter(G.filename));
    return OUTFILE_OLD_KEPT | OUTFILE_REPLACE_FAILED;
}

// The whole new file takes the old one's place; the data reach the file
// before the old one goes (a close that fails is a write error).
static int replace_old(int whole)
{
    int r = OUTFILE_OLD_KEPT;
    if (!whole) {
        close_out_file();
    } else if (replacing.unnamed && name_unnamed(fileno(G.out_file)) < 0) {
        close_out_file();
        r = cant_replace();
    } else if (fclose(G.out_file) != 0) {
        G.out_file = nullptr;
        r |= OUTFILE_WRITE_FAILED;
    } else {
        G.out_file = nullptr;
        if (renameat(G.out_dirfd, replacing.hidden, G.out_dirfd, G.out_leaf) == 0) {
            replacing.hidden[0] = 0;
            r = OUTFILE_OK;
        } else {
            r = cant_replace();
        }
    }
    drop_hidden_name();
    return r;
}

int close_outfile(int whole)
{
    if (G.is_symlink)
        return make_link(whole);
    if (!replacing.active || whole)
        set_attributes();
    if (replacing.active) {
        replacing.active = 0;
        return replace_old(whole);
    }
    int closed = fclose(G.out_file);
    G.out_file = nullptr;
    unfinished_done();
    return closed == 0 ? (int)OUTFILE_OK : (int)OUTFILE_WRITE_FAILED;
}
