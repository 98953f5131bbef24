/* The LZMA benchmark's contender: karvex's own LZMA decoder over the same
 * members as lzma_baseline, the input handed over in 8 KiB pieces as the
 * stub's block reader does.
 *
 *   lzma_karvex decode ARCHIVE   decode every member, output dropped
 *   lzma_karvex test ARCHIVE     the same, checking each member's CRC-32
 *
 * Exit status 1 when a member fails. */
#include <zlib.h>

#include "lzma/lzma.h"
#include "zip_members.h"

enum { PIECE = 8192 };

struct run {
    decode_context ctx;
    const unsigned char *at, *end;
    int check;
    uLong crc;
    uint64_t total;
};

static size_t fill(decode_input *in)
{
    run *r = (run *)in->source;
    size_t n = (size_t)(r->end - r->at);
    if (n > PIECE)
        n = PIECE;
    in->next = r->at;
    in->end = r->at + n;
    r->at += n;
    return n;
}

static int put(decode_sink *sink, const uint8_t *bytes, size_t len)
{
    run *r = (run *)sink->target;
    r->total += len;
    if (r->check)
        r->crc = crc32(r->crc, bytes, (uInt)len);
    return 0;
}

static int one(const zip_member *m, void *arg)
{
    run *r = (run *)arg;
    if (m->method != 14)
        return 1;
    r->at = m->data;
    r->end = m->data + m->csize;
    r->ctx.in.next = r->ctx.in.end = nullptr;
    r->ctx.out_size = m->usize;
    r->ctx.gp_flags = m->flags;
    r->crc = crc32(0, nullptr, 0);
    r->total = 0;
    int result = lzma_decode(&r->ctx);
    return result != DECODE_OK || r->total != m->usize || (r->check && r->crc != m->crc);
}

int main(int argc, char **argv)
{
    if (argc != 3 || (strcmp(argv[1], "decode") != 0 && strcmp(argv[1], "test") != 0))
        zm_die("lzma_karvex", "usage: lzma_karvex decode|test ARCHIVE");
    size_t size;
    unsigned char *zip = zm_load("lzma_karvex", argv[2], &size);
    static run r;
    r.ctx.in.fill = fill;
    r.ctx.in.source = &r;
    r.ctx.out.put = put;
    r.ctx.out.target = &r;
    r.check = strcmp(argv[1], "test") == 0;
    int bad = zm_walk("lzma_karvex", zip, size, one, &r);
    lzma_release(r.ctx.state);
    free(zip);
    if (bad)
        fprintf(stderr, "lzma_karvex: %d members failed\n", bad);
    return bad != 0;
}
