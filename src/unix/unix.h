// The Unix file system: path mapping and directories, attributes and
// times, output files.
#ifndef KARVEX_UNIX_H
#define KARVEX_UNIX_H

#include <limits.h>
#include <sys/types.h>
#include <time.h>

#include "front/run_state.h"

// checkdir function codes.
enum {
    PATH_START = 1,
    PATH_ADD_DIR = 2,
    PATH_ADD_FILE = 3,
    PATH_TAKE = 4,
    PATH_FINISH = 5,
};

// Results of mapname and checkdir. mapname also gives STATUS_CREATED_DIR
// for a directory entry that created a directory, and STATUS_VOL_LABEL.
enum {
    MAP_OK = 0,             // path built (checkdir: step done)
    MAP_TRUNCATED = 1,      // PATH_ADD_FILE: the path was cut at 1023 bytes
    MAP_SKIP = 2,           // a missing directory may not be created; or a
                            // directory entry whose directories all existed
    MAP_ERROR = 3,          // can't create, not a directory, or the name
                            // converts to nothing or holds ".."
    MAP_TOO_LONG = 4,       // a directory path past 1021 characters
    MAP_NO_MEMORY = 10,     // no memory for the path under construction
    MAP_BAD_FUNCTION = 99,  // checkdir: no such function code
};

int mapname(int new_name);
int checkdir(char *pathcomp, int fn);

// The directory walk (dir_walk.cpp): results of walk_down and walk_probe.
enum {
    WALK_OK = 0,       // the directory is there, and is now the current one
    WALK_NOT_DIR,      // something else stands there, a symbolic link too
    WALK_MISSING,      // nothing there, and nothing made
    WALK_CANT_CREATE,  // nothing there, and it cannot be made
};

// Makes the extraction root the current directory of the walk, opening
// it on first use.
void walk_root();
// Goes from the current directory into its component comp, making it when
// it is missing and create is set (then *created := 1, unless what is
// found there after making it is not the run's own new directory: then it
// counts as one that stood there before). path is the whole
// path walked so far, comp and its "/" included, len bytes.
int walk_down(const char *comp, const char *path, unsigned len, int create, int *created);
// What stands at comp in the current directory, without going there.
int walk_probe(const char *comp);
// The current directory's descriptor, or -1 when the root cannot be opened.
int walk_fd();
// Closes the levels from the given one down (0: all of them).
void walk_release(int from);
// Opens the directory at path, through its parent, when it is still the
// directory of that device and inode; -1 otherwise.
int reopen_directory(const char *path, dev_t dev, ino_t ino);
// Removes what stands at path (flags as for unlinkat), reached through the
// walk.
void walk_remove(const char *path, int flags);
// Removes the file at path when it is still the open file fd; only
// async-signal-safe calls.
void walk_remove_file(const char *path, int fd);
int dir_chmod(int fd, mode_t mode);

// check_for_newer: how the file at a path compares with the member.
enum {
    EXISTING_NONE = -1,  // nothing there
    EXISTING_OLDER = 0,
    EXISTING_NEWER = 1,  // as new as the member, or newer
};

int mapattr();  // STATUS_OK
time_t dos_to_unix_time(unsigned dosdate, unsigned dostime);
// The name is relative to the member's directory (out_dirfd).
int check_for_newer(const char *name);

// The longest link target the system accepts; a longer one could never
// become a link.
enum { LINK_TARGET_MAX = PATH_MAX - 1 };

// Creates the member's file when nothing stands at its path yet, keeping
// it in new_out_fd for open_outfile; 1 when it was made.
int create_new_outfile();
// Takes away a file create_new_outfile made that is not wanted after all.
void discard_new_outfile();
// Hands the file create_new_outfile made (or -1) to a caller who sees it
// through, or removes it, itself.
int take_new_outfile();
// Replacements go through hidden names instead of unnamed files (for
// systems that cannot name an O_TMPFILE file, and for tests).
void replace_through_hidden_names(int on);

// When set, hears of every directory that mapname creates.
extern void (*mkdir_note)(const char *path);

// Results of open_outfile; it reports a failure itself.
enum { OUTFILE_OK = 0, OUTFILE_FAILED = 1 };
int open_outfile();
// What close_outfile came to, as bits (OUTFILE_OK when all went well).
enum {
    OUTFILE_OLD_KEPT = 1 << 1,        // the member replaced nothing: the old file stays
    OUTFILE_WRITE_FAILED = 1 << 2,    // the data did not all reach the file (at close)
    OUTFILE_LINK_FAILED = 1 << 3,     // a link member became no link (reported)
    OUTFILE_REPLACE_FAILED = 1 << 4,  // the whole file could not take the old one's place
};
// Finishes the member's output. whole: the member's data came out complete
// and sound, so that it may replace a file; a file where nothing stood is
// finished in any case, with what it got.
int close_outfile(int whole = 1);

// The one output name a signal or an exit in mid-member takes away
// (unfinished.cpp): a file about to be made at name, then its descriptor
// (-1: it was not made); a hidden name of the run's own; done, the name is
// final or gone.
void unfinished_making(int dirfd, const char *name);
void unfinished_made(int fd);
void unfinished_hidden(int dirfd, const char *name);
void unfinished_done();
// Removes it, with async-signal-safe calls only.
void remove_unfinished();

#endif
