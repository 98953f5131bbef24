// The one run-state record G and the types, codes and limits that every
// subsystem shares.
#ifndef KARVEX_RUN_STATE_H
#define KARVEX_RUN_STATE_H

#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

// Status codes: plain integers, worse the higher.
enum {
    STATUS_OK = 0,
    STATUS_WARN = 1,
    STATUS_ERR = 2,
    STATUS_BADERR = 3,
    STATUS_MEM = 4,
    STATUS_MEM_DECOMP = 6,
    STATUS_NOARCHIVE = 9,
    STATUS_PARAM = 10,
    STATUS_NOMATCH = 11,
    STATUS_DISK = 50,
    STATUS_EOF = 51,
    STATUS_IS_DIR = 76,
    STATUS_CREATED_DIR = 77,
    STATUS_VOL_LABEL = 78,
    STATUS_INTERRUPT = 80,
    STATUS_UNSUPPORTED = 81,
};

// Message flag word.
enum : unsigned {
    OUT_TO_STDERR = 0x01,
    OUT_NEWLINE_BEFORE = 0x20,
    OUT_NEWLINE_AFTER = 0x40,
    OUT_PROMPT = 0x80,
    OUT_WARNING = 0x200,
    OUT_ERROR = 0x400,
};

// Modes of the variable-length field reader.
enum { FIELD_SKIP = 0, FIELD_SHOW = 1, FIELD_NAME = 2, FIELD_EXTRA = 3 };

enum {
    INBUFSIZ = 8192,                // archive block buffer
    WSIZE = 0x8000,                 // the output chunk size
    SCRATCH_SIZE = WSIZE + 64,      // the message scratch area
    FILNAMSIZ = 1024,               // member name buffer: 1023 bytes and a NUL
    FILTERED_SIZE = 2 * FILNAMSIZ,  // a name through fnfilter, NUL included
    MSG_SCRATCH = 16384,            // messages are formatted into scratch[0..16K)
    BATCH_SIZE = 64,                // member_batch slots
    ANSWER_SIZE = 9,                // answers: 8 characters and a NUL
    WALK_LEVELS = 32,               // directory descriptors the path walk keeps open
};

// Messages are formatted at the start of scratch, and up to two filtered
// names go behind them.
static_assert(MSG_SCRATCH + 2 * FILTERED_SIZE <= SCRATCH_SIZE,
              "the message scratch and two filtered names fit the scratch area");

// disk_full: what the current member's writing came to.
enum {
    DISK_OK = 0,
    DISK_FULL_GO_ON = 1,  // a write failed; the user goes on with the next member
    DISK_FULL_STOP = 2,   // a write failed; the run stops after this member
};

// Statuses combine by keeping the worse.
static inline void raise_status(int *status, int r)
{
    if (r > *status)
        *status = r;
}

struct run_state;

// Results of the console callbacks: msg_fn says whether the text went out;
// input_fn gives no input; password_fn has no password to give.
enum {
    MSG_OK = 0,
    MSG_SHORT_WRITE = 1,
    INPUT_NONE = 0,
    PASSWORD_NONE = 5,
};

typedef int (*msg_fn_t)(run_state *pG, uint8_t *text, int len, unsigned flags);
typedef int (*input_fn_t)(run_state *pG, char *prompt, int *len, int flag);
typedef void (*pause_fn_t)(run_state *pG, const char *prompt, int flag);
typedef int (*password_fn_t)(run_state *pG);
// flush (the output sink) gives SINK_STOP when the member's output has
// reached its declared size and more was to come: the decoder stops.
enum { SINK_STOP = -1 };

// Decoded fixed part of a central directory entry.
struct central_entry {
    uint8_t made_by_version;
    uint8_t made_by_host;
    uint8_t needed_version;
    uint8_t needed_host;
    uint16_t flags;
    uint16_t method;
    uint16_t mod_time;
    uint16_t mod_date;
    uint32_t crc;
    uint64_t compressed_size;    // these three: 64-bit once a ZIP64 block
    uint64_t uncompressed_size;  // has replaced a saturated value
    uint16_t name_length;
    uint16_t extra_length;
    uint16_t comment_length;
    uint16_t disk_start;
    uint16_t internal_attr;
    uint32_t external_attr;
    uint64_t local_offset;
    uint8_t zip64_block;  // the extra field holds a ZIP64 block
};

// Decoded fixed part of a local file header.
struct local_entry {
    uint8_t needed_version;
    uint8_t needed_host;
    uint16_t flags;
    uint16_t method;
    uint16_t mod_time;
    uint16_t mod_date;
    uint32_t crc;
    uint64_t compressed_size;
    uint64_t uncompressed_size;
    uint16_t name_length;
    uint16_t extra_length;
};

