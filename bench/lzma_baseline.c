/* The LZMA benchmark's baseline: liblzma decoding every member of an
 * archive of method-14 members, read whole into memory first.
 *
 *   lzma_baseline decode ARCHIVE   decode every member, output dropped
 *   lzma_baseline test ARCHIVE     the same, checking each member's CRC-32
 *
 * Exit status 1 when a member fails. */
#include <lzma.h>
#include <zlib.h>

#include "zip_members.h"

enum { OUT_SIZE = 1 << 16, LZMA_HEADER = 9 };

struct run {
    lzma_stream strm;
    int check;
    unsigned char out[OUT_SIZE];
};

static int one(const struct zip_member *m, void *arg)
{
    struct run *r = arg;
    if (m->method != 14 || m->csize < LZMA_HEADER || zm_get16(m->data + 2) != 5)
        return 1;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, NULL}, {LZMA_VLI_UNKNOWN, NULL}};
    if (lzma_properties_decode(&filters[0], NULL, m->data + 4, 5) != LZMA_OK)
        return 1;
    lzma_options_lzma *o = filters[0].options;
    if (!(m->flags & 2)) {
        filters[0].id = LZMA_FILTER_LZMA1EXT;
        o->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        lzma_set_ext_size(*o, m->usize);
    }
    lzma_ret ret = lzma_raw_decoder(&r->strm, filters);
    free(o);
    if (ret != LZMA_OK)
        return 1;
    r->strm.next_in = m->data + LZMA_HEADER;
    r->strm.avail_in = m->csize - LZMA_HEADER;
    uLong crc = crc32(0, NULL, 0);
    uint64_t total = 0;
    do {
        r->strm.next_out = r->out;
        r->strm.avail_out = OUT_SIZE;
        ret = lzma_code(&r->strm, LZMA_FINISH);
        size_t got = OUT_SIZE - r->strm.avail_out;
        total += got;
        if (r->check)
            crc = crc32(crc, r->out, (uInt)got);
    } while (ret == LZMA_OK);
    if (ret != LZMA_STREAM_END || total != m->usize || (r->check && crc != m->crc))
        return 1;
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 3 || (strcmp(argv[1], "decode") != 0 && strcmp(argv[1], "test") != 0))
        zm_die("lzma_baseline", "usage: lzma_baseline decode|test ARCHIVE");
    size_t size;
    unsigned char *zip = zm_load("lzma_baseline", argv[2], &size);
    static struct run r = {LZMA_STREAM_INIT, 0, {0}};
    r.check = strcmp(argv[1], "test") == 0;
    int bad = zm_walk("lzma_baseline", zip, size, one, &r);
    lzma_end(&r.strm);
    free(zip);
    if (bad)
        fprintf(stderr, "lzma_baseline: %d members failed\n", bad);
    return bad != 0;
}
