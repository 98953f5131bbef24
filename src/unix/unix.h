// The Unix file system: path mapping and directories, attributes and
// times, output files.
#ifndef KARVEX_UNIX_H
#define KARVEX_UNIX_H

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

// check_for_newer: how the file at a path compares with the member.
enum {
    EXISTING_NONE = -1,  // nothing there
    EXISTING_OLDER = 0,
    EXISTING_NEWER = 1,  // as new as the member, or newer
};

int mapattr();  // STATUS_OK
time_t dos_to_unix_time(unsigned dosdate, unsigned dostime);
int check_for_newer(const char *path);

// Results of open_outfile; it reports a failure itself.
enum { OUTFILE_OK = 0, OUTFILE_FAILED = 1 };
int open_outfile();
void close_outfile();

#endif
