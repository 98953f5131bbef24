// The method table and the stored method's copy.
#include <string.h>

#include <iterator>

#include "archive/zip_format.h"
#include "extract/extract.h"
#include "extract/methods.h"
#include "inflate/inflate.h"
#include "lzma/lzma.h"
#include "zstd/zstd.h"

static_assert((uint64_t)FLAG_LZMA_END_MARKER == LZMA_GP_END_MARKER,
              "the decoder reads the records' bit");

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

// Whatever its header says, a member takes at most this (the most
// properties, the window fitted to the size under the cap).
static uint64_t lzma_memory_for(uint64_t out_size)
{
    return lzma_memory_need(nullptr, 0, out_size);
}

static uint64_t zstd_memory_for(uint64_t out_size)
{
    return zstd_memory_bound(out_size);
}

static const method_row methods[] = {
    {METHOD_STORED, 10, true, true, "extract", "extract", 0, nullptr, copy_stored, release_nothing},
    {METHOD_DEFLATED, 20, true, false, "inflat", "inflate", 32 << 10, nullptr, inflate_decode,
     inflate_release},
    {METHOD_LZMA, 63, true, false, "decod", "decode", LZMA_WINDOW_CAP, lzma_memory_for, lzma_decode,
     lzma_release},
    {METHOD_ZSTD, 63, true, false, "decod", "decode", ZSTD_WINDOW_CAP, zstd_memory_for, zstd_decode,
     zstd_release},
};
static_assert(std::size(methods) == METHOD_ROWS, "one memory count per row");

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

void count_member_memory(method_memory *mem, unsigned method, uint64_t out_size)
{
    const method_row *m = find_method(method);
    if (!m)
        return;
    uint64_t need = m->memory_for ? m->memory_for(out_size) : m->window_max;
    uint64_t *most = &mem->most[m - methods];
    if (need > *most)
        *most = need;
}

uint64_t memory_per_process(const method_memory *mem)
{
    uint64_t sum = 0;
    for (uint64_t most : mem->most)
        sum += most;
    return sum;
}
