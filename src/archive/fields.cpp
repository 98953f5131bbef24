// Variable-length fields: member names, extra fields, comments.
#include <stdlib.h>
#include <string.h>

#include "archive/archive.h"
#include "archive/zip_format.h"
#include "console/console.h"

// Code page 850 bytes 0x80..0xFF in ISO 8859-1.
static const uint8_t oem2iso[128] = {
    0xC7, 0xFC, 0xE9, 0xE2, 0xE4, 0xE0, 0xE5, 0xE7, 0xEA, 0xEB, 0xE8, 0xEF, 0xEE, 0xEC, 0xC4, 0xC5,
    0xC9, 0xE6, 0xC6, 0xF4, 0xF6, 0xF2, 0xFB, 0xF9, 0xFF, 0xD6, 0xDC, 0xF8, 0xA3, 0xD8, 0xD7, 0x83,
    0xE1, 0xED, 0xF3, 0xFA, 0xF1, 0xD1, 0xAA, 0xBA, 0xBF, 0xAE, 0xAC, 0xBD, 0xBC, 0xA1, 0xAB, 0xBB,
    0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xC1, 0xC2, 0xC0, 0xA9, 0xA6, 0xA6, 0x2B, 0x2B, 0xA2, 0xA5, 0x2B,
    0x2B, 0x2D, 0x2D, 0x2B, 0x2D, 0x2B, 0xE3, 0xC3, 0x2B, 0x2B, 0x2D, 0x2D, 0xA6, 0x2D, 0x2B, 0xA4,
    0xF0, 0xD0, 0xCA, 0xCB, 0xC8, 0x69, 0xCD, 0xCE, 0xCF, 0x2B, 0x2B, 0xA6, 0x5F, 0xA6, 0xCC, 0xAF,
    0xD3, 0xDF, 0xD4, 0xD2, 0xF5, 0xD5, 0xB5, 0xFE, 0xDE, 0xDA, 0xDB, 0xD9, 0xFD, 0xDD, 0xAF, 0xB4,
    0xAD, 0xB1, 0x3D, 0xBE, 0xB6, 0xA7, 0xF7, 0xB8, 0xB0, 0xA8, 0xB7, 0xB9, 0xB3, 0xB2, 0xA6, 0xA0,
};

static const char CommentPrompt[] = "--- Press `Q' to quit, or any other key to continue ---";

// The output limit is tested after each step, so G.scratch must hold COMMENT_OUT_MAX bytes plus
// the longest form one step can add; G.out_buf needs COMMENT_CHUNK bytes and a NUL.
enum { COMMENT_CHUNK = 32768, COMMENT_OUT_MAX = 32765 };

// Bytes of a comment with a meaning of their own: an escape is shown as
// "^[" (as every other control but TAB and LF is shown), a Ctrl-S is a
// pause.
enum : uint8_t { CTRL_ESC = 0x1B, CTRL_S = 0x13 };

static int skip_bytes(unsigned n)
{
    // The position comes from the block buffer, not from the descriptor, whose offset readbuf does
    // not move.
    int64_t target = G.in_block_offset + (G.in_ptr - G.in_buf) + n;
    if (target < 0)
        return report_seek_error(OUT_TO_STDERR);
    return seek_archive(target);
}

static void show_comment_text(uint8_t *text, int len)
{
    if (len > 0)
        G.msg_fn(&G, text, len, 0);
}

// Filters the comment chunk by chunk from G.out_buf into G.scratch, flushing at a pause, at the
// size limit and at the end of a chunk. If the file ends early, the text read so far has already
// been shown when STATUS_EOF is returned.
static int show_comment(unsigned length)
{
    unsigned remaining = length;
    while (remaining > 0) {
        unsigned want = remaining < (unsigned)COMMENT_CHUNK ? remaining : (unsigned)COMMENT_CHUNK;
        unsigned got = readbuf(G.out_buf, want);
        if (got == 0)
            return STATUS_EOF;
        remaining -= got;
        G.out_buf[got] = 0;

        // Drop carriage returns; the chunk ends at its first NUL.
        uint8_t *w = G.out_buf;
        for (uint8_t *r = G.out_buf; *r; r++)
            if (*r != '\r')
                *w++ = *r;
        *w = 0;

        uint8_t *out = G.scratch;
        int n = 0;
        for (uint8_t *r = G.out_buf; *r; r++) {
            if (*r == CTRL_ESC) {
                out[n++] = '^';
                out[n++] = '[';
            } else if (*r == CTRL_S) {
                // A line feed behind the Ctrl-S goes out before the pause, so the prompt starts on
                // a fresh line. At the end of the chunk r[1] is the NUL.
                if (r[1] == '\n')
                    out[n++] = *++r;
                show_comment_text(out, n);
                n = 0;
                if (G.comment_pause_ok)
                    G.pause_fn(&G, CommentPrompt, 0);
            } else if (*r < 0x20 && *r != '\t' && *r != '\n') {
                // Other controls would drive the terminal too.
                out[n++] = '^';
                // Adding 0x40 gives the caret letter: 0x07 is shown as "^G".
                out[n++] = (uint8_t)(*r + 0x40);
            } else {
                unsigned taken;
                n += (int)visible_form(r, out + n, &taken);
                // One less than the bytes used, as the loop itself steps over the last.
                r += taken - 1;
            }
            if (n > COMMENT_OUT_MAX) {
                show_comment_text(out, n);
                n = 0;
            }
        }
        show_comment_text(out, n);
    }
    // Called directly because show_comment_text would drop an empty text, and with it the closing
    // newline.
    G.msg_fn(&G, G.scratch, 0, OUT_NEWLINE_AFTER);
    return STATUS_OK;
}

