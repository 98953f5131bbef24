// Opening the program's own file, finding the end record, compensating for
// the stub in front of the archive, and finding the central directory.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "archive/archive.h"
#include "archive/zip_format.h"
#include "console/console.h"

const char ReportMsg[] = "  (please check that you have transferred or created the zipfile in the\n"
                         "  appropriate BINARY mode and that you have compiled Dorvel properly)\n";

enum { END_SEARCH_LEN = 66000 };

// Only the two-byte tails are stored, so the stub's own bytes never hold a
// complete signature for the backward search to trip over. They are read
// as volatile: a compiler that knew their values would fold each whole
// signature into one immediate store, and the code would hold it after all.
static const volatile uint8_t local_tail[2] = {LOCAL_SIG_TAIL_0, LOCAL_SIG_TAIL_1};
static const volatile uint8_t central_tail[2] = {CENTRAL_SIG_TAIL_0, CENTRAL_SIG_TAIL_1};
static const volatile uint8_t end_tail[2] = {END_SIG_TAIL_0, END_SIG_TAIL_1};
static const volatile uint8_t zip64_end_tail[2] = {ZIP64_END_SIG_TAIL_0, ZIP64_END_SIG_TAIL_1};
static const volatile uint8_t zip64_locator_tail[2] = {ZIP64_LOCATOR_SIG_TAIL_0,
                                                       ZIP64_LOCATOR_SIG_TAIL_1};

static void make_sig(uint8_t *sig, const volatile uint8_t *tail)
{
    sig[0] = SIG_LEAD_0;
    sig[1] = SIG_LEAD_1;
    sig[2] = tail[0];
    sig[3] = tail[1];
    sig[4] = 0;
}

void make_signatures()
{
    make_sig(G.local_sig, local_tail);
    make_sig(G.central_sig, central_tail);
    make_sig(G.end_sig, end_tail);
    make_sig(G.zip64_end_sig, zip64_end_tail);
    make_sig(G.zip64_locator_sig, zip64_locator_tail);
}

int open_input_file()
{
    G.in_fd = open(G.archive_path, O_RDONLY);
    if (G.in_fd < 0) {
        Info(OUT_ERROR | OUT_TO_STDERR, "error:  can't open zipfile [ %s ]\n", G.archive_path);
        return OPEN_FAILED;
    }
    return OPEN_OK;
}

// Scans from last down to first for the end signature; the comparison may
// run into the hold bytes behind the block.
static uint8_t *scan_for_end(uint8_t *first, uint8_t *last)
{
    for (uint8_t *p = last; p >= first; p--)
        if (*p == SIG_LEAD_0 && memcmp(p, G.end_sig, SIG_SIZE) == 0)
            return p;
    return nullptr;
}

static bool found_at(uint8_t *p)
{
    G.in_count -= (int)(p - G.in_buf);
    G.in_ptr = p;
    return true;
}

// Backward search for the end record; on success the input stands on it.
static bool search_end_record(int search_len)
{
    if (G.archive_size <= INBUFSIZ) {
        lseek(G.in_fd, 0, SEEK_SET);
        G.in_count = (int)read(G.in_fd, G.in_buf, (size_t)G.archive_size);
        if (G.in_count != G.archive_size || G.archive_size < END_RECORD_SIZE)
            return false;
        uint8_t *p = scan_for_end(G.in_buf, G.in_buf + G.archive_size - END_RECORD_SIZE);
        return p ? found_at(p) : false;
    }

    int tail = (int)(G.archive_size % INBUFSIZ);
    // Hold bytes of a block below an unread tail have nothing to hold.
    memset(G.in_hold, 0, 4);
    // A tail no longer than the record's fields behind its signature is
    // not searched on its own: the search starts in the block below.
    if (tail <= (int)(END_RECORD_SIZE - SIG_SIZE)) {
        G.in_block_offset = G.archive_size - tail;
    } else {
        G.in_block_offset = lseek(G.in_fd, G.archive_size - tail, SEEK_SET);
        G.in_count = (int)read(G.in_fd, G.in_buf, tail);
        if (G.in_count != tail)
            return false;
        uint8_t *p = scan_for_end(G.in_buf, G.in_buf + tail - END_RECORD_SIZE);
        memcpy(G.in_hold, G.in_buf, 3);
        if (p)
            return found_at(p);
    }
    int blocks = (search_len - tail + INBUFSIZ - 1) / INBUFSIZ;
    for (int i = 1; i <= blocks; i++) {
        G.in_block_offset -= INBUFSIZ;
        lseek(G.in_fd, G.in_block_offset, SEEK_SET);
        G.in_count = (int)read(G.in_fd, G.in_buf, INBUFSIZ);
        if (G.in_count != INBUFSIZ)
            return false;
        uint8_t *p = scan_for_end(G.in_buf, G.in_buf + INBUFSIZ - 1);
        memcpy(G.in_hold, G.in_buf, 3);
        if (p)
            return found_at(p);
    }
    return false;
}

