// The batch driver: walks the central directory in batches of 64 admitted
// members, selects by pattern, finds and reads each local header, and hands
// members on; at the end reports patterns and the test summary.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "archive/zip_format.h"
#include "console/console.h"
#include "extract/extract.h"
#include "extract/overlap.h"
#include "extract/overwrite.h"
#include "extract/parallel.h"
#include "match/match.h"

const char CentSigMsg[] = "error:  expected central file header signature not found (file #%u).\n";
const char FilenameNotMatched[] = "caution: filename not matched:  %s\n";
const char ExclFilenameNotMatched[] = "caution: excluded filename not matched:  %s\n";
static const char BadOffsetMsg[] = "file #%lld:  bad zipfile offset (%s):  %lld\n";

// State of one run of the driver.
struct driver {
    int status;
    int64_t member_number;
    uint64_t skipped_count;
    int64_t saved_extra_bytes;
    int *include_matched;
    int *exclude_matched;
    uint64_t entries_left;
    int batch_count;
    int64_t batch_base;
    dir_list dirs;
    entry_starts starts;
    // The member being extracted: it stays current (G.cur_member) after.
    member_job job;
};

// Setting (not raising) the status must not lose what members still out
// would add before it.
static void set_to(driver *d, int r)
{
    parallel_drain();
    d->status = r;
}

// Walks a pattern list; the index of the first pattern that matches, or -1.
static int first_match(char **patterns)
{
    for (int i = 0; patterns[i]; i++)
        if (match(G.filename, patterns[i], G.opt_ignore_case))
            return i;
    return -1;
}

static bool selected(driver *d)
{
    if (G.all_members)
        return true;
    int i = first_match(G.include_patterns);
    if (i < 0)
        return false;
    if (d->include_matched)
        d->include_matched[i] = 1;
    i = first_match(G.exclude_patterns);
    if (i < 0)
        return true;
    if (d->exclude_matched)
        d->exclude_matched[i] = 1;
    return false;
}

// Reads one variable-length field of a central entry or local header;
// true when the record is damaged (the message says which). A warning
// counts and lets the record go on.
static bool read_field(driver *d, unsigned length, int mode, const char *fmt, unsigned flags,
                       const char *where)
{
    int r = do_string(length, mode);
    raise_status(&d->status, r);
    if (r == STATUS_OK || r == STATUS_WARN)
        return false;
    Info(flags, fmt, FnFilter(G.filename), where);
    return true;
}

static const char BadNameMsg[] = "%s:  bad filename length (%s)\n";
static const char BadExtraMsg[] = "%s:  bad extra field length (%s)\n";
static const char BadZip64Msg[] = "%s:  ZIP64 extra field missing or too short (%s)\n";

// Reads central entries into member_batch until 64 are admitted or the
// directory ends; an error stops the directory for good.
static void read_batch(driver *d)
{
    d->batch_count = 0;
    while (d->entries_left > 0 && d->batch_count < BATCH_SIZE) {
        d->entries_left--;
        G.cur_member = &G.member_batch[d->batch_count];
        int sig = read_signature(G.central_sig);
        if (sig == SIG_NONE) {
            set_to(d, STATUS_EOF);
            d->entries_left = 0;
            break;
        }
        if (sig != SIG_MATCH) {
            Info(OUT_ERROR | OUT_TO_STDERR, CentSigMsg, (unsigned)d->batch_count);
            Info(OUT_ERROR | OUT_TO_STDERR, "%s", ReportMsg);
            set_to(d, STATUS_BADERR);
            d->entries_left = 0;
            break;
        }
        int r = process_cdir_file_hdr();
        if (r != STATUS_OK) {
            set_to(d, r);
            d->entries_left = 0;
            break;
        }
        if (read_field(d, G.cur_central.name_length, FIELD_NAME, BadNameMsg,
                       OUT_ERROR | OUT_TO_STDERR, "central") ||
            read_field(d, G.cur_central.extra_length, FIELD_EXTRA, BadExtraMsg,
                       OUT_ERROR | OUT_TO_STDERR, "central") ||
            read_field(d, G.cur_central.comment_length, FIELD_SKIP,
                       "%s:  bad file comment length\n",
                       OUT_ERROR | OUT_NEWLINE_BEFORE | OUT_TO_STDERR, "")) {
            d->entries_left = 0;
            break;
        }
        if (!selected(d))
            continue;
        if (central_zip64()) {
            Info(OUT_ERROR | OUT_TO_STDERR, BadZip64Msg, FnFilter(G.filename), "central");
            raise_status(&d->status, STATUS_ERR);
            continue;
        }
        if (admit_member())
            d->batch_count++;
        else
            d->skipped_count++;
    }
}