// Relies on G.cur_member and G.cur_central being filled in already, since they decide how the name
// is converted. A short read returns before any conversion.
static int read_name(unsigned length)
{
    int result = STATUS_OK;
    unsigned skip = 0;
    if (length >= FILNAMSIZ) {
        Info(OUT_ERROR | OUT_TO_STDERR, "warning:  filename too long--truncating.\n");
        // With length = FILNAMSIZ + 10, FILNAMSIZ - 1 bytes are kept, leaving room for the NUL,
        // and 11 are skipped.
        skip = length - (FILNAMSIZ - 1);
        length = FILNAMSIZ - 1;
        result = STATUS_WARN;
    }
    // A short read ends the name at the bytes read, so that the message
    // about it shows nothing of an earlier, longer name.
    unsigned got = readbuf((uint8_t *)G.filename, length);
    G.filename[got] = '\0';
    if (got < length)
        return STATUS_EOF;

    uint8_t *name = (uint8_t *)G.filename;
    int host = G.cur_member->host_system;
    if (host == HOST_FAT || host == HOST_HPFS ||
        (host == HOST_NTFS && G.cur_central.made_by_version == NTFS_OEM_NAMES_VERSION)) {
        for (uint8_t *p = name; *p; p++)
            if (*p >= 0x80)
                *p = oem2iso[*p - 0x80];
    }
    // Only ASCII letters change; accented capitals keep their case.
    if (G.cur_member->lowercase_name) {
        for (uint8_t *p = name; *p; p++)
            if (*p >= 'A' && *p <= 'Z')
                *p = (uint8_t)(*p - 'A' + 'a');
    }
    // Closes up the dot of an 8.3 label. At length 12, four bytes move: the three behind the dot
    // and the NUL.
    if (G.cur_member->volume_label && length > 8 && name[8] == '.')
        memmove(name + 8, name + 9, length - 8);

    if (skip) {
        Info(OUT_ERROR | OUT_TO_STDERR, "[ %s ]\n", FnFilter(G.filename));
        // The input must end up behind the whole field, or the next field would be read from the
        // rest of the name. A failed skip replaces the truncation warning.
        int r = skip_bytes(skip);
        if (r != STATUS_OK)
            result = r;
    }
    return result;
}

static int read_extra(unsigned length)
{
    free(G.extra_field);
    // Zeroed, because any non-zero count read is accepted below and the bytes a short read lacks
    // must not be random.
    G.extra_field = (uint8_t *)calloc(1, length);
    if (!G.extra_field) {
        Info(OUT_ERROR | OUT_TO_STDERR, "warning:  extra field too long (%d).  Ignoring...\n",
             (int)length);
        // G.extra_field is null now, which ef_scan_for_izux takes as no blocks.
        return skip_bytes(length);
    }
    if (readbuf(G.extra_field, length) == 0)
        return STATUS_EOF;
    return STATUS_OK;
}

// On success each mode moves the input past all length bytes, so the fields of a record can be
// read one after another in stored order.
int do_string(unsigned length, int mode)
{
    if (length == 0) {
        // An empty name must not leave the previous member's name behind.
        if (mode == FIELD_NAME)
            G.filename[0] = '\0';
        return STATUS_OK;
    }
    switch (mode) {
    case FIELD_SHOW:
        return show_comment(length);
    case FIELD_NAME:
        return read_name(length);
    case FIELD_EXTRA:
        return read_extra(length);
    default:
        return skip_bytes(length);
    }
}
