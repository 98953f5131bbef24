// Frames and blocks: the member's frames one after another (skippable
// ones skipped), each frame's header, its blocks into the ring, their
// output to the sink, and the checksum and content size checks.
//
// The ring holds a frame's history and the block being decoded. Blocks are
// decoded whole at `pos` into room for one block plus the wide copies'
// slack; when that room runs past the ring's end, the next block starts
// at the ring's start and the older history stays at the end, up to
// old_end. The ring is sized so that a block never overwrites history a
// match may still reach: the window (bounded by the member's declared
// size), then twice a block with its slack.
#include <stdlib.h>
#include <string.h>

#include "zstd/bit_reader.h"
#include "zstd/zstd.h"
#include "zstd/zstd_internal.h"

// The bytes of a ring for a frame keeping `history` bytes of a window
// whose blocks make at most block_max bytes.
static size_t ring_bytes(size_t history, size_t block_max)
{
    return history + 2 * (block_max + WILD_SLACK);
}

size_t zstd_memory_bound(uint64_t out_size)
{
    size_t history = out_size < ZSTD_WINDOW_CAP ? (size_t)out_size : (size_t)ZSTD_WINDOW_CAP;
    return sizeof(zstd_state) + ring_bytes(history, BLOCK_MAX);
}

void zstd_release(void *state)
{
    zstd_state *s = (zstd_state *)state;
    if (!s)
        return;
    free(s->ring);
    free(s);
}

// Input: n bytes copied out, false when the member ends first.
static bool read_exact(decode_input *in, uint8_t *dst, size_t n)
{
    while (n > 0) {
        if (in->next == in->end && in->fill(in) == 0)
            return false;
        size_t take = (size_t)(in->end - in->next);
        if (take > n)
            take = n;
        memcpy(dst, in->next, take);
        in->next += take;
        dst += take;
        n -= take;
    }
    return true;
}

static bool skip(decode_input *in, uint64_t n)
{
    while (n > 0) {
        if (in->next == in->end && in->fill(in) == 0)
            return false;
        size_t take = (size_t)(in->end - in->next);
        if (take > n)
            take = (size_t)n;
        in->next += take;
        n -= take;
    }
    return true;
}

// n contiguous bytes of input: in place when the buffer holds them, else
// gathered into staging. Null when the member ends first.
static const uint8_t *contiguous(decode_input *in, size_t n, uint8_t *staging)
{
    if ((size_t)(in->end - in->next) >= n) {
        const uint8_t *p = in->next;
        in->next += n;
        return p;
    }
    return read_exact(in, staging, n) ? staging : nullptr;
}

static bool read_le(decode_input *in, unsigned bytes, uint64_t *v)
{
    uint8_t b[8];
    if (!read_exact(in, b, bytes))
        return false;
    *v = 0;
    for (unsigned i = 0; i < bytes; i++)
        *v |= (uint64_t)b[i] << (8 * i);
    return true;
}

struct frame_header {
    uint64_t window;
    uint64_t content_size;
    bool has_content_size;
    bool has_checksum;
};

enum { BLOCK_RAW = 0, BLOCK_RLE = 1, BLOCK_COMPRESSED = 2 };

// The header after the magic number.
static int read_frame_header(decode_input *in, frame_header *h)
{
    h->window = 0;
    int descriptor = decode_byte(in);
    if (descriptor < 0 || (descriptor & 0x08))  // the reserved bit is set
        return DECODE_BAD_DATA;
    unsigned size_flag = descriptor >> 6;
    bool single_segment = descriptor & 0x20;
    h->has_checksum = descriptor & 0x04;
    static const unsigned dict_id_bytes[4] = {0, 1, 2, 4};
    static const unsigned content_size_bytes[4] = {0, 2, 4, 8};
    if (!single_segment) {
        int w = decode_byte(in);
        if (w < 0)
            return DECODE_BAD_DATA;
        unsigned log = MIN_WINDOW_LOG + (w >> 3);
        uint64_t base = uint64_t(1) << log;
        h->window = base + (base >> 3) * (w & 7);
    }
    uint64_t dict_id;
    if (!read_le(in, dict_id_bytes[descriptor & 3], &dict_id))
        return DECODE_BAD_DATA;
    if (dict_id != 0)
        return DECODE_UNSUPPORTED;
    unsigned fcs_bytes = content_size_bytes[size_flag];
    if (size_flag == 0 && single_segment)
        fcs_bytes = 1;
    if (!read_le(in, fcs_bytes, &h->content_size))
        return DECODE_BAD_DATA;
    if (fcs_bytes == 2)
        h->content_size += 256;
    h->has_content_size = fcs_bytes > 0;
    if (single_segment)
        h->window = h->content_size;
    return DECODE_OK;
}

// Makes the ring at least `need` bytes; what it held is not kept.
static bool reserve_ring(zstd_state *s, size_t need)
{
    if (s->ring_size >= need)
        return true;
    free(s->ring);
    s->ring = (uint8_t *)malloc(need);
    s->ring_size = s->ring ? need : 0;
    return s->ring != nullptr;
}

