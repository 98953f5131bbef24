// Overwrite decisions and the directory attributes applied after the last
// member.
#ifndef KARVEX_OVERWRITE_H
#define KARVEX_OVERWRITE_H

#include <stdint.h>
#include <sys/types.h>

#include "archive/archive.h"

struct dir_record {
    char *path;
    dev_t dev;  // the directory the run made, whatever later stands at path
    ino_t ino;
    iztimes times;
    int mode;
    int set_owner;
    uint16_t uid;
    uint16_t gid;
};

struct dir_list {
    dir_record *records;
    int count;
    int enabled;
};

// Results of decide_overwrite.
enum {
    DECIDE_SKIP = 0,     // abandon the member
    DECIDE_EXTRACT = 1,  // extract it, under the name now in filename
    DECIDE_ASK = 2,      // inside only: the user is to be asked
};

int decide_overwrite(dir_list *dirs, int *status);

// Applies the recorded attributes, deepest directory first, and releases
// the records.
void apply_dir_attributes(dir_list *dirs, int *status);

// Releases the records without applying them.
void free_dir_records(dir_list *dirs);

int compare_dir_paths(const void *a, const void *b);

#endif
