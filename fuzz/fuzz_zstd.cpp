// The Zstandard decoder alone over arbitrary member bytes, with libzstd as
// a black-box reference: where libzstd decodes the bytes, ours must too,
// to the same output; where libzstd refuses them, ours must not succeed.
// Inputs whose output passes 8 MiB are left out: a few RLE blocks reach
// that, and nothing new happens there. Where ours is stricter than
// libzstd, the decoder's state names the check (STRICT_*).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "zstd/zstd.h"
#include "zstd/zstd_internal.h"

static const size_t MAX_OUT = 8 << 20;

struct collected {
    uint8_t *bytes;
    size_t len;
    size_t limit;
};

// Keeps up to the declared size and refuses past it, as the stub's sink.
static int keep(decode_sink *sink, const uint8_t *bytes, size_t len)
{
    collected *c = (collected *)sink->target;
    if (len > c->limit - c->len) {
        memcpy(c->bytes + c->len, bytes, c->limit - c->len);
        c->len = c->limit;
        return 1;
    }
    memcpy(c->bytes + c->len, bytes, len);
    c->len += len;
    return 0;
}

// The member's bytes in two pieces, so that headers and blocks straddle a
// refill: the first piece's length comes from the input's first byte.
struct pieces {
    const uint8_t *data;
    size_t size;
    size_t at;
    size_t first;
    uint8_t *buffer;
};

static size_t refill(decode_input *in)
{
    pieces *p = (pieces *)in->source;
    size_t n = p->at == 0 ? p->first : p->size - p->at;
    if (n == 0)
        return 0;
    // An exact-size copy, so that a read past the piece is caught.
    free(p->buffer);
    p->buffer = (uint8_t *)malloc(n);
    memcpy(p->buffer, p->data + p->at, n);
    p->at += n;
    in->next = p->buffer;
    in->end = p->buffer + n;
    return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static uint8_t *expected = (uint8_t *)malloc(MAX_OUT);
    static uint8_t *ours = (uint8_t *)malloc(MAX_OUT);
    static ZSTD_DCtx *dctx = [] {
        ZSTD_DCtx *d = ZSTD_createDCtx();
        ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, 31);
        return d;
    }();
    static void *state;

    size_t ref = ZSTD_decompressDCtx(dctx, expected, MAX_OUT, data, size);
    if (ZSTD_isError(ref) && ZSTD_getErrorCode(ref) == ZSTD_error_dstSize_tooSmall)
        return 0;
    // A window past 2^31 bytes libzstd refuses whatever the output; ours
    // keeps only as much history as the member's declared size.
    if (ZSTD_isError(ref) && ZSTD_getErrorCode(ref) == ZSTD_error_frameParameter_windowTooLarge)
        return 0;
    bool ref_ok = !ZSTD_isError(ref);

    pieces src = {data, size, 0, size ? 1 + data[0] % size : 0, nullptr};
    collected out = {ours, 0, ref_ok ? ref : MAX_OUT};
    decode_context ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.in.fill = refill;
    ctx.in.source = &src;
    ctx.out.put = keep;
    ctx.out.target = &out;
    ctx.out_size = out.limit;
    ctx.state = state;
    int r = zstd_decode(&ctx);
    state = ctx.state;
    free(src.buffer);
    if (r < DECODE_OK || r > DECODE_UNSUPPORTED) {
        fprintf(stderr, "zstd_decode returned %d\n", r);
        abort();
    }
    // Where libzstd takes a literal stream without its end marker, a
    // literal or sequence stream that is not used up exactly (it reads
    // zeros past the start, and after the last sequence
    // it updates the states, which takes up to 26 bits left over), or a
    // raw or RLE block larger than the frame's window, bytes after a count
    // of no sequences, or the reserved bits of the sequences' modes set,
    // ours refuses it.
    if (ref_ok && r == DECODE_BAD_DATA && ((zstd_state *)state)->strict_refusal != STRICT_NONE)
        return 0;
    // The drafts' frames that libzstd still reads are refused as such.
    if (ref_ok && r == DECODE_UNSUPPORTED)
        return 0;
    if (ref_ok && (r != DECODE_OK || out.len != ref || memcmp(ours, expected, ref) != 0)) {
        fprintf(stderr, "libzstd decodes %zu bytes; ours returned %d after %zu bytes%s\n", ref, r,
                out.len, r == DECODE_OK ? ", different ones" : "");
        abort();
    }
    if (!ref_ok && r == DECODE_OK) {
        fprintf(stderr, "libzstd refuses (%s); ours decoded %zu bytes\n", ZSTD_getErrorName(ref),
                out.len);
        abort();
    }
    return 0;
}
