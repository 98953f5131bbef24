// What happens to a file already standing where a member goes, and the
// directory attributes that wait for the end of the run.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/zip_format.h"
#include "console/console.h"
#include "extract/extract.h"
#include "extract/overwrite.h"
#include "extract/parallel.h"
#include "unix/unix.h"

// Settles for each member whether it is extracted and under which name, and holds directory
// attributes back until the end. decide_overwrite maps the name and tries to create the file
// outright; only when it may not or cannot does it look at what stands there. The table here turns
// that finding and the options into skip, extract or ask, and an answer may change the name for
// another round or the options for later members. Directories end up in the dir_list instead,
// which apply_dir_attributes works off and frees.
static int decide_by_table(int existing, int name_typed)
{
    if (existing == EXISTING_NONE)
        return G.opt_freshen && !name_typed ? DECIDE_SKIP : DECIDE_EXTRACT;
    // Tested before update and overwrite-all, so it wins over both. It holds for a typed name too:
    // a new name that also exists is skipped without another question.
    if (G.opt_never_overwrite)
        return DECIDE_SKIP;
    if (existing == EXISTING_NEWER && G.opt_update && !name_typed)
        return DECIDE_SKIP;
    return G.opt_overwrite_all ? DECIDE_EXTRACT : DECIDE_ASK;
}

static void read_new_name()
{
    // An empty line asks again. At end of input fgets leaves the buffer as it was, so the old name
    // stands and the loop ends.
    do {
        Info(OUT_PROMPT | OUT_TO_STDERR, "new name: ");
        if (fgets(G.filename, FILNAMSIZ, stdin)) {
            size_t n = strlen(G.filename);
            if (n > 0 && G.filename[n - 1] == '\n')
                G.filename[n - 1] = '\0';
        } else if (G.filename[0] == '\0') {
            // Nothing more can be read, and an empty name would ask forever.
            return;
        }
    } while (G.filename[0] == '\0');
}

// The replace question; DECIDE_EXTRACT, DECIDE_SKIP, or DECIDE_ASK for a
// new name.
static int ask_replace(int *status)
{
    for (;;) {
        Info(OUT_PROMPT | OUT_TO_STDERR,
             "replace %s? [y]es, [n]o, [A]ll, [N]one, [r]ename: ", FnFilter(G.filename));
        // No answer is turned into 'N' and goes through the switch like a typed one, so later
        // members whose file exists are skipped without a question.
        if (!read_answer()) {
            Info(OUT_TO_STDERR, " NULL\n(assuming [N]one)\n");
            G.answer_buf[0] = 'N';
            G.answer_buf[1] = '\0';
            raise_status(status, STATUS_WARN);
        }
        // Case matters for n and a: 'n' skips this file alone, 'N' and 'A' also settle the ones to
        // come, and 'a' is refused.
        switch (G.answer_buf[0]) {
        case 'y':
        case 'Y':
            return DECIDE_EXTRACT;
        case 'n':
            return DECIDE_SKIP;
        case 'A':
            G.opt_overwrite_all = 1;
            G.opt_never_overwrite = 0;
            return DECIDE_EXTRACT;
        case 'N':
            G.opt_never_overwrite = 1;
            G.opt_overwrite_all = 0;
            return DECIDE_SKIP;
        case 'r':
        case 'R':
            return DECIDE_ASK;
        default:
            Info(OUT_TO_STDERR, "error:  invalid response [%c]\n", G.answer_buf[0]);
        }
    }
}

// Fills the record at index count and raises count only at the end, so a failed strdup leaves the
// list as it was. The array is not grown here: it must have room for one more. The path is copied
// because G.filename is reused.
static void record_directory(dir_list *dirs, int *status)
{
    dir_record *d = &dirs->records[dirs->count];
    d->path = strdup(G.filename);
    if (!d->path) {
        Info(OUT_ERROR | OUT_TO_STDERR, "can't alloc memory for dir times/permissions/UID/GID\n");
        raise_status(status, STATUS_WARN);
        return;
    }
    d->mode = G.cur_member->file_mode;
    d->dev = G.stat_buf.st_dev;
    d->ino = G.stat_buf.st_ino;
    uint16_t owner[2] = {0, 0};
    unsigned f = 0;
    // Without an extra field f stays 0: the modification time then comes from the DOS fields, the
    // access time follows it, and no owner is set.
    if (G.extra_field)
        f = ef_scan_for_izux(G.extra_field, G.cur_local.extra_length, 0, &d->times, owner);
    if (!(f & TIME_MOD_VALID))
        d->times.mtime = dos_to_unix_time(G.cur_local.mod_date, G.cur_local.mod_time);
    if (!(f & TIME_ACC_VALID))
        d->times.atime = d->times.mtime;
    d->set_owner = G.opt_restore_owner && (f & OWNER_VALID);
    d->uid = owner[0];
    d->gid = owner[1];
    dirs->count++;
}

