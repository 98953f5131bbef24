// inflate alone over arbitrary member bytes, in test mode so that the output
// only feeds the CRC. zlib serves as a black-box reference: whenever it
// decodes the bytes as one complete raw Deflate stream, inflate must succeed
// too and produce bytes with the same CRC-32. The one known difference is
// deliberate: a dynamic block with length symbols but no distance code is
// refused here ("(incomplete d-tree)") and accepted by zlib. Both must also
// stop at the same byte: the one holding the stream's last bit, so that a
// member whose data ends there is never read past.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include "extract/extract.h"
#include "front/run_state.h"
#include "inflate/inflate.h"

static bool saw_empty_distance_code;

static int capture(run_state *, uint8_t *text, int len, unsigned)
{
    static const char marker[] = "(incomplete d-tree)";
    if (len >= (int)sizeof marker - 1 && memmem(text, len, marker, sizeof marker - 1))
        saw_empty_distance_code = true;
    return 0;
}

// CRC-32 of zlib's decoding and the bytes it consumed, or false when zlib
// finds no complete stream.
static bool reference(const uint8_t *data, size_t size, uint32_t *crc, size_t *used)
{
    z_stream z;
    memset(&z, 0, sizeof z);
    if (inflateInit2(&z, -15) != Z_OK)
        abort();
    static uint8_t out[1 << 16];
    z.next_in = const_cast<uint8_t *>(data);
    z.avail_in = (uInt)size;
    uLong c = crc32_z(0, nullptr, 0);
    int r;
    do {
        z.next_out = out;
        z.avail_out = sizeof out;
        r = ::inflate(&z, Z_NO_FLUSH);
        c = crc32_z(c, out, sizeof out - z.avail_out);
    } while (r == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
    *used = size - z.avail_in;
    inflateEnd(&z);
    *crc = (uint32_t)c;
    return r == Z_STREAM_END;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact-size copy, so that a read past the member's bytes is caught.
    uint8_t *in = (uint8_t *)malloc(size ? size : 1);
    if (size)
        memcpy(in, data, size);
    static member_info member;
    memset(&member, 0, sizeof member);

    globalsCtor();
    G.msg_fn = capture;
    G.in_ptr = in;
    G.in_count = (int)size;
    G.csize_left = 0;
    G.in_fd = -1;
    G.opt_test = 1;
    G.crc_table = get_crc_table();
    G.cur_member = &member;
    G.out_buf = (uint8_t *)malloc(WSIZE + 1);
    saw_empty_distance_code = false;

    int r = ::inflate();
    if (r < 0 || r > 3) {
        fprintf(stderr, "inflate returned %d\n", r);
        abort();
    }
    uint32_t expected;
    size_t used;
    size_t consumed = (size_t)(G.in_ptr - in);
    if (reference(data, size, &expected, &used) && !saw_empty_distance_code &&
        (r != 0 || G.crc_value != expected || consumed != used)) {
        fprintf(stderr,
                "zlib decodes the stream (crc %08x, %zu bytes), inflate returned %d (crc %08x, "
                "%zu bytes)\n",
                expected, used, r, G.crc_value, consumed);
        abort();
    }

    inflate_free();
    free_crc_table();
    free(G.out_buf);
    free(in);
    return 0;
}
