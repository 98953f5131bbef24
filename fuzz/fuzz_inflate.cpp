// The Deflate decoder alone, in memory, against zlib as a black-box
// reference. The input is the member's compressed bytes; its declared size
// is picked from the input's hash among the sizes that matter for what
// zlib decodes there (all of it, one byte less, half, none, no limit). The
// sink takes the declared size and stops the decoder at the first byte past
// it, as the output sink does. Checked:
//  - every put is at most a window, and none follows the one that stopped;
//  - whenever zlib decodes the bytes as one complete raw Deflate stream,
//    the decoder does too: the same bytes up to the declared size, and
//    stopped by the sink exactly when there were more; and when it ends by
//    itself, at zlib's byte, so that a member whose data ends there is never
//    read past;
//  - and whatever it put out before it stopped is what zlib decodes there.
// The one known difference is deliberate: a dynamic block with length
// symbols but no distance code is refused here ("(incomplete d-tree)") and
// accepted by zlib. The decoder's state stays from input to input, as from
// member to member: nothing of one may show in the next.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include "inflate/inflate.h"

enum : size_t { WINDOW = 32768, BOUND_MAX = 1 << 20 };

struct bounded {
    uint8_t *bytes;
    size_t len, bound;
    bool stopped;
};

static int put(decode_sink *sink, const uint8_t *p, size_t n)
{
    bounded *b = (bounded *)sink->target;
    if (b->stopped || n > WINDOW) {
        fprintf(stderr, "put of %zu bytes%s\n", n, b->stopped ? " after the stop" : "");
        abort();
    }
    size_t room = b->bound - b->len;
    memcpy(b->bytes + b->len, p, n < room ? n : room);
    b->len += n < room ? n : room;
    if (n > room)
        b->stopped = true;
    return b->stopped;
}

static size_t no_more(decode_input *)
{
    return 0;
}

// zlib's decoding of at most max bytes into out; whether the stream ended
// within them, and the input bytes it used.
static bool reference(const uint8_t *data, size_t size, uint8_t *out, size_t max, size_t *len,
                      size_t *used)
{
    z_stream z;
    memset(&z, 0, sizeof z);
    if (inflateInit2(&z, -15) != Z_OK)
        abort();
    z.next_in = const_cast<uint8_t *>(data);
    z.avail_in = (uInt)size;
    z.next_out = out;
    z.avail_out = (uInt)max;
    int r = inflate(&z, Z_FINISH);
    *len = max - z.avail_out;
    *used = size - z.avail_in;
    inflateEnd(&z);
    return r == Z_STREAM_END;
}

static size_t pick_bound(const uint8_t *data, size_t size, size_t len)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < size; i++)
        h = (h ^ data[i]) * 16777619u;
    if (len > BOUND_MAX)
        len = BOUND_MAX;
    const size_t bounds[] = {BOUND_MAX, len, len ? len - 1 : 0, len / 2, 0};
    return bounds[h % (sizeof bounds / sizeof bounds[0])];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static void *state;
    static uint8_t got[BOUND_MAX], want[BOUND_MAX + 1];
    size_t len, used;
    bool ended = reference(data, size, want, BOUND_MAX + 1, &len, &used);
    size_t bound = pick_bound(data, size, len);
    // An exact-size copy, so that a read past the member's bytes is caught.
    uint8_t *in = (uint8_t *)malloc(size ? size : 1);
    if (size)
        memcpy(in, data, size);

    bounded out = {got, 0, bound, false};
    decode_context ctx = {};
    ctx.in = {in, in + size, no_more, nullptr};
    ctx.out = {put, &out};
    ctx.out_size = bound;
    ctx.state = state;
    int r = inflate_decode(&ctx);
    state = ctx.state;
    if (r != DECODE_OK && r != DECODE_BAD_DATA && r != DECODE_SINK_FULL) {
        fprintf(stderr, "inflate_decode returned %d\n", r);
        abort();
    }
    if ((r == DECODE_SINK_FULL) != out.stopped) {
        fprintf(stderr, "result %d, the sink %s\n", r, out.stopped ? "stopped it" : "took all");
        abort();
    }
    // zlib refuses some codes that a valid stream may use (an incomplete
    // distance code), so only its complete streams are compared.
    bool empty_distance_code = ctx.note && strstr(ctx.note, "d-tree");
    if (ended && len <= BOUND_MAX && !empty_distance_code) {
        if (out.len > len || memcmp(got, want, out.len) != 0) {
            fprintf(stderr, "%zu bytes put out differ from zlib's %zu\n", out.len, len);
            abort();
        }
        bool over = len > bound;
        size_t consumed = (size_t)(ctx.in.next - in);
        if (r != (over ? DECODE_SINK_FULL : DECODE_OK) || out.len != (over ? bound : len) ||
            (!over && consumed != used)) {
            fprintf(stderr,
                    "zlib decodes the stream (%zu bytes of %zu allowed, %zu read), inflate "
                    "returned %d (%zu bytes, %zu read)\n",
                    len, bound, used, r, out.len, consumed);
            abort();
        }
    }
    free(in);
    return 0;
}
