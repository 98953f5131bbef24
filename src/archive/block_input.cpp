// The archive's block buffer: counted reads and block-aligned seeks.
#include <string.h>
#include <unistd.h>

#include "archive/archive.h"
#include "console/console.h"

unsigned readbuf(uint8_t *dst, unsigned size)
{
    if (size == 0)
        return 0;
    unsigned remaining = size;
    while (remaining > 0) {
        if (G.in_count <= 0) {
            G.in_count = (int)read(G.in_fd, G.in_buf, INBUFSIZ);
            if (G.in_count == 0)
                return size - remaining;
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
        return 0;
    }
    G.in_block_offset = lseek(G.in_fd, block, SEEK_SET);
    G.in_count = (int)read(G.in_fd, G.in_buf, INBUFSIZ);
    if (G.in_count <= 0) {
        G.in_count = 0;
        return STATUS_EOF;
    }
    G.in_ptr = G.in_buf + offset;
    G.in_count -= (int)offset;
    return 0;
}
