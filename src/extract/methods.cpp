// The method table and the stored method's copy.
#include <iterator>

#include "archive/zip_format.h"
#include "extract/extract.h"
#include "extract/methods.h"
#include "inflate/inflate.h"

// Stored data goes to the sink as it is read, a buffer at a time; a write
// error ends the copy (the decoders go on to the member's CRC).
static int copy_stored(decode_context *ctx)
{
    decode_input *in = &ctx->in;
    for (;;) {
        if (G.disk_full != DISK_OK)
            return DECODE_OK;
        if (in->next == in->end && in->fill(in) == 0)
            return DECODE_OK;
        const uint8_t *p = in->next;
        in->next = in->end;
        if (ctx->out.put(&ctx->out, p, (size_t)(in->end - p)) != 0)
            return DECODE_SINK_FULL;
    }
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
