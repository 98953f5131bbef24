// The LZMA stream: the range decoder, the three kinds of symbol (literal,
// match, repeated match) and the circular window they fill, handed to the
// sink a chunk at a time. Every return is one of the DECODE_* results.
#include <string.h>

#include "lzma/lzma_format.h"
#include "lzma/lzma_stream.h"

// Output goes to the sink at least every FLUSH_CHUNK bytes, while it is
// still in the cache.
constexpr size_t FLUSH_CHUNK = 1 << 18;

// Match copies move 16-byte chunks when the distance allows: they may
// write up to a chunk past the match's end, into the bytes ahead of the
// output (never read as history) or past the window's end.
constexpr unsigned COPY_CHUNK = 16;
static_assert(WINDOW_AHEAD >= COPY_CHUNK, "a chunk past the output spoils no history");
static_assert(WINDOW_TAIL >= COPY_CHUNK, "a chunk past the window's end stays allocated");
static_assert(WINDOW_ALIGN >= 1 << LZMA_PB_MAX && WINDOW_ALIGN >= 1 << LZMA_LP_MAX,
              "window positions keep the position bits the contexts use");

// The member's bytes as the range decoder takes them. Past their end it
// reads zeros and counts the refills in overrun: the stream is truncated,
// which is checked before any output is handed on.
struct member_bytes {
    decode_input *in;
    unsigned overrun;
};

struct byte_span {
    const uint8_t *next;
    const uint8_t *end;
};

// The next buffer of the member's bytes, or zeros past its end. Apart from
// the hot loop's registers, so that they stay there.
static const uint8_t past_end[64] = {};
[[gnu::noinline]] static byte_span next_buffer(member_bytes *m)
{
    decode_input *in = m->in;
    in->next = in->end;
    if (m->overrun == 0 && in->fill(in) > 0)
        return {in->next, in->end};
    m->overrun++;
    return {past_end, past_end + sizeof past_end};
}

struct range_decoder {
    uint32_t range;
    uint32_t code;
    const uint8_t *next;
    const uint8_t *end;
    member_bytes *bytes;
};

static inline uint32_t rc_byte(range_decoder &rc)
{
    if (rc.next == rc.end) [[unlikely]] {
        byte_span s = next_buffer(rc.bytes);
        rc.next = s.next;
        rc.end = s.end;
    }
    return *rc.next++;
}

// Each bit is followed by the normalisation, so that the last bit of the
// stream leaves every byte of it taken and none past it.
static inline void rc_normalize(range_decoder &rc)
{
    if (rc.range < RC_TOP) {
        rc.range <<= 8;
        rc.code = (rc.code << 8) | rc_byte(rc);
    }
}

// A bit that chooses what comes next.
static inline bool rc_bit(range_decoder &rc, uint16_t *p)
{
    uint32_t prob = *p;
    uint32_t bound = (rc.range >> RC_PROB_BITS) * prob;
    bool bit;
    if (rc.code < bound) {
        rc.range = bound;
        *p = (uint16_t)(prob + (((1u << RC_PROB_BITS) - prob) >> RC_MOVE_BITS));
        bit = false;
    } else {
        rc.range -= bound;
        rc.code -= bound;
        *p = (uint16_t)(prob - (prob >> RC_MOVE_BITS));
        bit = true;
    }
    rc_normalize(rc);
    return bit;
}

// A bit inside a tree, whose value only steers the index of the next
// probability: decoded without a branch. For a 0 the probability moves up
// by (2048 - p) >> 5, written as p - ((p - 2017) >> 5) with an arithmetic
// shift, which rounds the same way; for a 1 down by p >> 5.
constexpr uint32_t PROB_UP_BASE = (1u << RC_PROB_BITS) - ((1u << RC_MOVE_BITS) - 1);
static inline unsigned rc_tree_bit(range_decoder &rc, uint16_t *p)
{
    uint32_t prob = *p;
    uint32_t bound = (rc.range >> RC_PROB_BITS) * prob;
    unsigned bit = rc.code >= bound;
    uint32_t mask = 0u - bit;
    rc.range = bit ? rc.range - bound : bound;
    rc.code -= bound & mask;
    *p = (uint16_t)(prob - (uint32_t)((int32_t)(prob - (~mask & PROB_UP_BASE)) >> RC_MOVE_BITS));
    rc_normalize(rc);
    return bit;
}

