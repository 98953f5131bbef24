// The output sink: CRC of every uncompressed byte, end-of-line conversion,
// writing, and the write-error question.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "console/console.h"
#include "extract/extract.h"
#include "inflate/crc32.h"

// The end-of-file mark of DOS text files.
enum : uint8_t { CTRL_Z = 0x1A };

// Converts CR LF, lone CR and lone LF to LF and drops Ctrl-Z; a CR at the
// end of a chunk may pair with an LF at the start of the next one.
static unsigned convert_text(const uint8_t *in, unsigned long len, uint8_t *out)
{
    if (G.first_chunk) {
        G.cr_pending = 0;
        G.first_chunk = 0;
    }
    const uint8_t *p = in;
    const uint8_t *end = in + len;
    if (*p == '\n' && G.cr_pending)
        p++;
    G.cr_pending = 0;
    uint8_t *o = out;
    while (p < end) {
        uint8_t c = *p++;
        if (c == '\r') {
            *o++ = '\n';
            if (p == end)
                G.cr_pending = 1;
            else if (*p == '\n')
                p++;
        } else if (c != CTRL_Z) {
            *o++ = c;
        }
    }
    return (unsigned)(o - out);
}

static void say_about_member(const char *fmt, unsigned flags)
{
    Info(flags, fmt, FnFilter(G.filename));
}

int ask_after_write_error()
{
    say_about_member("%s:  write error (disk full?).  Continue? (y/n/^C) ",
                     OUT_ERROR | OUT_PROMPT | OUT_NEWLINE_BEFORE | OUT_TO_STDERR);
    read_answer();
    G.disk_full = G.answer_buf[0] == 'y' ? DISK_FULL_GO_ON : DISK_FULL_STOP;
    return STATUS_DISK;
}

// Standard output that takes no more bytes takes none of the members after
// this one either: one message, and the run stops as after a "no" to the
// write-error question. A closed pipe never gets here: SIGPIPE ends the
// process, as readers like head expect.
static int stdout_error()
{
    say_about_member("error:  write error on standard output (%s)\n",
                     OUT_ERROR | OUT_NEWLINE_BEFORE | OUT_TO_STDERR);
    G.disk_full = DISK_FULL_STOP;
    return STATUS_DISK;
}

static int put(const uint8_t *bytes, unsigned long len)
{
    if (G.link_target) {
        // Never more than the declared size, which the buffer holds.
        memcpy(G.link_target + G.link_length, bytes, len);
        G.link_length += (unsigned)len;
        return 0;
    }
    if (G.opt_to_stdout)
        return G.msg_fn(&G, (uint8_t *)bytes, (int)len, 0) == MSG_OK ? STATUS_OK : stdout_error();
    if (write_fully(fileno(G.out_file), bytes, len) != 0)
        return ask_after_write_error();
    return STATUS_OK;
}

// CRC, conversion and writing of one chunk.
static int take(const uint8_t *bytes, unsigned long len)
{
    G.crc_value = crc32(G.crc_value, bytes, len);
    if (G.opt_test || len == 0)
        return STATUS_OK;
    if (G.disk_full != DISK_OK)
        return STATUS_DISK;
    if (!G.cur_member->convert_text)
        return put(bytes, len);
    unsigned n = convert_text(bytes, len, G.out_buf);
    if (n == 0)
        return STATUS_OK;
    return put(G.out_buf, n);
}

// The member's bytes past its declared size are dropped, and the decoder
// told to stop: a member that declares little cannot fill the disk.
int flush(const uint8_t *bytes, unsigned long len)
{
    if (len <= G.out_room) {
        G.out_room -= len;
        return take(bytes, len);
    }
    take(bytes, (unsigned long)G.out_room);
    G.out_room = 0;
    G.out_overrun = 1;
    return SINK_STOP;
}
