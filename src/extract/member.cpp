// One member from its compressed bytes to a file, standard output, or a
// test verdict.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "archive/zip_format.h"
#include "console/console.h"
#include "extract/extract.h"
#include "extract/parallel.h"
#include "inflate/inflate.h"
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

static void copy_stored()
{
    G.copy_ptr = G.window;
    G.copy_count = 0;
    // Bytes already in the member's part of the buffer move as a block;
    // next_byte refills it, and ends the member with -1.
    while (G.disk_full == DISK_OK && !G.out_overrun) {
        if (G.in_count > 0) {
            unsigned n = WSIZE - G.copy_count;
            if (n > (unsigned)G.in_count)
                n = (unsigned)G.in_count;
            memcpy(G.copy_ptr, G.in_ptr, n);
            G.in_ptr += n;
            G.in_count -= (int)n;
            G.copy_ptr += n;
            G.copy_count += n;
        } else {
            int b = next_byte();
            if (b == MEMBER_END)
                break;
            *G.copy_ptr++ = (uint8_t)b;
            G.copy_count++;
        }
        if (G.copy_count == WSIZE) {
            G.sink_fn(G.window, WSIZE);
            G.copy_ptr = G.window;
            G.copy_count = 0;
        }
    }
    if (G.copy_count > 0)
        G.sink_fn(G.window, G.copy_count);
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
    undefer_input();
    return status;
}

int becomes_link()
{
    const member_info *m = G.cur_member;
    return (m->file_mode & S_IFMT) == S_IFLNK && can_be_link(m->host_system) && !G.opt_test &&
           !G.opt_to_stdout && G.cur_local.uncompressed_size != 0;
}

int extract_one_member()
{
    int status = STATUS_OK;
    G.crc_value = 0;
    G.first_chunk = 1;
    G.out_room = G.cur_local.uncompressed_size;
    G.out_overrun = 0;
    G.is_symlink = becomes_link();
    int method = G.cur_local.method;
    int decodable = method == METHOD_STORED || method == METHOD_DEFLATED;

    if (G.opt_test) {
        if (!G.opt_quiet)
            progress("test", "");
    } else if (G.opt_to_stdout) {
        G.out_file = stdout;
    } else if (!decodable) {
        // Nothing of the member can be written, so the file it would
        // replace stays.
        discard_new_outfile();
    } else if (open_outfile() != OUTFILE_OK) {
        return STATUS_DISK;
    }

    defer_leftover_input();
    int verbose = !G.opt_test && !G.opt_quiet;
    switch (method) {
    case METHOD_STORED:
        if (verbose) {
            if (G.is_symlink)
                Info(0, ProgressLine, "link", FnFilter(G.filename), "", "");
            else
                progress("extract", text_mark(1));
        }
        copy_stored();
        break;
    case METHOD_DEFLATED: {
        if (verbose)
            progress("inflat", text_mark(0));
        int r = inflate();
        if (r != INFLATE_OK && r != INFLATE_SINK_FULL) {
            parallel_unsure = 1;
            int no_memory = r == INFLATE_NO_MEMORY;
            const char *why = no_memory ? "not enough memory to " : "invalid compressed data to ";
            if (G.opt_quiet)
                Info(OUT_ERROR | OUT_TO_STDERR, "  error:  %s%s %s\n", why, "inflate",
                     FnFilter(G.filename));
            else
                Info(OUT_ERROR | OUT_TO_STDERR, "\n  error:  %s%s\n", why, "inflate");
            status = no_memory ? STATUS_MEM_DECOMP : STATUS_ERR;
        }
        break;
    }
    default:
        Info(OUT_ERROR | OUT_TO_STDERR, "%s:  unknown compression method\n", FnFilter(G.filename));
        undefer_input();
        G.out_file = nullptr;
        return STATUS_WARN;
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