// A symbol of bits bits, high bit first, on the tree at p (index 1 up).
static inline unsigned tree(range_decoder &rc, uint16_t *p, unsigned bits)
{
    unsigned m = 1;
    for (unsigned i = 0; i < bits; i++)
        m = (m << 1) | rc_tree_bit(rc, p + m);
    return m - (1u << bits);
}

// A symbol of bits bits, low bit first.
static inline unsigned reverse_tree(range_decoder &rc, uint16_t *p, unsigned bits)
{
    unsigned m = 1, symbol = 0;
    for (unsigned i = 0; i < bits; i++) {
        unsigned bit = rc_tree_bit(rc, p + m);
        m = (m << 1) | bit;
        symbol |= bit << i;
    }
    return symbol;
}

// A match length less LZMA_MATCH_MIN (0..271): one tree of the three.
static inline unsigned decode_length(range_decoder &rc, uint16_t *p, unsigned pos_state)
{
    uint16_t *t = p + LEN_LOW + pos_state * LEN_LOW_SYMBOLS;
    unsigned bits = LEN_LOW_BITS, base = 0;
    if (rc_bit(rc, p + LEN_CHOICE)) {
        if (!rc_bit(rc, p + LEN_CHOICE2)) {
            t = p + LEN_MID + pos_state * LEN_MID_SYMBOLS;
            base = LEN_LOW_SYMBOLS;
        } else {
            t = p + LEN_HIGH;
            bits = LEN_HIGH_BITS;
            base = LEN_LOW_SYMBOLS + LEN_MID_SYMBOLS;
        }
    }
    return base + tree(rc, t, bits);
}

// A match distance less one; DIST_END_MARKER for the end marker.
static inline uint32_t decode_distance(range_decoder &rc, uint16_t *probs, unsigned len)
{
    unsigned len_state = len < DIST_LEN_STATES - 1 ? len : DIST_LEN_STATES - 1;
    unsigned slot = tree(rc, probs + P_DIST_SLOT + (len_state << DIST_SLOT_BITS), DIST_SLOT_BITS);
    if (slot < DIST_MODEL_START)
        return slot;
    unsigned direct = (slot >> 1) - 1;
    uint32_t dist = (2 | (slot & 1)) << direct;
    uint16_t *low_tree = probs + P_DIST_ALIGN;
    if (slot < DIST_MODEL_END) {
        // Each slot's tree starts where the one before ends: the trees of
        // the slots below take dist - slot - 1 places.
        low_tree = probs + P_DIST_SPECIAL + dist - slot - 1;
    } else {
        uint32_t middle = 0;
        for (direct -= DIST_ALIGN_BITS; direct > 0; direct--) {
            // Halve the range; t is all ones when the code was below it (a 0).
            rc.range >>= 1;
            rc.code -= rc.range;
            uint32_t t = 0u - (rc.code >> 31);
            rc.code += rc.range & t;
            middle = (middle << 1) + (t + 1);
            rc_normalize(rc);
        }
        dist += middle << DIST_ALIGN_BITS;
        direct = DIST_ALIGN_BITS;
    }
    return dist + reverse_tree(rc, low_tree, direct);
}

static inline void copy16(uint8_t *dst, const uint8_t *src)
{
    uint8_t chunk[COPY_CHUNK];
    memcpy(chunk, src, COPY_CHUNK);
    memcpy(dst, chunk, COPY_CHUNK);
}

