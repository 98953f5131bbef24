// Archive reading: the own file, the block buffer, record layouts, member
// data input, variable-length fields and the extra-field scanner.
#ifndef KARVEX_ARCHIVE_H
#define KARVEX_ARCHIVE_H

#include <stdint.h>
#include <time.h>

#include "decode/decoder.h"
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
// Where the archive starts in the file, as the end record (and a ZIP64 one)
// places it, before the directory is looked at; -1 when there is no end
// record. Messages go out as for the run itself.
int64_t archive_start();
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
uint64_t makeint64(const uint8_t *p);
int get_cdir_ent();
int process_cdir_file_hdr();
int process_local_file_hdr();
// After the central or local extra field is read: the 64-bit values of
// its ZIP64 block for the saturated fields (local: unless bit 3 is set,
// and the member bound follows). True when the block is missing where the
// archive needs it, or too short.
bool central_zip64();
bool local_zip64();

// ZIP64 records. zip64_end_record runs after the end record is decoded:
// when its counts, size or offset are saturated and a ZIP64 locator stands
// before it, the ZIP64 end record's values replace them; 0, or a status
// after a message.
int zip64_end_record();

// Results of ef_scan_for_zip64.
enum { ZIP64_NONE = 0, ZIP64_FOUND = 1, ZIP64_SHORT = 2 };
// Replaces each given field that holds 0xFFFFFFFF by its 64-bit value from
// the extra field's ZIP64 block (order: uncompressed size, compressed
// size, local-header offset; null for a field the record lacks).
int ef_scan_for_zip64(const uint8_t *ef, unsigned len, uint64_t *usize, uint64_t *csize,
                      uint64_t *offset);

// A stored local-header offset as a file position: a ZIP64 offset far past
// any file stays far past it, without overflowing when the stub size is
// added.
static inline int64_t local_offset_of(uint64_t stored)
{
    return stored < (uint64_t)INT64_MAX / 2 ? (int64_t)stored : INT64_MAX / 2;
}

// Member data input: a member's compressed bytes as a decoder's input,
// read at their own offset a block at a time and never given past the
// member's size. The block buffer's bytes at that offset go first. With
// share_block (the driver, between two local headers) the blocks are read
// into the block buffer itself, which close_member_reader then leaves
// holding the block read last, as a sequential read would: the next local
// header is most often in it.
struct member_reader {
    int64_t pos;   // where the member's bytes not yet given start
    int64_t left;  // how many of them there are
    uint8_t *block;
    int64_t block_offset;  // the block read last, and its length (0: none)
    unsigned block_len;
    uint8_t buf[INBUFSIZ];
};
void open_member_reader(member_reader *r, decode_input *in, int64_t pos, int64_t csize,
                        bool share_block);
void close_member_reader(member_reader *r);

// Variable-length fields.
int do_string(unsigned length, int mode);

// Extra-field scanner.
enum : unsigned {
    EF_ID_TIMESTAMP = 0x5455,
    EF_ID_UNIX_OLD = 0x5855,
    EF_ID_UNIX_OWNER = 0x7855,
    EF_ID_ZIP64 = 0x0001,  // extended information: 64-bit sizes and offset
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

unsigned ef_scan_for_izux(const uint8_t *ef, unsigned len, int central, iztimes *times,
                          uint16_t *uid_gid);

#endif