static int decode_frame(decode_context *ctx, zstd_state *s)
{
    frame_header h;
    int r = read_frame_header(&ctx->in, &h);
    if (r != DECODE_OK)
        return r;
    // History beyond the member's declared size is never needed: a match
    // reaching further back belongs to output past that size, which the
    // sink refuses first.
    uint64_t history64 = h.window < ctx->out_size ? h.window : ctx->out_size;
    if (history64 > ZSTD_WINDOW_CAP)
        return DECODE_TOO_BIG;
    const size_t history = (size_t)history64;
    const size_t block_max = h.window < BLOCK_MAX ? (size_t)h.window : BLOCK_MAX;
    const size_t need = ring_bytes(history, block_max);
    if (!reserve_ring(s, need))
        return DECODE_NO_MEMORY;
    if (need > ctx->window_size)
        ctx->window_size = need;

    s->rep[0] = 1;
    s->rep[1] = 4;
    s->rep[2] = 8;
    s->ll = s->of = s->ml = nullptr;
    s->huf_ready = false;
    xxh64_reset(&s->hash);

    uint8_t *const ring = s->ring;
    size_t pos = 0, old_end = 0;
    uint64_t produced = 0;
    for (;;) {
        uint64_t header;
        if (!read_le(&ctx->in, 3, &header))
            return DECODE_BAD_DATA;
        bool last = header & 1;
        unsigned type = (header >> 1) & 3;
        size_t size = (size_t)(header >> 3);
        if (type == 3)
            return DECODE_BAD_DATA;
        if (size > block_max) {
            s->strict_refusal = STRICT_BLOCK_SIZE;
            return DECODE_BAD_DATA;
        }
        // Room for a whole block and its slack at pos, or start again at
        // the ring's start, the history from old_end down staying behind.
        if (pos + block_max + WILD_SLACK > s->ring_size) {
            old_end = pos;
            pos = 0;
        }
        uint8_t *dst = ring + pos;
        size_t len = size;
        if (type == BLOCK_RAW) {
            if (!read_exact(&ctx->in, dst, size))
                return DECODE_BAD_DATA;
        } else if (type == BLOCK_RLE) {
            int byte = decode_byte(&ctx->in);
            if (byte < 0)
                return DECODE_BAD_DATA;
            memset(dst, byte, size);
        } else {
            const uint8_t *src = contiguous(&ctx->in, size, s->block_in);
            if (!src)
                return DECODE_BAD_DATA;
            size_t used;
            r = decode_literals(s, src, size, block_max, &used);
            if (r != DECODE_OK)
                return r;
            block_target t;
            t.dst = dst;
            t.dst_limit = dst + block_max;
            t.back = produced < history ? (size_t)produced : history;
            t.contiguous = t.back < pos ? t.back : pos;
            t.old_end = ring + old_end;
            t.window = h.window;
            r = decode_sequences(s, src + used, size - used, &t, &len);
            if (r != DECODE_OK)
                return r;
        }
        if (h.has_content_size && len > h.content_size - produced)
            return DECODE_BAD_DATA;
        if (h.has_checksum)
            xxh64_update(&s->hash, dst, len);
        if (len > 0 && ctx->out.put(&ctx->out, dst, len) != 0)
            return DECODE_SINK_FULL;
        produced += len;
        pos += len;
        if (last)
            break;
    }
    if (h.has_content_size && produced != h.content_size)
        return DECODE_BAD_DATA;
    if (h.has_checksum) {
        uint64_t stored;
        if (!read_le(&ctx->in, 4, &stored))
            return DECODE_BAD_DATA;
        if (stored != (xxh64_digest(&s->hash) & 0xFFFFFFFF))
            return DECODE_BAD_DATA;
    }
    return DECODE_OK;
}

int zstd_decode(decode_context *ctx)
{
    zstd_state *s = (zstd_state *)ctx->state;
    if (!s) {
        s = (zstd_state *)malloc(sizeof(zstd_state));
        if (!s)
            return DECODE_NO_MEMORY;
        s->ring = nullptr;
        s->ring_size = 0;
        build_predefined_tables(s);
        ctx->state = s;
    }
    ctx->window_size = 0;
    s->strict_refusal = STRICT_NONE;
    for (;;) {
        // The member ends between frames, or in the middle of a magic number.
        int first = decode_byte(&ctx->in);
        if (first < 0)
            return DECODE_OK;
        uint64_t rest;
        if (!read_le(&ctx->in, 3, &rest))
            return DECODE_BAD_DATA;
        uint32_t magic = (uint32_t)first | (uint32_t)rest << 8;
        if (magic == FRAME_MAGIC) {
            int r = decode_frame(ctx, s);
            if (r != DECODE_OK)
                return r;
        } else if ((magic & SKIPPABLE_MASK) == SKIPPABLE_MAGIC) {
            uint64_t size;
            if (!read_le(&ctx->in, 4, &size) || !skip(&ctx->in, size))
                return DECODE_BAD_DATA;
        } else if (magic >= LEGACY_MAGIC_FIRST && magic <= LEGACY_MAGIC_LAST) {
            return DECODE_UNSUPPORTED;
        } else {
            return DECODE_BAD_DATA;
        }
    }
}
