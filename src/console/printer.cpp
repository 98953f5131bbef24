// The message printer: stream choice, newline rules, the stderr mirror in
// test mode, and paging with -M.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "console/console.h"
#include "front/run_state.h"

int write_fully(int fd, const void *bytes, size_t len)
{
    const char *p = (const char *)bytes;
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

// MSG_OK when all len bytes went out.
static int write_all(int fd, const uint8_t *p, int len)
{
    return write_fully(fd, p, (size_t)len) == 0 ? MSG_OK : MSG_SHORT_WRITE;
}

// write_all with the line state noted first: a fault signal right after
// the write must find it, or its message would go on behind a prompt.
// Text that could not be written leaves the line as it was.
static int write_line_state(run_state *pG, int fd, const uint8_t *p, int len)
{
    int was_at_line_start = pG->at_line_start;
    pG->at_line_start = p[len - 1] == '\n';
    if (write_all(fd, p, len) == MSG_OK)
        return MSG_OK;
    pG->at_line_start = was_at_line_start;
    return MSG_SHORT_WRITE;
}

int DvlMessagePrnt(run_state *pG, uint8_t *text, int len, unsigned flags)
{
    int to_err = (flags & OUT_TO_STDERR) && !pG->opt_test;
    FILE *stream = to_err ? stderr : stdout;
    int fd = to_err ? STDERR_FILENO : STDOUT_FILENO;
    // In test mode, messages meant for stderr that land in a redirected
    // stdout are repeated on the terminal.
    int mirror =
        (flags & OUT_TO_STDERR) && pG->opt_test && !isatty(STDOUT_FILENO) && isatty(STDERR_FILENO);

    if (flags & OUT_NEWLINE_AFTER) {
        if ((len == 0 && !pG->at_line_start) || (len > 0 && text[len - 1] != '\n'))
            text[len++] = '\n';
    }
    if ((flags & OUT_NEWLINE_BEFORE) && !pG->at_line_start) {
        fputc('\n', stream);
        fflush(stream);
        if (mirror) {
            fputc('\n', stderr);
            fflush(stderr);
        }
        pG->at_line_start = 1;
    }
    pG->page_lines = screenlines() - 2;

    uint8_t *start = text;
    uint8_t *end = text + len;
    if (pG->opt_more && pG->page_lines > 0) {
        for (uint8_t *p = start; p < end; p++) {
            if (*p != '\n')
                continue;
            pG->lines_shown++;
            if (pG->lines_shown % (unsigned)pG->page_lines != 0)
                continue;
            if (write_line_state(pG, fd, start, (int)(p + 1 - start)) != MSG_OK)
                return MSG_SHORT_WRITE;
            fflush(stream);
            pG->pause_fn(pG, "--More--(%lu)", 1);
            start = p + 1;
        }
    }
    if (start == end)
        return MSG_OK;
    if (write_line_state(pG, fd, start, (int)(end - start)) != MSG_OK)
        return MSG_SHORT_WRITE;
    fflush(stream);
    if (mirror) {
        if (write_all(STDERR_FILENO, start, (int)(end - start)) != MSG_OK)
            return MSG_SHORT_WRITE;
        fflush(stderr);
    }
    return MSG_OK;
}

int DvlInput(run_state *, char *, int *len, int)
{
    *len = 0;
    return INPUT_NONE;
}

int DvlPassword(run_state *)
{
    return PASSWORD_NONE;
}

// How many bytes the valid UTF-8 sequence at p takes, or 0 when none
// starts there; the input ends at a NUL, which no sequence holds.
static unsigned utf8_length(const uint8_t *p)
{
    unsigned n;
    uint32_t c;
    if (p[0] >= 0xC2 && p[0] < 0xE0) {
        n = 2;
        c = p[0] & 0x1F;
    } else if (p[0] >= 0xE0 && p[0] < 0xF0) {
        n = 3;
        c = p[0] & 0x0F;
    } else if (p[0] >= 0xF0 && p[0] < 0xF5) {
        n = 4;
        c = p[0] & 0x07;
    } else {
        return 0;
    }
    for (unsigned i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        c = c << 6 | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are no text.
    if ((n == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ||
        (n == 4 && (c < 0x10000 || c > 0x10FFFF)))
        return 0;
    return n;
}

unsigned visible_form(const uint8_t *p, uint8_t *out, unsigned *taken)
{
    if (p[0] == DEL) {
        *taken = 1;
        out[0] = '^';
        out[1] = '?';
        return 2;
    }
    unsigned n = p[0] >= 0x80 ? utf8_length(p) : 0;
    // U+0080..U+009F in UTF-8, or a byte of that range that is no part of
    // a UTF-8 sequence: a C1 control, shown as "~" and the letter of the
    // C0 control 0x80 below it (~[ for the CSI that starts sequences).
    unsigned c1 = n == 2 && p[0] == 0xC2 && p[1] <= 0x9F   ? p[1]
                  : n == 0 && p[0] >= 0x80 && p[0] <= 0x9F ? p[0]
                                                           : 0;
    if (c1) {
        *taken = n ? n : 1;
        out[0] = '~';
        out[1] = (uint8_t)(c1 - 0x40);
        return 2;
    }
    *taken = n ? n : 1;
    memcpy(out, p, *taken);
    return *taken;
}

char *fnfilter(const char *name, char *out)
{
    char *o = out;
    for (const unsigned char *s = (const unsigned char *)name; *s;) {
        if (*s < 0x20) {
            *o++ = '^';
            *o++ = (char)(*s + 0x40);
            s++;
        } else {
            unsigned taken;
            o += visible_form(s, (uint8_t *)o, &taken);
            s += taken;
        }
    }
    *o = '\0';
    return out;
}

const char *FnFilter(const char *name)
{
    return FnFilterAt(name, MSG_SCRATCH);
}

const char *FnFilterAt(const char *name, unsigned offset)
{
    return fnfilter(name, (char *)G.scratch + offset);
}

int Info(unsigned flags, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // One byte is kept free behind the text for OUT_NEWLINE_AFTER.
    int n = vsnprintf((char *)G.scratch, MSG_SCRATCH - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        return MSG_OK;
    if (n > MSG_SCRATCH - 2)
        n = MSG_SCRATCH - 2;
    return G.msg_fn(&G, G.scratch, n, flags);
}