// Results of find_local_header.
enum {
    LOCAL_FOUND = 0,    // the input stands behind the member's local signature
    LOCAL_ABANDON = 1,  // go on with the next member
    LOCAL_STOP = 2,     // the driver stops with the status in *early
};

// Positions the input behind the local signature of cur_member.
static int find_local_header(driver *d, int *early)
{
    int64_t request = G.cur_member->local_offset + G.extra_bytes;
    if (request < 0) {
        report_seek_error(OUT_ERROR | OUT_TO_STDERR);
        if (d->member_number == 0 && G.extra_bytes != 0) {
            Info(OUT_ERROR | OUT_TO_STDERR, "  (attempting to re-compensate)\n");
            set_to(d, STATUS_ERR);
            d->saved_extra_bytes = G.extra_bytes;
            G.extra_bytes = 0;
            request = G.cur_member->local_offset;
            if (request < 0) {
                set_to(d, report_seek_error(OUT_ERROR | OUT_TO_STDERR));
                return LOCAL_ABANDON;
            }
        } else {
            set_to(d, STATUS_BADERR);
            return LOCAL_ABANDON;
        }
    }
    if (seek_archive(request) != STATUS_OK) {
        Info(OUT_ERROR | OUT_TO_STDERR, BadOffsetMsg, (long long)d->member_number, "lseek",
             (long long)(request - request % INBUFSIZ));
        set_to(d, STATUS_BADERR);
        return LOCAL_ABANDON;
    }
    int sig = read_signature(G.local_sig);
    if (sig == SIG_NONE) {
        Info(OUT_ERROR | OUT_TO_STDERR, BadOffsetMsg, (long long)d->member_number, "EOF",
             (long long)request);
        set_to(d, STATUS_BADERR);
        return LOCAL_ABANDON;
    }
    if (sig == SIG_MATCH)
        return LOCAL_FOUND;

    Info(OUT_ERROR | OUT_TO_STDERR, BadOffsetMsg, (long long)d->member_number, "local header sig",
         (long long)request);
    set_to(d, STATUS_ERR);
    bool retry = (d->member_number == 0 && G.extra_bytes != 0) ||
                 (G.extra_bytes == 0 && d->saved_extra_bytes != 0);
    if (!retry)
        return LOCAL_ABANDON;

    // The stub compensation may be wrong for local offsets: toggle it.
    Info(OUT_ERROR | OUT_TO_STDERR, "  (attempting to re-compensate)\n");
    if (G.extra_bytes != 0) {
        d->saved_extra_bytes = G.extra_bytes;
        G.extra_bytes = 0;
    } else {
        G.extra_bytes = d->saved_extra_bytes;
    }
    int64_t second = G.cur_member->local_offset + G.extra_bytes;
    if (second < 0) {
        *early = report_seek_error(OUT_TO_STDERR);
        return LOCAL_STOP;
    }
    if (seek_archive(second) != STATUS_OK) {
        *early = STATUS_EOF;
        return LOCAL_STOP;
    }
    sig = read_signature(G.local_sig);
    if (sig == SIG_NONE) {
        Info(OUT_ERROR | OUT_TO_STDERR, BadOffsetMsg, (long long)d->member_number, "EOF",
             (long long)request);
        set_to(d, STATUS_BADERR);
        return LOCAL_ABANDON;
    }
    if (sig != SIG_MATCH) {
        Info(OUT_ERROR | OUT_TO_STDERR, BadOffsetMsg, (long long)d->member_number,
             "local header sig", (long long)request);
        set_to(d, STATUS_BADERR);
        return LOCAL_ABANDON;
    }
    return LOCAL_FOUND;
}

