// The archive's block buffer: counted reads and block-aligned seeks.
#include <string.h>
#include <unistd.h>

#include "archive/archive.h"
#include "archive/zip_format.h"
#include "console/console.h"

static const char SeekMsg[] = "error [%s]:  attempt to seek before beginning of zipfile\n%s";

unsigned readbuf(uint8_t *dst, unsigned size)
{
    if (size == 0)
        return 0;
    unsigned remaining = size;
    while (remaining > 0) {
        if (G.in_count <= 0) {
            // The block after the one held, wherever the descriptor's
            // offset stands: members are read at their own offsets.
            ssize_t got = pread(G.in_fd, G.in_buf, INBUFSIZ, G.in_block_offset + INBUFSIZ);
            // At the end the count stays as it was: after a skip past the
            // data it is the (negative) distance beyond it, which a seek
            // back inside the block needs to stay inside the data.
            if (got == 0)
                return size - remaining;
            G.in_count = (int)got;
            if (G.in_count < 0) {
                G.in_count = 0;
                Info(OUT_ERROR | OUT_TO_STDERR, "error:  zipfile read error\n");
                return 0;
            }
            G.in_block_offset += INBUFSIZ;
            G.in_ptr = G.in_buf;
        }
        unsigned n = remaining < (unsigned)G.in_count ? remaining : (unsigned)G.in_count;
        memcpy(dst, G.in_ptr, n);
        dst += n;
        G.in_ptr += n;
        G.in_count -= (int)n;
        remaining -= n;
    }
    return size;
}

int seek_archive(int64_t pos)
{
    int64_t offset = pos % INBUFSIZ;
    int64_t block = pos - offset;
    if (block == G.in_block_offset) {
        G.in_count += (int)(G.in_ptr - G.in_buf) - (int)offset;
        G.in_ptr = G.in_buf + offset;
        return STATUS_OK;
    }
    G.in_block_offset = lseek(G.in_fd, block, SEEK_SET);
    G.in_count = (int)read(G.in_fd, G.in_buf, INBUFSIZ);
    if (G.in_count <= 0) {
        G.in_count = 0;
        return STATUS_EOF;
    }
    G.in_ptr = G.in_buf + offset;
    G.in_count -= (int)offset;
    return STATUS_OK;
}

int read_signature(const uint8_t *sig)
{
    if (readbuf(G.sig_buf, SIG_SIZE) == 0)
        return SIG_NONE;
    return memcmp(G.sig_buf, sig, SIG_SIZE) == 0 ? SIG_MATCH : SIG_OTHER;
}

int report_seek_error(unsigned flags)
{
    Info(flags, SeekMsg, G.archive_path, ReportMsg);
    return STATUS_BADERR;
}