int decide_overwrite(dir_list *dirs, int *status)
{
    int name_typed = 0;
    int r = mapname(0);
    while (r == MAP_OK || r == MAP_TRUNCATED) {
        // Where a missing file means extraction, making it at once is also
        // the test that nothing stands there.
        int newer = EXISTING_NONE;
        // When freshening, a missing file means skip, so it must not be created just to find out.
        // A typed name lifts that.
        int may_create = !(G.opt_freshen && !name_typed);
        if (!(may_create && create_new_outfile())) {
            // What stands there may be a member still out with a worker:
            // judge it complete, in order.
            parallel_drain();
            newer = check_for_newer(G.out_leaf);
        }
        // After a successful create newer is still EXISTING_NONE, and may_create has ruled out the
        // freshen skip, so the table can only answer DECIDE_EXTRACT.
        int outcome = decide_by_table(newer, name_typed);
        if (outcome == DECIDE_ASK)
            outcome = ask_replace(status);
        if (outcome != DECIDE_ASK)
            return outcome;
        read_new_name();
        r = mapname(1);
        // A typed name that maps to anything but a file leaves the loop and is handled by the
        // switch below.
        if (r == MAP_OK || r == MAP_TRUNCATED)
            name_typed = 1;
    }

    // Only results with no file to write come here, so each ends in DECIDE_SKIP, a directory made
    // successfully included.
    switch (r) {
    case STATUS_CREATED_DIR:
        if (dirs->enabled)
            record_directory(dirs, status);
        break;
    case STATUS_VOL_LABEL:
        Info(OUT_TO_STDERR, "   skipping: %-22s  %svolume label\n", FnFilter(G.filename), "");
        break;
    case MAP_SKIP:
        break;
    default:  // MAP_ERROR, MAP_TOO_LONG, MAP_NO_MEMORY: the member fails
        raise_status(status, STATUS_ERR);
    }
    return DECIDE_SKIP;
}

// Sorts pointers to records in descending path order. A parent's path is a prefix of its child's,
// so "a/b" comes before "a": the child is done while the parent's final mode cannot yet bar the
// way to it.
int compare_dir_paths(const void *a, const void *b)
{
    const dir_record *x = *(dir_record *const *)a;
    const dir_record *y = *(dir_record *const *)b;
    return strcmp(y->path, x->path);
}

// The attributes go through a descriptor of the directory, and only when
// it is still the one the run made.
static void apply_one(const dir_record *d, int *status)
{
    const char *path = FnFilter(d->path);
    int fd = reopen_directory(d->path, d->dev, d->ino);
    if (fd < 0) {
        Info(OUT_WARNING | OUT_TO_STDERR,
             "warning:  %s is no longer the directory this run made; attributes not set\n", path);
        raise_status(status, STATUS_WARN);
        return;
    }
    // The three steps stand alone: one that fails warns and the next is still tried.
    if (d->set_owner && fchown(fd, d->uid, d->gid) != 0) {
        Info(OUT_WARNING | OUT_TO_STDERR, "warning:  can't set UID %d and/or GID %d for %s\n",
             d->uid, d->gid, path);
        raise_status(status, STATUS_WARN);
    }
    // Zeroed for the nanoseconds, as only whole seconds are known. futimens takes the access time
    // first, then the modification time.
    struct timespec t[2] = {};
    t[0].tv_sec = d->times.atime;
    t[1].tv_sec = d->times.mtime;
    if (futimens(fd, t) != 0) {
        Info(OUT_WARNING | OUT_TO_STDERR, "warning:  can't set modification, access times for %s\n",
             path);
        raise_status(status, STATUS_WARN);
    }
    if (dir_chmod(fd, d->mode & UNIX_MODE_MASK) != 0) {
        Info(OUT_WARNING | OUT_TO_STDERR, "warning:  can't set permissions for %s\n", path);
        raise_status(status, STATUS_WARN);
    }
    close(fd);
}

void apply_dir_attributes(dir_list *dirs, int *status)
{
    if (dirs->count > 0) {
        dir_record **order = (dir_record **)malloc(dirs->count * sizeof *order);
        // Without memory for the pointers no attributes are applied, since the order matters; the
        // records are still freed below.
        if (!order) {
            Info(OUT_ERROR | OUT_TO_STDERR,
                 "warning: can't alloc memory to sort dir times/perms/etc.\n");
        } else {
            for (int i = 0; i < dirs->count; i++)
                order[i] = &dirs->records[i];
            if (dirs->count > 1)
                qsort(order, dirs->count, sizeof *order, compare_dir_paths);
            for (int i = 0; i < dirs->count; i++)
                apply_one(order[i], status);
            free(order);
        }
    }
    free_dir_records(dirs);
}

void free_dir_records(dir_list *dirs)
{
    for (int i = 0; i < dirs->count; i++)
        free(dirs->records[i].path);
    free(dirs->records);
    // Reset so that a second call finds nothing to free.
    dirs->records = nullptr;
    dirs->count = 0;
}