// Reads the local header, name and extra field; true to go on.
static bool read_local_header(driver *d)
{
    int r = process_local_file_hdr();
    if (r != STATUS_OK) {
        Info(OUT_ERROR | OUT_NEWLINE_BEFORE | OUT_TO_STDERR, "file #%lld:  bad local header\n",
             (long long)d->member_number);
        set_to(d, r);
        return false;
    }
    if (read_field(d, G.cur_local.name_length, FIELD_NAME, BadNameMsg, OUT_ERROR | OUT_TO_STDERR,
                   "local"))
        return false;
    free(G.extra_field);
    G.extra_field = nullptr;
    if (read_field(d, G.cur_local.extra_length, FIELD_EXTRA, BadExtraMsg, OUT_ERROR | OUT_TO_STDERR,
                   "local"))
        return false;
    if (local_zip64()) {
        Info(OUT_ERROR | OUT_TO_STDERR, BadZip64Msg, FnFilter(G.filename), "local");
        raise_status(&d->status, STATUS_ERR);
        return false;
    }
    return true;
}

// A member whose local header and data share bytes with another entry or
// with the central directory is refused: true to go on with it.
static bool span_clear(driver *d)
{
    int64_t start = G.cur_member->local_offset;
    int64_t header = SIG_SIZE + LREC_SIZE + G.cur_local.name_length + G.cur_local.extra_length;
    // No member's data can be longer than a file may be: a larger size
    // reaches the central directory all the same.
    uint64_t csize = G.cur_local.compressed_size;
    int64_t end =
        start + header + (csize < (uint64_t)INT64_MAX / 4 ? (int64_t)csize : INT64_MAX / 4);
    int r = span_conflict(&d->starts, start, end);
    if (r == SPAN_CLEAR)
        return true;
    Info(OUT_ERROR | OUT_TO_STDERR,
         r == SPAN_OVERLAPS_MEMBER ? "error:  %s overlaps another member; skipped\n"
                                   : "error:  %s runs into the central directory; skipped\n",
         FnFilter(G.filename));
    raise_status(&d->status, STATUS_ERR);
    return false;
}

// Processes the members of the batch; true when the driver must return at
// once with *early.
static bool process_batch(driver *d, int *early)
{
    int64_t saved_offset = G.in_block_offset;
    uint8_t *saved_ptr = G.in_ptr;
    int saved_count = G.in_count;

    // Members that carry no real work stay here: handing them out costs
    // more than it gains.
    uint64_t compressed = 0;
    for (int i = 0; i < d->batch_count; i++)
        compressed += G.member_batch[i].compressed_size;
    parallel_batch(compressed, d->batch_count);

    for (int i = 0; i < d->batch_count; i++) {
        d->member_number = d->batch_base + i;
        G.cur_member = &G.member_batch[i];
        int found = find_local_header(d, early);
        if (found == LOCAL_STOP) {
            parallel_drain();
            return true;
        }
        if (found == LOCAL_ABANDON || !read_local_header(d) || !span_clear(d))
            continue;
        if (!G.opt_test && !G.opt_to_stdout &&
            decide_overwrite(&d->dirs, &d->status) == DECIDE_SKIP)
            continue;
        make_job(&d->job);
        if (parallel_dispatch(&d->job))
            continue;
        parallel_drain();
        raise_status(&d->status, extract_one_member(&d->job));
        if (G.disk_full == DISK_FULL_STOP) {
            *early = d->status;
            return true;
        }
    }

    // Back to where the central directory reading stopped. The block read
    // again is the one read before, so the saved pointer and count describe
    // it, once the read gives at least the bytes they cover; that matters
    // only when more entries are to be read.
    ssize_t covered = (saved_ptr - G.in_buf) + saved_count;
    ssize_t reread = -1;
    if (lseek(G.in_fd, saved_offset, SEEK_SET) == saved_offset)
        reread = read(G.in_fd, G.in_buf, INBUFSIZ);
    if (d->entries_left > 0 && (reread < 0 || reread < covered)) {
        parallel_drain();
        Info(OUT_ERROR | OUT_TO_STDERR, "error:  zipfile read error\n");
        raise_status(&d->status, STATUS_BADERR);
        *early = d->status;
        return true;
    }
    G.in_block_offset = saved_offset;
    G.in_ptr = saved_ptr;
    G.in_count = saved_count;
    d->batch_base += BATCH_SIZE;
    return false;
}

