// Extraction: the batch driver, overwrite decisions, admission, one member
// and the output sink.
#ifndef KARVEX_EXTRACT_H
#define KARVEX_EXTRACT_H

#include <stdint.h>

#include "archive/archive.h"
#include "front/run_state.h"

extern const char CentSigMsg[];
extern const char FilenameNotMatched[];
extern const char ExclFilenameNotMatched[];

int extract_or_test_files();
// true when the member can be extracted (it keeps its batch slot).
bool admit_member();

// Everything the extraction of one member needs, built once by the driver
// when its local header is read and its output settled, and run there or
// on a worker alike.
struct member_job {
    member_info info;
    local_entry local;
    int64_t data_pos;  // where its compressed bytes start in the archive
    int64_t csize;     // how many there are
    int out_fd;        // the file the overwrite decision made, or -1
    int out_dirfd;     // the directory of its path, and where in name the
    unsigned leaf;     // last component starts
    bool share_block;  // its bytes may be read through the block buffer (the
                       // driver, between two local headers)
    unsigned extra_len;
    const uint8_t *extra;  // the local extra field, or null
    char name[FILNAMSIZ];
};
// The job of the member the driver has just read.
void make_job(member_job *job);

// What running a member changes of the driver's current one, saved around
// a member run again out of its turn.
struct current_member {
    char filename[FILNAMSIZ];
    local_entry local;
    member_info *member;
    uint8_t *extra;
    struct stat st;
    int new_out_fd, out_dirfd;
    const char *out_leaf;
};
void save_current(current_member *c);
void restore_current(const current_member *c);
int extract_one_member(member_job *job);
// Whether a worker may extract the member: its result is the same at any
// moment (the driver's current member is the job's).
int may_run_ahead(const member_job *job);
// The current member is to become a symbolic link.
int becomes_link();
int flush(const uint8_t *bytes, unsigned long len);
// The write-error question for the current member: sets disk_full by the
// answer; STATUS_DISK.
int ask_after_write_error();

#endif