// Copies len bytes from dist bytes back (1 <= dist <= max_dist) to pos,
// where pos + len is at most the window's size; returns the new position.
static inline size_t copy_match(uint8_t *win, size_t size, size_t pos, size_t dist, size_t len)
{
    uint8_t *dst = win + pos;
    const uint8_t *src = pos >= dist ? dst - dist : dst + size - dist;
    if (dist >= COPY_CHUNK && src + len <= win + size) {
        // The source lies a chunk or more behind the output, or (wrapped)
        // a chunk or more ahead of it: each chunk reads only bytes that
        // are final before a chunk writes over them.
        for (size_t i = 0; i < len; i += COPY_CHUNK)
            copy16(dst + i, src + i);
    } else if (dist == 1) {
        memset(dst, *src, len);
    } else {
        const uint8_t *wrap = win + size;
        for (size_t i = 0; i < len; i++) {
            dst[i] = *src++;
            if (src == wrap)
                src = win;
        }
    }
    return pos + len;
}

// The state after each kind of symbol.
static const uint8_t after_literal[LZMA_STATES] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 4, 5};
static inline unsigned after_match(unsigned s)
{
    return s < LZMA_LIT_STATES ? 7 : 10;
}
static inline unsigned after_rep(unsigned s)
{
    return s < LZMA_LIT_STATES ? 8 : 11;
}
static inline unsigned after_short_rep(unsigned s)
{
    return s < LZMA_LIT_STATES ? 9 : 11;
}

