// Setup files: a record between the stub and the archive asks for a folder
// to extract into, a licence to accept, a label for the banner and a
// command to run after a clean extraction. This folder reads the record,
// takes the options only such a file accepts, shows the licence, makes and
// removes the folder and runs the command; front/setup_main.cpp puts the
// steps in order.
#ifndef KARVEX_SETUP_H
#define KARVEX_SETUP_H

#include <stdint.h>
#include <sys/types.h>

#include "front/run_state.h"

// A setup file's own status; every other status keeps its meaning.
enum {
    STATUS_REFUSED = 82,  // the licence was not accepted: nothing extracted, nothing run
};

// Results of setup_probe and setup_read_record.
enum {
    SETUP_NONE = 0,     // no record: a plain file, which runs as ever
    SETUP_FOUND = 1,    // a sound record, now in Setup
    SETUP_DAMAGED = 2,  // a record that cannot be used; the message is out
};

// The record's fields and tags, and its trailer.
enum : uint8_t {
    SETUP_RUN = 1,
    SETUP_TEMP = 2,
    SETUP_TARGET = 3,
    SETUP_LICENCE = 4,
    SETUP_LABEL = 5,
    SETUP_TAGS = 5,  // the highest tag of version 1
};
enum {
    SETUP_TRAILER_SIZE = 20,
    SETUP_FIELD_HEAD = 5,  // tag and length
    SETUP_VERSION = 1,
    SETUP_MAX_BODY = 1024 * 1024,  // a larger body is damage, not a record
};
extern const char SetupSignature[8];

// The state of a setup file's run: what its record asks for, what its
// command line adds, and the folder it extracts into.
struct setup_state {
    // The record. body holds it whole; each field is NUL-terminated in
    // place, so the pointers below point into it.
    char *body;
    const char *run;  // the command's words, each ended by a NUL
    unsigned run_size;
    int temp;
    const char *target;
    char *licence;
    unsigned licence_size;
    const char *label;

    // The file, by an absolute path (the run changes folders).
    const char *file;

    // The run's own options.
    const char *run_target;
    int keep;
    int noexec;
    int accept;
    int list;
    int check;
    int help;
    char **user_words;  // the words after "--", null-terminated
    int user_count;

    // The extraction folder: its absolute path (KARVEX_DIR), and for a
    // temporary one the descriptors of it and of the folder it stands in.
    char dir_path[4096];
    int temp_fd;
    int parent_fd;
    char *temp_path;
    const char *temp_leaf;  // in temp_path
};

extern setup_state Setup;

// Looks for a record in the program's own file (archive_path, or
// /proc/self/exe when the first word is a bare name found through PATH);
// on SETUP_FOUND archive_path names the file absolutely.
int setup_probe();
// Reads the record whose trailer ends at start in the file open on fd.
int setup_read_record(int fd, int64_t start);

// Takes the long options out of argv, in place, and the words after "--";
// the rest (the program's path, short options, patterns) is left for
// dv_opts. STATUS_OK, or STATUS_PARAM after a message.
int setup_options(int *argc, char ***argv);
// What --help shows after the banner line.
void setup_help();
// The banner's program line when the record has a label: true when shown.
bool setup_label(unsigned flags);

// The licence, shown and asked for: STATUS_OK or STATUS_REFUSED.
int setup_licence();

// Makes or opens the extraction folder and moves into it: STATUS_OK, or
// STATUS_DISK after a message.
int setup_folder();
// Removes a temporary folder (or says where it is kept).
void setup_leave_folder();
// Empties the folder open on fd and everything below it, through
// descriptors, never following a link nor leaving the file system of dev;
// true when all of it went.
bool setup_empty(int fd, dev_t dev);

// Runs extract in a child process which, when it gives STATUS_OK, becomes
// the command; passes SIGINT, SIGTERM and SIGHUP sent to this process on
// to it, waits, and gives its status (128 + the signal when one ended it).
int setup_supervise(int (*extract)());

// Lists the members of the archive at the input (the walk of process_zipfiles_with).
int setup_list();

#endif
