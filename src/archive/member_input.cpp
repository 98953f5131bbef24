// Bounded input of one member's compressed bytes.
#include <stdlib.h>
#include <unistd.h>

#include "archive/archive.h"
#include "console/console.h"

static size_t fill_member(decode_input *in)
{
    member_reader *r = (member_reader *)in->source;
    if (r->left <= 0)
        return 0;
    // Whole blocks, as the block buffer holds them.
    int64_t block = r->pos - r->pos % INBUFSIZ;
    ssize_t n = pread(G.in_fd, r->block, INBUFSIZ, block);
    if (n < 0) {
        Info(OUT_ERROR | OUT_TO_STDERR, "error:  zipfile read error\n");
        Echon();
        exit(STATUS_BADERR);
    }
    r->block_offset = block;
    r->block_len = (unsigned)n;
    int64_t skip = r->pos - block;
    // A file that ends first ends the member there.
    if (n <= skip) {
        r->left = 0;
        return 0;
    }
    int64_t avail = n - skip < r->left ? n - skip : r->left;
    in->next = r->block + skip;
    in->end = in->next + avail;
    r->pos += avail;
    r->left -= avail;
    return (size_t)avail;
}

void open_member_reader(member_reader *r, decode_input *in, int64_t pos, int64_t csize,
                        bool share_block)
{
    r->pos = pos;
    r->left = csize > 0 ? csize : 0;
    r->block = share_block ? G.in_buf : r->buf;
    r->block_len = 0;
    in->next = in->end = r->block;
    in->fill = fill_member;
    in->source = r;
    // A small member is often in the block that held its local header.
    if (G.in_count > 0 && G.in_block_offset >= 0 &&
        G.in_block_offset + (G.in_ptr - G.in_buf) == pos) {
        int64_t n = G.in_count < r->left ? G.in_count : r->left;
        in->next = G.in_ptr;
        in->end = G.in_ptr + n;
        r->pos += n;
        r->left -= n;
    }
}

void close_member_reader(member_reader *r)
{
    if (r->block != G.in_buf || r->block_len == 0)
        return;
    G.in_block_offset = r->block_offset;
    G.in_ptr = G.in_buf + r->block_len;
    G.in_count = 0;
}
