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

int mapname(int new_name);
int checkdir(char *pathcomp, int fn);

int mapattr();
time_t dos_to_unix_time(unsigned dosdate, unsigned dostime);
int check_for_newer(const char *path);

// A file the driver has already created at filename (exclusively), which
// open_outfile then takes instead of creating one; -1 when there is none.
extern int outfile_ready_fd;
// When set, hears of every directory that mapname creates.
extern void (*mkdir_note)(const char *path);

int open_outfile();
void close_outfile();

#endif
