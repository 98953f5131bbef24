// The method table and the stored method's copy.
#include <string.h>

#include <iterator>

#include "extract/extract.h"
#include "extract/methods.h"
#include "inflate/inflate.h"

// Stored data goes to the sink in chunks of WSIZE counted from the
// member's start, whole wherever the reader's buffer holds them: what a
// write error leaves of the CRC depends on the member alone. A write error
// ends the copy (the decoders go on to the member's CRC).
static int copy_stored(decode_context *ctx)
{
    decode_input *in = &ctx->in;
    uint8_t chunk[WSIZE];
    size_t have = 0;
    for (;;) {
        if (G.disk_full != DISK_OK)
            return DECODE_OK;
        if (in->next == in->end && in->fill(in) == 0)
            break;
        size_t n = (size_t)(in->end - in->next);
        if (have == 0 && n >= WSIZE) {
            const uint8_t *p = in->next;
            in->next += WSIZE;
            if (ctx->out.put(&ctx->out, p, WSIZE) != 0)
                return DECODE_SINK_FULL;
            continue;
        }
        if (n > WSIZE - have)
            n = WSIZE - have;
        memcpy(chunk + have, in->next, n);
        in->next += n;
        have += n;
        if (have == WSIZE) {
            have = 0;
            if (ctx->out.put(&ctx->out, chunk, WSIZE) != 0)
                return DECODE_SINK_FULL;
        }
    }
    if (have && ctx->out.put(&ctx->out, chunk, have) != 0)
        return DECODE_SINK_FULL;
    return DECODE_OK;
}

static void release_nothing(void *) {}

static const method_row methods[] = {
    {METHOD_STORED, 10, true, true, "extract", "extract", 0, copy_stored, release_nothing},
    {METHOD_DEFLATED, 20, true, false, "inflat", "inflate", 32 << 10, inflate_decode,
     inflate_release},
};

// Each decoder's memory, kept for the next member of its method.
static void *states[std::size(methods)];

const method_row *find_method(unsigned number)
{
    for (const method_row &m : methods)
        if (m.number == number)
            return &m;
    return nullptr;
}

int decode_with(const method_row *m, decode_context *ctx)
{
    void **state = &states[m - methods];
    ctx->state = *state;
    int r = m->decode(ctx);
    *state = ctx->state;
    return r;
}

void release_methods()
{
    for (size_t i = 0; i < std::size(methods); i++) {
        methods[i].release(states[i]);
        states[i] = nullptr;
    }
}