static void test_summary(driver *d, int64_t processed)
{
    if (d->status != STATUS_OK)
        Info(0, "At least one %serror was detected in %s.\n",
             d->status == STATUS_WARN ? "warning-" : "", G.archive_path);
    else if (processed == 0)
        Info(0, "Caution:  zero files tested in %s.\n", G.archive_path);
    else if (G.all_members && d->skipped_count == 0)
        Info(0, "No errors detected in compressed data of %s.\n", G.archive_path);
    else
        Info(0, "No errors detected in %s for the %lld file%s tested.\n", G.archive_path,
             (long long)processed, processed == 1 ? "" : "s");
    if (d->skipped_count > 0)
        Info(0, "%lld file%s skipped because of unsupported compression or encoding.\n",
             (long long)d->skipped_count, d->skipped_count == 1 ? "" : "s");
}

static void release(driver *d)
{
    release_entry_starts(&d->starts);
    free(d->include_matched);
    free(d->exclude_matched);
    d->include_matched = d->exclude_matched = nullptr;
    free_dir_records(&d->dirs);
}

int extract_or_test_files()
{
    driver d;
    memset(&d, 0, sizeof d);
    d.member_number = -1;
    G.cur_member = G.member_batch;
    d.entries_left = G.end_record.entries_total;

    // A ZIP64 count is bounded by the directory's size (zip64_end_record);
    // here by what the address space can hold.
    uint64_t total = G.end_record.entries_total;
    d.dirs.records = total <= SIZE_MAX / sizeof(dir_record)
                         ? (dir_record *)malloc((total ? total : 1) * sizeof(dir_record))
                         : nullptr;
    if (!d.dirs.records)
        Info(OUT_ERROR | OUT_TO_STDERR,
             "warning: can't alloc memory for dir times/permissions/UIDs/GIDs\n");
    d.dirs.enabled = d.dirs.records != nullptr;
    if (G.include_count > 0)
        d.include_matched = (int *)calloc(G.include_count, sizeof(int));
    if (G.exclude_count > 0)
        d.exclude_matched = (int *)calloc(G.exclude_count, sizeof(int));
    if (!collect_entry_starts(&d.starts)) {
        Info(OUT_ERROR | OUT_TO_STDERR,
             "error:  not enough memory to check where the members lie\n");
        release(&d);
        return STATUS_MEM;
    }

    parallel_begin(&d.status, memory_per_process(&d.starts.memory));
    int early;
    while (d.entries_left > 0) {
        read_batch(&d);
        if (process_batch(&d, &early)) {
            parallel_end();
            release(&d);
            return early;
        }
    }

    parallel_end();
    apply_dir_attributes(&d.dirs, &d.status);
    if (d.include_matched) {
        for (int i = 0; i < G.include_count; i++) {
            if (d.include_matched[i])
                continue;
            Info(OUT_TO_STDERR, FilenameNotMatched, G.include_patterns[i]);
            if (d.status == STATUS_OK || d.status == STATUS_WARN)
                d.status = STATUS_NOMATCH;
        }
    }
    if (d.exclude_matched) {
        for (int i = 0; i < G.exclude_count; i++)
            if (!d.exclude_matched[i])
                Info(OUT_ERROR | OUT_TO_STDERR, ExclFilenameNotMatched, G.exclude_patterns[i]);
    }
    release(&d);

    int64_t processed = d.member_number + 1;
    if (G.opt_test && G.opt_quiet < 2)
        test_summary(&d, processed);

    if (processed == 0 && d.status <= STATUS_WARN)
        return d.skipped_count > 0 ? STATUS_UNSUPPORTED : STATUS_NOMATCH;
    if (processed > 0 && d.status == STATUS_OK && d.skipped_count > 0)
        return STATUS_WARN;
    return d.status;
}
