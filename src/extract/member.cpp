// One member from its compressed bytes to a file, standard output, or a
// test verdict.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "archive/zip_format.h"
#include "console/console.h"
#include "extract/extract.h"
#include "extract/methods.h"
#include "unix/unix.h"

static const char ProgressLine[] = "%8sing: %-22s  %s%s";

static int can_be_link(int host)
{
    return host == HOST_UNIX || host == HOST_ATARI || host == HOST_BEOS;
}

// The [text]/[binary]/[empty] mark, shown with exactly one -a.
static const char *text_mark(int stored)
{
    if (G.opt_text_conv != 1)
        return "";
    if (stored && G.cur_local.uncompressed_size == 0)
        return "[empty] ";
    return G.cur_member->text_file ? "[text]  " : "[binary]";
}

static void progress(const char *word, const char *mark)
{
    Info(0, ProgressLine, word, FnFilter(G.filename), mark, G.opt_to_stdout ? "\n" : "");
}

// The member's output goes through flush in pieces that the text
// conversion's buffer holds.
static int sink_put(decode_sink *, const uint8_t *bytes, size_t len)
{
    while (len > 0) {
        unsigned long n = len < (size_t)WSIZE ? len : (size_t)WSIZE;
        if (flush(bytes, n) == SINK_STOP)
            return 1;
        bytes += n;
        len -= n;
    }
    return 0;
}

// Decodes the member with its method; a DECODE_* result.
static int decode_member(const method_row *m, const member_job *job)
{
    member_reader reader;
    decode_context ctx = {};
    open_member_reader(&reader, &ctx.in, job->data_pos, job->csize, job->share_block);
    ctx.out.put = sink_put;
    ctx.out_size = job->local.uncompressed_size;
    ctx.gp_flags = job->local.flags;
    int r = decode_with(m, &ctx);
    close_member_reader(&reader);
    if (r != DECODE_OK && r != DECODE_SINK_FULL && ctx.note && !G.opt_quiet)
        Info(OUT_TO_STDERR, "%s", ctx.note);
    return r;
}

void make_job(member_job *job)
{
    job->info = *G.cur_member;
    job->local = G.cur_local;
    job->data_pos = G.in_block_offset + (G.in_ptr - G.in_buf);
    job->csize = G.csize_left;
    job->share_block = true;
    job->out_fd = G.new_out_fd;
    job->out_dirfd = G.out_dirfd;
    job->leaf = G.out_leaf ? (unsigned)(G.out_leaf - G.filename) : 0;
    job->extra = G.extra_field;
    job->extra_len = G.extra_field ? G.cur_local.extra_length : 0;
    strcpy(job->name, G.filename);
}

void save_current(current_member *c)
{
    strcpy(c->filename, G.filename);
    c->local = G.cur_local;
    c->member = G.cur_member;
    c->extra = G.extra_field;
    c->st = G.stat_buf;
    c->new_out_fd = G.new_out_fd;
    c->out_dirfd = G.out_dirfd;
    c->out_leaf = G.out_leaf;
}

void restore_current(const current_member *c)
{
    strcpy(G.filename, c->filename);
    G.cur_local = c->local;
    G.cur_member = c->member;
    G.extra_field = c->extra;
    G.stat_buf = c->st;
    G.new_out_fd = c->new_out_fd;
    G.out_dirfd = c->out_dirfd;
    G.out_leaf = c->out_leaf;
}

// The one place a member becomes the current one.
static void make_current(member_job *job)
{
    strcpy(G.filename, job->name);
    G.cur_member = &job->info;
    G.cur_local = job->local;
    G.extra_field = (uint8_t *)job->extra;
    G.new_out_fd = job->out_fd;
    G.out_dirfd = job->out_dirfd;
    G.out_leaf = G.filename + job->leaf;
    G.disk_full = DISK_OK;
}

// Finishes the member's file; the close_outfile bits. A write error that
// shows only at the close is a write error.
static int finish_file(int *status)
{
    int whole = *status == STATUS_OK && G.disk_full == DISK_OK && G.crc_value == G.cur_local.crc;
    int r = close_outfile(whole);
    if ((r & OUTFILE_WRITE_FAILED) && G.disk_full == DISK_OK)
        ask_after_write_error();
    if (r & OUTFILE_REPLACE_FAILED)
        raise_status(status, STATUS_DISK);
    return r;
}

// A link that was not made counts once its line is complete; a file that
// was to be replaced and stays is named.
static int member_done(int status, int finished)
{
    if (finished & OUTFILE_LINK_FAILED)
        raise_status(&status, STATUS_WARN);
    if (finished & OUTFILE_OLD_KEPT)
        Info(OUT_WARNING | OUT_NEWLINE_BEFORE | OUT_TO_STDERR,
             "warning:  %s not replaced; the old file was kept\n", FnFilter(G.filename));
    return status;
}