int lzma_decode_stream(decode_context *ctx, const lzma_stream_setup *s)
{
    member_bytes bytes = {&ctx->in, 0};
    range_decoder rc = {0xFFFFFFFF, 0, ctx->in.next, ctx->in.end, &bytes};
    uint16_t *const probs = s->probs;
    uint8_t *const win = s->window;
    const size_t size = s->window_size;
    const unsigned lc = s->lc;
    const unsigned lp_mask = (1u << s->lp) - 1, pb_mask = (1u << s->pb) - 1;
    const uint32_t max_dist = s->max_dist;
    uint32_t rep0 = 0, rep1 = 0, rep2 = 0, rep3 = 0;
    unsigned state = 0;
    size_t pos = 0, flushed = 0;  // in the window; flushed..pos is not handed on yet
    bool wrapped = false;         // the window has been filled once
    uint64_t out_left = s->end_marker ? UINT64_MAX : s->out_size;
    size_t pending = 0;     // bytes of the last match still to copy
    bool must_end = false;  // the declared size is reached: only an end marker may follow
    int result = DECODE_BAD_DATA;

    // The coder's first byte is always 0; the next four start the code.
    if (rc_byte(rc) != 0)
        goto done;
    for (int i = 0; i < 4; i++)
        rc.code = (rc.code << 8) | rc_byte(rc);

    for (;;) {
        // This run's end: the window's, the chunk's or the declared size's.
        size_t limit = size;
        if (limit - flushed > FLUSH_CHUNK)
            limit = flushed + FLUSH_CHUNK;
        if (out_left < limit - pos)
            limit = pos + (size_t)out_left;
        if (must_end)
            limit = pos + 1;  // a symbol other than the end marker fails
        const size_t start = pos;

        if (pending > 0) {
            size_t n = pending < limit - pos ? pending : limit - pos;
            pos = copy_match(win, size, pos, (size_t)rep0 + 1, n);
            pending -= n;
        }
        while (pos < limit) {
            const unsigned pos_state = (unsigned)pos & pb_mask;
            if (!rc_bit(rc, probs + P_IS_MATCH + state * LZMA_POS_STATES + pos_state)) {
                unsigned prev = pos > 0 ? win[pos - 1] : wrapped ? win[size - 1] : 0;
                uint16_t *lit =
                    probs + P_LITERAL +
                    LIT_CODER_SIZE * ((((unsigned)pos & lp_mask) << lc) + (prev >> (8 - lc)));
                unsigned symbol = 1;
                if (state < LZMA_LIT_STATES) {
                    for (int i = 0; i < 8; i++)
                        symbol = (symbol << 1) | rc_tree_bit(rc, lit + symbol);
                } else {
                    // Beside the byte at the last distance: while the bits
                    // agree with its bits, they have probabilities of their
                    // own (offs stays 0x100, and selects 0x100 more for a 1
                    // there); from the first difference on, the plain ones.
                    size_t from = pos > rep0 ? pos - rep0 - 1 : pos + size - rep0 - 1;
                    unsigned match = win[from], offs = 0x100;
                    for (int i = 0; i < 8; i++) {
                        match <<= 1;
                        unsigned match_bit = match & offs;
                        unsigned bit = rc_tree_bit(rc, lit + offs + match_bit + symbol);
                        symbol = (symbol << 1) | bit;
                        offs &= ~(match_bit ^ (0u - bit));
                    }
                }
                win[pos++] = (uint8_t)symbol;
                state = after_literal[state];
                continue;
            }

            const bool rep = rc_bit(rc, probs + P_IS_REP + state);
            if (rep) {
                if (pos == 0 && !wrapped)
                    goto done;  // nothing to repeat yet
                if (!rc_bit(rc, probs + P_IS_REP0 + state)) {
                    if (!rc_bit(rc, probs + P_IS_REP0_LONG + state * LZMA_POS_STATES + pos_state)) {
                        size_t from = pos > rep0 ? pos - rep0 - 1 : pos + size - rep0 - 1;
                        win[pos] = win[from];
                        pos++;
                        state = after_short_rep(state);
                        continue;
                    }
                } else {
                    uint32_t dist;
                    if (!rc_bit(rc, probs + P_IS_REP1 + state)) {
                        dist = rep1;
                    } else {
                        if (!rc_bit(rc, probs + P_IS_REP2 + state)) {
                            dist = rep2;
                        } else {
                            dist = rep3;
                            rep3 = rep2;
                        }
                        rep2 = rep1;
                    }
                    rep1 = rep0;
                    rep0 = dist;
                }
            } else {
                rep3 = rep2;
                rep2 = rep1;
                rep1 = rep0;
            }
            const unsigned len = decode_length(rc, probs + (rep ? P_REP_LEN : P_LEN), pos_state);
            if (rep) {
                state = after_rep(state);
            } else {
                state = after_match(state);
                rep0 = decode_distance(rc, probs, len);
                size_t reach = wrapped || pos > max_dist ? max_dist : pos;
                if (rep0 >= reach) {
                    if (rep0 == DIST_END_MARKER)
                        goto end_marker;
                    goto done;  // before the member's first byte or past the dictionary
                }
            }
            size_t n = len + LZMA_MATCH_MIN;
            if (n > limit - pos) {
                pending = n - (limit - pos);
                n = limit - pos;
            }
            pos = copy_match(win, size, pos, (size_t)rep0 + 1, n);
        }

        if (bytes.overrun > 0 || must_end)
            goto done;
        out_left -= pos - start;
        if (pos > flushed && ctx->out.put(&ctx->out, win + flushed, pos - flushed) != 0) {
            result = DECODE_SINK_FULL;
            goto done;
        }
        flushed = pos;
        if (pos == size) {
            pos = flushed = 0;
            wrapped = true;
        }
        if (out_left == 0) {
            // The declared size is reached: the coder must be done, or
            // an end marker follow.
            if (pending > 0)
                goto done;
            if (rc.code == 0) {
                result = DECODE_OK;
                goto done;
            }
            must_end = true;
        }
    }

end_marker:
    // An end marker leaves the coder done. Without the end-marker flag it
    // may only stand right at the declared size.
    if (bytes.overrun > 0 || rc.code != 0 || (!s->end_marker && !must_end))
        goto done;
    if (pos > flushed && ctx->out.put(&ctx->out, win + flushed, pos - flushed) != 0)
        result = DECODE_SINK_FULL;
    else
        result = DECODE_OK;

done:
    if (bytes.overrun > 0 && result == DECODE_OK)
        result = DECODE_BAD_DATA;
    if (bytes.overrun == 0)
        ctx->in.next = rc.next;
    return result;
}