// The end-of-central-directory record; a ZIP64 end record widens the
// counts, the size and the offset.
struct end_central {
    uint16_t disk_number;
    uint16_t cd_start_disk;
    uint64_t entries_this_disk;
    uint64_t entries_total;
    uint64_t cd_size;
    uint64_t cd_offset;
    uint16_t comment_length;
};

// What the batch keeps of one selected and admitted member.
struct member_info {
    int64_t local_offset;  // stored offset, before extra_bytes
    uint64_t compressed_size;
    uint64_t uncompressed_size;  // central value, for streamed members
    uint32_t crc;
    int host_system;  // 0..18, 18 for every value above
    int file_mode;
    unsigned encrypted : 1;
    unsigned text_file : 1;
    unsigned convert_text : 1;
    unsigned lowercase_name : 1;
    unsigned volume_label : 1;
    unsigned zip64 : 1;  // admitted as a ZIP64 member
};

struct run_state {
    // Option settings.
    int opt_text_conv;
    int opt_to_stdout;
    int opt_ignore_case;
    int opt_freshen;
    int opt_junk_paths;
    int opt_lowercase;
    int opt_more;
    int opt_never_overwrite;
    int opt_overwrite_all;
    int opt_quiet;
    int opt_test;
    int opt_hide_comment;
    int opt_update;
    int opt_keep_version;
    int opt_restore_owner;
    int opt_comment;
    int comment_pause_ok;

    // Member selection.
    char **include_patterns;
    int include_count;
    char **exclude_patterns;
    int exclude_count;
    int all_members;

    // Archive identity and input. Positions and sizes are 64-bit so that
    // files past 2 GiB work.
    const char *archive_path;
    int64_t archive_size;
    int in_fd;
    uint8_t *in_buf;
    uint8_t *in_hold;
    uint8_t *in_ptr;
    int in_count;
    int64_t in_block_offset;
    uint8_t local_sig[5];
    uint8_t central_sig[5];
    uint8_t end_sig[5];
    uint8_t zip64_end_sig[5];
    uint8_t zip64_locator_sig[5];
    uint8_t sig_buf[4];
    end_central end_record;
    int64_t end_record_offset;
    int64_t expected_end_offset;
    int64_t extra_bytes;
    int zip64_end;  // the archive has a ZIP64 end record
    const uint32_t *crc_table;
    struct stat stat_buf;

    // The compressed size of the member whose local header was read last.
    int64_t csize_left;

    // Current records and the batch.
    central_entry cur_central;
    local_entry cur_local;
    member_info member_batch[BATCH_SIZE];
    member_info *cur_member;

    // Where messages are formatted, names filtered and comment lines built;
    // no decoder's memory.
    uint8_t scratch[SCRATCH_SIZE];

    // Current member output.
    char filename[FILNAMSIZ];
    uint8_t *extra_field;
    uint32_t crc_value;
    uint8_t *out_buf;
    int disk_full;
    int first_chunk;
    int cr_pending;
    int is_symlink;
    FILE *out_file;
    char answer_buf[ANSWER_SIZE];
    // The bytes the member may still produce (its declared size), and
    // whether it tried to produce more.
    uint64_t out_room;
    int out_overrun;
    // A symbolic link's target is decoded here, never into a file.
    char *link_target;
    unsigned link_length;

    // Where the member goes: the descriptor of its directory and its last
    // path component (inside filename); new_out_fd is a file the overwrite
    // decision created there already, or -1.
    int out_dirfd;
    const char *out_leaf;
    int new_out_fd;

    // Console.
    msg_fn_t msg_fn;
    input_fn_t input_fn;
    pause_fn_t pause_fn;
    password_fn_t password_fn;
    int at_line_start;
    uint32_t lines_shown;
    int page_lines;
    int echo_fd;

    // Path builder, and the directories it walks: walk_fd[0] is the
    // extraction root, opened once; walk_fd[i] the directory whose path,
    // with its "/", is the first walk_end[i] bytes of walk_path. Every
    // file-system call goes through these descriptors, so a directory once
    // opened is never looked up by its path again. walk_cur is the level
    // the current walk has reached.
    int create_dirs;
    int walk_depth;
    int walk_cur;
    int walk_fd[WALK_LEVELS];
    uint16_t walk_end[WALK_LEVELS];
    char walk_path[FILNAMSIZ];
};

extern run_state G;

// Default pattern list: "*" and the end marker.
extern char *fnames[2];

run_state *globalsCtor();
int dorvel(int argc, char **argv);
void handler(int sig);

#endif