static int locate_end_record(int search_len)
{
    if (!search_end_record(search_len)) {
        if (G.opt_quiet)
            Info(OUT_ERROR | OUT_TO_STDERR, "[%s]\n", G.archive_path);
        Info(OUT_ERROR | OUT_TO_STDERR, "  End-of-central-directory signature not found.\n");
        return STATUS_ERR;
    }
    G.end_record_offset = G.in_block_offset + (G.in_ptr - G.in_buf);
    // The signature may lie in a block whose record runs past the file's end.
    uint8_t rec[END_RECORD_SIZE];
    if (readbuf(rec, END_RECORD_SIZE) != END_RECORD_SIZE)
        return STATUS_EOF;
    end_central *e = &G.end_record;
    e->disk_number = makeword(rec + 4);
    e->cd_start_disk = makeword(rec + 6);
    e->entries_this_disk = makeword(rec + 8);
    e->entries_total = makeword(rec + 10);
    e->cd_size = makelong(rec + 12);
    e->cd_offset = makelong(rec + 16);
    e->comment_length = makeword(rec + 20);
    G.expected_end_offset = (int64_t)e->cd_offset + e->cd_size;
    return STATUS_OK;
}

// The end record stands in the last 66000 bytes, or the whole file.
static int end_search_len()
{
    return G.archive_size < END_SEARCH_LEN ? (int)G.archive_size : END_SEARCH_LEN;
}

int64_t archive_start()
{
    if (locate_end_record(end_search_len()) != STATUS_OK || zip64_end_record() != 0)
        return -1;
    return G.end_record_offset - G.expected_end_offset;
}

// STATUS_OK, or STATUS_WARN when the comment ended early.
static int dv_end_central()
{
    if (G.end_record.comment_length == 0)
        return STATUS_OK;
    if (!(G.opt_comment > 0 || (!G.opt_hide_comment && !G.opt_quiet)))
        return STATUS_OK;
    if (do_string(G.end_record.comment_length, FIELD_SHOW) != STATUS_OK) {
        Info(OUT_ERROR | OUT_TO_STDERR, "\ncaution:  zipfile comment truncated\n");
        return STATUS_WARN;
    }
    return STATUS_OK;
}

// Seeks to the central directory at the given offset and reads its first
// signature; true when it is there. *status tells a failed seek from a
// signature that is not there (STATUS_OK).
static bool central_sig_at(int64_t pos, int *status)
{
    if (pos < 0) {
        *status = report_seek_error(OUT_TO_STDERR);
        return false;
    }
    if (seek_archive(pos) != STATUS_OK) {
        *status = STATUS_EOF;
        return false;
    }
    *status = STATUS_OK;
    return read_signature(G.central_sig) == SIG_MATCH;
}

bool find_central_directory(int *status)
{
    int r = locate_end_record(end_search_len());
    if (r != STATUS_OK) {
        *status = r;
        return false;
    }
    *status = dv_end_central();
    if (G.opt_comment > 0)
        return false;

    r = zip64_end_record();
    if (r != 0) {
        raise_status(status, r);
        return false;
    }
    G.extra_bytes = G.end_record_offset - G.expected_end_offset;
    if (G.extra_bytes < 0) {
        Info(OUT_ERROR | OUT_TO_STDERR,
             "error [%s]:  missing %lld bytes in zipfile\n  (attempting to process anyway)\n",
             G.archive_path, (long long)-G.extra_bytes);
        *status = STATUS_ERR;
    } else if (G.extra_bytes > 0 && G.end_record.cd_offset == 0 && G.end_record.cd_size != 0) {
        Info(OUT_ERROR | OUT_TO_STDERR,
             "error [%s]:  NULL central directory offset\n  (attempting to process anyway)\n",
             G.archive_path);
        // The classic field is 32 bits wide; a ZIP64 one is not.
        G.end_record.cd_offset = G.zip64_end ? (uint64_t)G.extra_bytes : (uint32_t)G.extra_bytes;
        G.extra_bytes = 0;
        *status = STATUS_ERR;
    }

    // An empty directory at the archive's start (the same test as where
    // the end record would stand, but for the ZIP64 records in between).
    if (G.end_record.cd_offset == 0 && G.end_record.cd_size == 0) {
        Info(OUT_ERROR | OUT_TO_STDERR, "warning [%s]:  zipfile is empty\n", G.archive_path);
        raise_status(status, STATUS_WARN);
        return false;
    }

    if (!central_sig_at((int64_t)G.end_record.cd_offset + G.extra_bytes, &r)) {
        if (r != STATUS_OK) {
            *status = r;
            return false;
        }
        // Not where the stub compensation says: try the stored offset alone.
        G.extra_bytes = 0;
        if (!central_sig_at((int64_t)G.end_record.cd_offset, &r)) {
            if (r == STATUS_OK) {
                Info(OUT_ERROR | OUT_TO_STDERR,
                     "error [%s]:  start of central directory not found;\n  zipfile corrupt.\n%s",
                     G.archive_path, ReportMsg);
                r = STATUS_BADERR;
            }
            *status = r;
            return false;
        }
        *status = STATUS_ERR;
    }
    // Back to the signature that central_sig_at found, for the driver to read.
    if (seek_archive((int64_t)G.end_record.cd_offset + G.extra_bytes) != STATUS_OK) {
        *status = STATUS_EOF;
        return false;
    }
    return true;
}
