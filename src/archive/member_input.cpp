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
    // Reads end at multiples of the buffer's size from the member's start,
    // so that a chunk counted from there is often one buffer.
    size_t want = MEMBER_READ_SIZE - (size_t)((r->pos - r->start) % MEMBER_READ_SIZE);
    if ((int64_t)want > r->left)
        want = (size_t)r->left;
    ssize_t n = pread(G.in_fd, r->buf, want, r->pos);
    if (n < 0) {
        Info(OUT_ERROR | OUT_TO_STDERR, "error:  zipfile read error\n");
        Echon();
        exit(STATUS_BADERR);
    }
    // A file that ends first ends the member there.
    r->left = n == 0 ? 0 : r->left - n;
    r->pos += n;
    in->next = r->buf;
    in->end = r->buf + n;
    return (size_t)n;
}

void open_member_reader(member_reader *r, decode_input *in, int64_t pos, int64_t csize)
{
    r->start = r->pos = pos;
    r->left = csize > 0 ? csize : 0;
    in->next = in->end = r->buf;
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