int becomes_link()
{
    const member_info *m = G.cur_member;
    return (m->file_mode & S_IFMT) == S_IFLNK && can_be_link(m->host_system) && !G.opt_test &&
           !G.opt_to_stdout && G.cur_local.uncompressed_size != 0;
}

// Ordered work stays on the driver: a path that existed, a link, an
// unknown method.
int may_run_ahead(const member_job *job)
{
    if (G.opt_test)
        return 1;
    const method_row *m = find_method(job->local.method);
    return job->out_fd >= 0 && !becomes_link() && m && m->runs_ahead;
}

int extract_one_member(member_job *job)
{
    make_current(job);
    int status = STATUS_OK;
    G.crc_value = 0;
    G.first_chunk = 1;
    G.out_room = G.cur_local.uncompressed_size;
    G.out_overrun = 0;
    G.is_symlink = becomes_link();
    const method_row *m = find_method(G.cur_local.method);

    if (G.opt_test) {
        if (!G.opt_quiet)
            progress("test", "");
    } else if (G.opt_to_stdout) {
        G.out_file = stdout;
    } else if (!m) {
        // Nothing of the member can be written, so the file it would
        // replace stays.
        discard_new_outfile();
    } else if (open_outfile() != OUTFILE_OK) {
        return STATUS_DISK;
    }

    if (!m) {
        Info(OUT_ERROR | OUT_TO_STDERR, "%s:  unknown compression method\n", FnFilter(G.filename));
        G.out_file = nullptr;
        return STATUS_WARN;
    }
    if (!G.opt_test && !G.opt_quiet) {
        if (m->copies && G.is_symlink)
            Info(0, ProgressLine, "link", FnFilter(G.filename), "", "");
        else
            progress(m->word, text_mark(m->copies));
    }
    int r = decode_member(m, job);
    if (r == DECODE_TOO_BIG || r == DECODE_UNSUPPORTED) {
        // A sound member this program will not decode: nothing of it was
        // written, and a file it would replace is untouched.
        if (r == DECODE_TOO_BIG)
            Info(OUT_ERROR | OUT_NEWLINE_BEFORE | OUT_TO_STDERR,
                 "  error:  %s:  needs a window over %u MiB; not decoded\n", FnFilter(G.filename),
                 (unsigned)(m->window_max >> 20));
        else
            Info(OUT_ERROR | OUT_NEWLINE_BEFORE | OUT_TO_STDERR,
                 "  error:  %s:  needs a dictionary or a format version this program lacks; "
                 "not decoded\n",
                 FnFilter(G.filename));
        status = STATUS_ERR;
    } else if (r != DECODE_OK && r != DECODE_SINK_FULL) {
        int no_memory = r == DECODE_NO_MEMORY;
        const char *why = no_memory ? "not enough memory to " : "invalid compressed data to ";
        if (G.opt_quiet)
            Info(OUT_ERROR | OUT_TO_STDERR, "  error:  %s%s %s\n", why, m->verb,
                 FnFilter(G.filename));
        else
            Info(OUT_ERROR | OUT_TO_STDERR, "\n  error:  %s%s\n", why, m->verb);
        status = no_memory ? STATUS_MEM_DECOMP : STATUS_ERR;
    }
    // The decoding stopped where the declared size ran out; the bytes up
    // to there stay, as after bad data.
    if (G.out_overrun) {
        Info(OUT_ERROR | OUT_NEWLINE_BEFORE | OUT_TO_STDERR,
             "  error:  %s:  more data than the declared size of %llu bytes\n",
             FnFilter(G.filename), (unsigned long long)G.cur_local.uncompressed_size);
        status = STATUS_ERR;
    }

    int finished = OUTFILE_OK;
    if (!G.opt_test && !G.opt_to_stdout)
        finished = finish_file(&status);

    if (G.disk_full != DISK_OK) {
        status = STATUS_WARN;
        if (G.disk_full == DISK_FULL_STOP) {
            // Standard output has had its one message already.
            if (!G.opt_to_stdout && !(finished & OUTFILE_OLD_KEPT))
                Info(OUT_ERROR | OUT_NEWLINE_BEFORE | OUT_TO_STDERR,
                     "warning:  %s is probably truncated\n", FnFilter(G.filename));
            status = STATUS_DISK;
        }
    }
    if (status > STATUS_WARN)
        return member_done(status, finished);

    if (G.crc_value == G.cur_local.crc) {
        if (G.opt_test) {
            if (!G.opt_quiet)
                Info(0, " OK\n");
        } else if (!G.opt_quiet && status == STATUS_OK) {
            Info(0, "\n");
        }
    } else {
        if (G.opt_quiet)
            Info(OUT_ERROR | OUT_TO_STDERR, "%-22s ", FnFilter(G.filename));
        Info(OUT_ERROR | OUT_TO_STDERR, " bad CRC %08lx  (should be %08lx)\n",
             (unsigned long)G.crc_value, (unsigned long)G.cur_local.crc);
        status = STATUS_ERR;
    }
    return member_done(status, finished);
}
