// Archive reading: the own file, the block buffer, record layouts, member
// data input, variable-length fields and the extra-field scanner.
#ifndef KARVEX_ARCHIVE_H
#define KARVEX_ARCHIVE_H

#include <stdint.h>
#include <time.h>

#include "front/run_state.h"

extern const char ReportMsg[];

// Opening and locating the archive.
void make_signatures();
// Results of open_input_file; it reports a failure itself.
enum { OPEN_OK = 0, OPEN_FAILED = 1 };
int open_input_file();
// Finds the end record, shows the archive comment, works out extra_bytes
// and puts the input on the first central signature: true when the
// directory is there to be read. *status is set to what the search found
// wrong on the way.
bool find_central_directory(int *status);
unsigned readbuf(uint8_t *dst, unsigned size);
int seek_archive(int64_t pos);

// Reads the next four bytes into sig_buf and compares them with sig.
enum {
    SIG_MATCH = 0,
    SIG_OTHER = 1,  // other bytes stand there
    SIG_NONE = 2,   // nothing could be read
};
int read_signature(const uint8_t *sig);

// Reports a seek to before the start of the file; gives STATUS_BADERR.
int report_seek_error(unsigned flags);

// Record layouts.
uint16_t makeword(const uint8_t *p);
uint32_t makelong(const uint8_t *p);
int get_cdir_ent();
int process_cdir_file_hdr();
int process_local_file_hdr();

// Member data input.
int readbyte();
void defer_leftover_input();
void undefer_input();

// The decoders' byte source: the next compressed byte of the member, or
// MEMBER_END once the member's data (or the file) has ended.
enum { MEMBER_END = -1 };
static inline int next_byte()
{
    if (--G.in_count >= 0)
        return *G.in_ptr++;
    return readbyte();
}

// Variable-length fields.
int do_string(unsigned length, int mode);

// Extra-field scanner.
enum : unsigned {
    EF_ID_TIMESTAMP = 0x5455,
    EF_ID_UNIX_OLD = 0x5855,
    EF_ID_UNIX_OWNER = 0x7855,
};
enum : unsigned {
    TIME_MOD_VALID = 0x01,
    TIME_ACC_VALID = 0x02,
    TIME_CRE_VALID = 0x04,
    TIME_FLAGS = 0xFF,  // the flag byte of a time-stamp block
    OWNER_VALID = 0x100,
};

// Access, modification, creation: the first two in utime order. Held wide
// so that DOS times past 2038 survive.
struct iztimes {
    time_t atime;
    time_t mtime;
    time_t ctime;
};

unsigned ef_scan_for_izux(const uint8_t *ef, unsigned len, int central,
                          iztimes *times, uint16_t *uid_gid);

#endif
