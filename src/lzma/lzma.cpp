// One LZMA member: its header and properties, the memory it needs (kept
// from member to member), and the stream decoder over it.
#include <stdlib.h>
#include <string.h>

#include "lzma/lzma.h"
#include "lzma/lzma_format.h"
#include "lzma/lzma_stream.h"

// What stays allocated between members.
struct lzma_memory {
    void *window;
    size_t window_bytes;
    void *probs;
    size_t prob_bytes;
};

struct lzma_props {
    unsigned lc, lp, pb;
    uint32_t dict_size;
};

// The window for a member: its history span, the distance limit, and the
// bytes to allocate.
struct window_plan {
    size_t span;
    uint32_t max_dist;
    size_t bytes;
};

static bool read_props(const uint8_t *p, lzma_props *props)
{
    unsigned d = p[0];
    if (d >= LZMA_PROPS_BYTE_LIMIT)
        return false;
    props->lc = d % (LZMA_LC_MAX + 1);
    d /= LZMA_LC_MAX + 1;
    props->lp = d % (LZMA_LP_MAX + 1);
    props->pb = d / (LZMA_LP_MAX + 1);
    props->dict_size = p[1] | p[2] << 8 | p[3] << 16 | (uint32_t)p[4] << 24;
    return true;
}

// The member's header: the encoder's version (2 bytes, not checked), the
// size of the properties (2 bytes, little-endian, always 5), the properties.
static bool read_header(const uint8_t *head, lzma_props *props)
{
    return (head[2] | head[3] << 8) == LZMA_PROPS_SIZE && read_props(head + 4, props);
}

static size_t prob_count(const lzma_props &props)
{
    return P_LITERAL + ((size_t)LIT_CODER_SIZE << (props.lc + props.lp));
}

// The window holds min(dictionary, declared size) bytes of history (at
// least LZMA_DICT_MIN), WINDOW_AHEAD more and a tail; false over the cap.
static bool plan_window(const lzma_props &props, uint64_t out_size, window_plan *plan)
{
    uint64_t need = props.dict_size < out_size ? props.dict_size : out_size;
    if (need > LZMA_WINDOW_CAP)
        return false;
    if (need < LZMA_DICT_MIN)
        need = LZMA_DICT_MIN;
    plan->span = ((size_t)need + WINDOW_ALIGN - 1) & ~(size_t)(WINDOW_ALIGN - 1);
    uint32_t dict = props.dict_size < LZMA_DICT_MIN ? (uint32_t)LZMA_DICT_MIN : props.dict_size;
    plan->max_dist = dict < plan->span ? dict : (uint32_t)plan->span;
    plan->bytes = plan->span + WINDOW_AHEAD + WINDOW_TAIL;
    return true;
}

static_assert(LZMA_MEMORY_MAX ==
                  LZMA_WINDOW_CAP + (uint64_t)WINDOW_AHEAD + WINDOW_TAIL +
                      2 * (P_LITERAL + ((uint64_t)LIT_CODER_SIZE << (LZMA_LC_MAX + LZMA_LP_MAX))),
              "the most memory a member needs");

uint64_t lzma_memory_need(const uint8_t *head, size_t len, uint64_t out_size)
{
    lzma_props props;
    window_plan plan;
    if (len < LZMA_MEMBER_HEADER_SIZE) {
        props = {LZMA_LC_MAX, LZMA_LP_MAX, LZMA_PB_MAX, 0xFFFFFFFF};
        if (out_size > LZMA_WINDOW_CAP)
            out_size = LZMA_WINDOW_CAP;
    } else if (!read_header(head, &props)) {
        return 0;
    }
    if (!plan_window(props, out_size, &plan))
        return 0;
    return plan.bytes + prob_count(props) * sizeof(uint16_t);
}

// Makes the kept block at *p at least bytes long, reusing it when it is.
static bool reserve(void **p, size_t *have, size_t bytes)
{
    if (*have >= bytes)
        return true;
    free(*p);
    *p = malloc(bytes);
    *have = *p ? bytes : 0;
    return *p != nullptr;
}

enum { PROB_CHUNK = 8 };
static const uint16_t half_chunk[PROB_CHUNK] = {RC_PROB_INIT, RC_PROB_INIT, RC_PROB_INIT,
                                                RC_PROB_INIT, RC_PROB_INIT, RC_PROB_INIT,
                                                RC_PROB_INIT, RC_PROB_INIT};

int lzma_decode(decode_context *ctx)
{
    ctx->window_size = 0;
    uint8_t head[LZMA_MEMBER_HEADER_SIZE];
    for (unsigned i = 0; i < sizeof head; i++) {
        int c = decode_byte(&ctx->in);
        if (c < 0)
            return DECODE_BAD_DATA;
        head[i] = (uint8_t)c;
    }
    lzma_props props;
    window_plan plan;
    if (!read_header(head, &props))
        return DECODE_BAD_DATA;
    if (!plan_window(props, ctx->out_size, &plan))
        return DECODE_TOO_BIG;

    lzma_memory *mem = (lzma_memory *)ctx->state;
    if (!mem) {
        mem = (lzma_memory *)calloc(1, sizeof *mem);
        if (!mem)
            return DECODE_NO_MEMORY;
        ctx->state = mem;
    }
    // The probabilities start at one half, a chunk of them at a time: a
    // member of a few bytes spends most of its time here (the count is
    // rounded up to whole chunks).
    size_t chunks = (prob_count(props) + PROB_CHUNK - 1) / PROB_CHUNK;
    if (!reserve(&mem->window, &mem->window_bytes, plan.bytes) ||
        !reserve(&mem->probs, &mem->prob_bytes, chunks * sizeof half_chunk))
        return DECODE_NO_MEMORY;
    ctx->window_size = plan.bytes;
    uint16_t *probs = (uint16_t *)mem->probs;
    for (size_t i = 0; i < chunks; i++)
        memcpy(probs + i * PROB_CHUNK, half_chunk, sizeof half_chunk);

    lzma_stream_setup setup;
    setup.lc = props.lc;
    setup.lp = props.lp;
    setup.pb = props.pb;
    setup.window = (uint8_t *)mem->window;
    setup.window_size = plan.span + WINDOW_AHEAD;
    setup.max_dist = plan.max_dist;
    setup.probs = probs;
    setup.end_marker = (ctx->gp_flags & LZMA_GP_END_MARKER) != 0;
    setup.out_size = ctx->out_size;
    return lzma_decode_stream(ctx, &setup);
}

void lzma_release(void *state)
{
    lzma_memory *mem = (lzma_memory *)state;
    if (!mem)
        return;
    free(mem->window);
    free(mem->probs);
    free(mem);
}
