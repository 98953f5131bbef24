// Member names to local paths below the current directory, and the path
// builder that examines and creates the directories on the way.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "archive/zip_format.h"
#include "console/console.h"
#include "unix/unix.h"

enum {
    CTRL_V = 0x16,        // quotes the byte behind it
    MAX_DIR_PATH = 1021,  // longest directory path, before its "/"
};

void (*mkdir_note)(const char *path);

// The path under construction: owned by one mapname call.
static char *build_path;
static char *build_end;
static int dir_created;
static size_t leaf_at;  // where the file-name component starts

// A second name in the same message goes behind the first in the scratch
// area; each name is shorter than FILNAMSIZ, so its filtered form
// fits in FILTERED_SIZE bytes.
static const char *FnFilter2(const char *name)
{
    return FnFilterAt(name, MSG_SCRATCH + FILTERED_SIZE);
}

static void release_path()
{
    free(build_path);
    build_path = nullptr;
    build_end = nullptr;
}

// Every error of a directory component releases the path under
// construction.
static int fail(int result)
{
    release_path();
    return result;
}

static int too_long()
{
    Info(OUT_TO_STDERR, "checkdir error:  path too long: %s\n", FnFilter(build_path));
    return fail(MAP_TOO_LONG);
}

// The directory built so far is no way to the member: fmt names that path
// and then the member.
#define UNABLE_TO_PROCESS "                 unable to process %s.\n"
static int cannot_process(const char *fmt)
{
    Info(OUT_TO_STDERR, fmt, FnFilter(build_path), FnFilter2(G.filename));
    return fail(MAP_ERROR);
}

static int add_dir(const char *comp)
{
    build_end = stpcpy(build_end, comp);
    int r;
    if (build_end - build_path > MAX_DIR_PATH) {
        // Too long to be made or used; what stands there only decides
        // which refusal it gets.
        r = walk_probe(comp);
        if (r == WALK_OK || (r == WALK_MISSING && G.create_dirs))
            return too_long();
    } else {
        *build_end = '/';
        int made = 0;
        r = walk_down(comp, build_path, (unsigned)(build_end + 1 - build_path), G.create_dirs,
                      &made);
        *build_end = 0;
        if (made) {
            dir_created = 1;
            if (mkdir_note)
                mkdir_note(build_path);
        }
    }
    switch (r) {
    case WALK_NOT_DIR:
        // A symbolic link where a directory is needed would lead out of
        // the extraction directory, so it counts as a non-directory.
        return cannot_process(
            "checkdir error:  %s exists but is not directory\n" UNABLE_TO_PROCESS);
    case WALK_MISSING:
        return fail(MAP_SKIP);
    case WALK_CANT_CREATE:
        return cannot_process("checkdir error:  can't create %s\n" UNABLE_TO_PROCESS);
    }
    *build_end++ = '/';
    *build_end = 0;
    return MAP_OK;
}

static int add_file(const char *comp)
{
    leaf_at = build_end - build_path;
    while ((*build_end = *comp++) != 0) {
        if (++build_end - build_path >= FILNAMSIZ) {
            *--build_end = 0;
            Info(OUT_TO_STDERR | OUT_WARNING,
                 "checkdir warning:  path too long; truncating\n"
                 "                   %s\n"
                 "                -> %s\n",
                 FnFilter(G.filename), FnFilter2(build_path));
            return MAP_TRUNCATED;
        }
    }
    return MAP_OK;
}

int checkdir(char *pathcomp, int fn)
{
    switch (fn & 7) {
    case PATH_START:
        // Every byte of the path stems from a byte of the name.
        build_path = (char *)malloc(strlen(G.filename) + 1);
        if (build_path == nullptr)
            return MAP_NO_MEMORY;
        *build_path = 0;
        build_end = build_path;
        walk_root();
        return MAP_OK;
    case PATH_ADD_DIR:
        return add_dir(pathcomp);
    case PATH_ADD_FILE:
        return add_file(pathcomp);
    case PATH_TAKE:
        if (build_path == nullptr) {
            *pathcomp = 0;
            return MAP_OK;
        }
        strcpy(pathcomp, build_path);
        release_path();
        return MAP_OK;
    case PATH_FINISH:
        walk_release(0);
        return MAP_OK;
    default:
        return MAP_BAD_FUNCTION;
    }
}

static int conversion_failed()
{
    release_path();
    Info(OUT_TO_STDERR, "mapname:  conversion of %s failed\n", FnFilter(G.filename));
    return MAP_ERROR;
}

int mapname(int new_name)
{
    if (G.cur_member->volume_label)
        return STATUS_VOL_LABEL;

    G.create_dirs = !(G.opt_freshen && !new_name);
    dir_created = 0;
    if (checkdir(nullptr, PATH_START) == MAP_NO_MEMORY)
        return MAP_NO_MEMORY;

    const uint8_t *in = (const uint8_t *)G.filename;
    if (G.opt_junk_paths) {
        const char *slash = strrchr(G.filename, '/');
        if (slash != nullptr)
            in = (const uint8_t *)slash + 1;
    }

    char comp[FILNAMSIZ];
    char *out = comp;
    char *version = nullptr;
    int quote = 0;
    for (; *in; in++) {
        unsigned c = *in;
        // A quoted "/" would put a separator inside a component, past the
        // ".." and link checks; it separates like any other "/".
        if (quote && c != '/') {
            *out++ = (char)c;
            quote = 0;
            continue;
        }
        quote = 0;
        if (c == CTRL_V) {
            quote = 1;
        } else if (c == '/') {
            *out = 0;
            if (strcmp(comp, "..") == 0)
                return conversion_failed();
            int r = checkdir(comp, PATH_ADD_DIR);
            if (r != MAP_OK && r != MAP_TRUNCATED)
                return r;
            out = comp;
            version = nullptr;
        } else if (c == ';') {
            version = out;
            *out++ = (char)c;
        } else if ((c >= 0x20 && c <= 0x7E) || (c >= 0x80 && c <= 0xFE)) {
            *out++ = (char)c;
        }
    }
    *out = 0;

    if (!G.opt_keep_version && version != nullptr) {
        const char *d = version + 1;
        while (*d >= '0' && *d <= '9')
            d++;
        if (*d == '\0')
            *version = 0;
    }

    size_t name_len = strlen(G.filename);
    if (name_len > 0 && G.filename[name_len - 1] == '/') {
        checkdir(G.filename, PATH_TAKE);
        if (!dir_created)
            return MAP_SKIP;
        if (!G.opt_quiet)
            Info(0, "   creating: %s\n", FnFilter(G.filename));
        // The owner keeps full access until the deferred attributes are
        // set; those go to this very directory, known by device and inode.
        int fd = walk_fd();
        if (dir_chmod(fd, (mode_t)((G.cur_member->file_mode & UNIX_MODE_MASK) | S_IRWXU)) != 0)
            perror("chmod (directory attributes) error");
        if (fstat(fd, &G.stat_buf) != 0)
            memset(&G.stat_buf, 0, sizeof G.stat_buf);
        return STATUS_CREATED_DIR;
    }

    if (comp[0] == '\0' || strcmp(comp, "..") == 0)
        return conversion_failed();

    checkdir(comp, PATH_ADD_FILE);
    checkdir(G.filename, PATH_TAKE);
    G.out_dirfd = walk_fd();
    G.out_leaf = G.filename + leaf_at;
    return MAP_OK;
}
