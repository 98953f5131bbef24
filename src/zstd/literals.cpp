// The literals section of a compressed block: raw, RLE, or Huffman-coded
// in one or four streams, with a new code (its tree description: weights,
// direct or FSE-compressed) or the block's previous one (treeless).
#include <string.h>

#include "zstd/bit_reader.h"
#include "zstd/zstd_internal.h"

enum { LIT_RAW = 0, LIT_RLE = 1, LIT_COMPRESSED = 2, LIT_TREELESS = 3 };

// The weights of an FSE-compressed tree description: two states take
// turns over one stream, and when a state's update runs past the stream's
// start, the other state gives the last weight.
static int fse_weights(const uint8_t *src, size_t size, uint8_t *weights, unsigned *count)
{
    int16_t norm[HUF_MAX_SYMBOLS];
    unsigned last, log;
    size_t used;
    int r =
        fse_read_counts(src, size, WEIGHTS_MAX_LOG, HUF_MAX_SYMBOLS - 1, norm, &last, &log, &used);
    if (r != DECODE_OK)
        return r;
    fse_cell cells[1 << WEIGHTS_MAX_LOG];
    fse_build(norm, last, log, cells);
    back_bits b;
    if (!back_bits_init(&b, src + used, size - used))
        return DECODE_BAD_DATA;
    unsigned state[2];
    state[0] = (unsigned)back_bits_read(&b, log);
    state[1] = (unsigned)back_bits_read(&b, log);
    // A stream too short for both states still gives their two weights:
    // the first update below ends it.
    back_bits_reload(&b);
    unsigned n = 0;
    for (unsigned turn = 0;; turn ^= 1) {
        // At most 255 weights: the last symbol's is implied.
        if (n > HUF_MAX_SYMBOLS - 3)
            return DECODE_BAD_DATA;
        const fse_cell &c = cells[state[turn]];
        weights[n++] = c.symbol;
        state[turn] = c.next + (unsigned)back_bits_read(&b, c.bits);
        if (!back_bits_reload(&b)) {
            weights[n++] = cells[state[turn ^ 1]].symbol;
            break;
        }
    }
    *count = n;
    return DECODE_OK;
}

// Reads the tree description and builds the table of s->huf: indexed by
// the next huf_bits bits, each entry gives a symbol and its code length.
static int read_tree(zstd_state *s, const uint8_t *src, size_t size, size_t *used)
{
    if (size == 0)
        return DECODE_BAD_DATA;
    uint8_t weights[HUF_MAX_SYMBOLS];
    unsigned count;
    unsigned header = src[0];
    if (header < 128) {
        if (header + 1 > size)
            return DECODE_BAD_DATA;
        int r = fse_weights(src + 1, header, weights, &count);
        if (r != DECODE_OK)
            return r;
        *used = 1 + header;
    } else {
        count = header - 127;
        size_t bytes = (count + 1) / 2;
        if (1 + bytes > size)
            return DECODE_BAD_DATA;
        for (unsigned i = 0; i < count; i++)
            weights[i] = i & 1 ? src[1 + i / 2] & 15 : src[1 + i / 2] >> 4;
        *used = 1 + bytes;
    }
    // The weights given sum, as 2^(w-1), to less than a power of two; the
    // last symbol's weight is what makes up the difference.
    unsigned ranks[HUF_MAX_BITS + 2] = {};
    uint32_t total = 0;
    for (unsigned i = 0; i < count; i++) {
        if (weights[i] > HUF_MAX_BITS)
            return DECODE_BAD_DATA;
        ranks[weights[i]]++;
        total += (1u << weights[i]) >> 1;
    }
    if (total == 0)
        return DECODE_BAD_DATA;
    unsigned bits = highest_bit(total) + 1;
    if (bits > HUF_MAX_BITS)
        return DECODE_BAD_DATA;
    uint32_t rest = (1u << bits) - total;
    unsigned last_weight = highest_bit(rest) + 1;
    if (rest != 1u << (last_weight - 1))
        return DECODE_BAD_DATA;
    weights[count] = (uint8_t)last_weight;
    ranks[last_weight]++;
    // A complete code has an even number, at least two, of longest codes.
    if (ranks[1] < 2 || (ranks[1] & 1))
        return DECODE_BAD_DATA;
    // Codes are handed out from the longest (weight 1) up, in symbol order
    // within a length: a weight-w symbol fills 2^(w-1) entries. The symbols
    // are first sorted by weight (stably), so that the filling goes rank by
    // rank, with the same run length throughout a rank: its branches do not
    // change from one symbol to the next.
    unsigned slot[HUF_MAX_BITS + 2];
    slot[0] = 0;
    for (unsigned w = 0; w <= HUF_MAX_BITS; w++)
        slot[w + 1] = slot[w] + ranks[w];
    uint8_t sorted[HUF_MAX_SYMBOLS];
    for (unsigned sym = 0; sym <= count; sym++)
        sorted[slot[weights[sym]]++] = (uint8_t)sym;
    uint16_t *at = s->huf;
    for (unsigned w = 1; w <= bits; w++) {
        const unsigned n = 1u << (w - 1);
        // slot[w] now ends rank w.
        for (unsigned i = slot[w] - ranks[w]; i < slot[w]; i++) {
            uint16_t entry = (uint16_t)(sorted[i] | (bits + 1 - w) << 8);
            if (n >= 4) {
                // Runs of four or more entries (they come in powers of two,
                // at positions that are multiples of their length), 64 bits
                // at once.
                uint64_t four = 0x0001000100010001ull * entry;
                for (unsigned j = 0; j < n; j += 4)
                    memcpy(at + j, &four, 8);
            } else {
                at[0] = entry;
                at[n - 1] = entry;
            }
            at += n;
        }
    }
    s->huf_bits = bits;
    s->huf_ready = true;
    return DECODE_OK;
}

// Decodes symbols into [op, end) from one stream, carefully: the tail of
// each stream after the fast loop, and single streams. False when the
// stream runs out first or has bits left after them.
static bool decode_stream_tail(const uint16_t *table, unsigned bits, back_bits *b, uint8_t *op,
                               uint8_t *end)
{
    if (!back_bits_reload(b))
        return false;
    while (op < end) {
        // Each code has at least one bit: none left means damage.
        if (b->consumed >= 64)
            return false;
        unsigned e = table[back_bits_peek_nz(b, bits)];
        *op++ = (uint8_t)e;
        b->consumed += e >> 8;
        if (!back_bits_reload(b))
            return false;
    }
    return back_bits_done(b);
}

// The four streams together while each has eight bytes of input below
// its container and room for a round of output: PER_RELOAD codes from
// each between reloads, a reload leaving at least 57 bits.
template <unsigned PER_RELOAD>
static inline __attribute__((always_inline)) void
four_fast(const uint16_t *table, unsigned bits, back_bits *b, uint8_t **op, uint8_t *const *end)
{
    static_assert(5 * 11 <= BITS_AFTER_RELOAD && 4 * HUF_MAX_BITS <= BITS_AFTER_RELOAD,
                  "the codes of a round are in the container");
    // A round takes at most 57 bits, seven whole bytes and up to seven
    // bits, from a stream: rounds that keep every container at or above its
    // stream's start and every output below its end need no checks inside.
    constexpr size_t BYTES_PER_ROUND = 7;
    // Each container is kept shifted so that its next bit is on top, with
    // a 1 below the loaded bits: the bits taken since the load are then the
    // container's trailing zeros. The 1 replaces the load's lowest bit,
    // which a round never reaches (at most 7 + 55 of 64 bits are taken).
    const unsigned shift = 64 - bits;
    for (int i = 0; i < 4; i++)
        if (b[i].consumed >= 64)
            return;
    uint64_t c[4];
    const uint8_t *p[4];
    uint8_t *o[4];
    for (int i = 0; i < 4; i++) {
        p[i] = b[i].ptr;
        c[i] = (b[i].bits | 1) << b[i].consumed;
        o[i] = op[i];
    }
    bool moved = false;
    for (;;) {
        size_t rounds = SIZE_MAX;
        for (int i = 0; i < 4; i++) {
            size_t by_in = (size_t)(p[i] - b[i].start) / BYTES_PER_ROUND;
            size_t by_out = (size_t)(end[i] - o[i]) / PER_RELOAD;
            if (by_in < rounds)
                rounds = by_in;
            if (by_out < rounds)
                rounds = by_out;
        }
        // One round fewer: the first reload moves by the bits taken before.
        if (rounds <= 1)
            break;
        moved = true;
        // The streams' state in scalars: arrays would stay in memory,
        // loaded and stored around every code.
        uint64_t c0 = c[0], c1 = c[1], c2 = c[2], c3 = c[3];
        const uint8_t *p0 = p[0], *p1 = p[1], *p2 = p[2], *p3 = p[3];
        uint8_t *o0 = o[0], *o1 = o[1], *o2 = o[2], *o3 = o[3];
#define RELOAD(c, p)                                    \
    do {                                                \
        unsigned taken_ = (unsigned)__builtin_ctzll(c); \
        p -= taken_ >> 3;                               \
        c = (load_le64(p) | 1) << (taken_ & 7);         \
    } while (0)
#define CODE(c, o)                       \
    do {                                 \
        unsigned e_ = table[c >> shift]; \
        *o++ = (uint8_t)e_;              \
        c <<= e_ >> 8;                   \
    } while (0)
        for (size_t r = rounds - 1; r > 0; r--) {
            RELOAD(c0, p0);
            RELOAD(c1, p1);
            RELOAD(c2, p2);
            RELOAD(c3, p3);
            for (unsigned j = 0; j < PER_RELOAD; j++) {
                CODE(c0, o0);
                CODE(c1, o1);
                CODE(c2, o2);
                CODE(c3, o3);
            }
        }
#undef RELOAD
#undef CODE
        c[0] = c0, c[1] = c1, c[2] = c2, c[3] = c3;
        p[0] = p0, p[1] = p1, p[2] = p2, p[3] = p3;
        o[0] = o0, o[1] = o1, o[2] = o2, o[3] = o3;
    }
    if (!moved)
        return;
    for (int i = 0; i < 4; i++) {
        b[i].consumed = (unsigned)__builtin_ctzll(c[i]);
        b[i].ptr = p[i];
        b[i].bits = load_le64(p[i]);
        op[i] = o[i];
    }
}

static void decode_four_fast(const uint16_t *table, unsigned bits, back_bits *b, uint8_t **op,
                             uint8_t *const *end)
{
    if (bits <= 11)
        four_fast<5>(table, bits, b, op, end);
    else
        four_fast<4>(table, bits, b, op, end);
}

static int decode_huffman(zstd_state *s, const uint8_t *src, size_t size, size_t regenerated,
                          bool four)
{
    const uint16_t *table = s->huf;
    const unsigned bits = s->huf_bits;
    uint8_t *out = s->lits;
    if (!four) {
        back_bits b;
        if (!back_bits_init(&b, src, size))
            return DECODE_BAD_DATA;
        if (!decode_stream_tail(table, bits, &b, out, out + regenerated)) {
            s->strict_refusal = STRICT_HUFFMAN_END;
            return DECODE_BAD_DATA;
        }
        return DECODE_OK;
    }
    // A jump table gives the sizes of the first three streams; each of
    // them makes a quarter of the literals, rounded up.
    if (size < 6)
        return DECODE_BAD_DATA;
    size_t sizes[4] = {load_le16(src), load_le16(src + 2), load_le16(src + 4), 0};
    size_t first_three = sizes[0] + sizes[1] + sizes[2];
    if (first_three > size - 6)
        return DECODE_BAD_DATA;
    sizes[3] = size - 6 - first_three;
    size_t quarter = (regenerated + 3) / 4;
    if (3 * quarter > regenerated)
        return DECODE_BAD_DATA;
    back_bits b[4];
    uint8_t *op[4], *end[4];
    const uint8_t *at = src + 6;
    for (int i = 0; i < 4; i++) {
        if (!back_bits_init(&b[i], at, sizes[i])) {
            s->strict_refusal = STRICT_HUFFMAN_END;
            return DECODE_BAD_DATA;
        }
        at += sizes[i];
        op[i] = out + i * quarter;
        end[i] = i < 3 ? op[i] + quarter : out + regenerated;
    }
    decode_four_fast(table, bits, b, op, end);
    for (int i = 0; i < 4; i++)
        if (!decode_stream_tail(table, bits, &b[i], op[i], end[i])) {
            s->strict_refusal = STRICT_HUFFMAN_END;
            return DECODE_BAD_DATA;
        }
    return DECODE_OK;
}

int decode_literals(zstd_state *s, const uint8_t *src, size_t size, size_t max, size_t *used)
{
    if (size == 0)
        return DECODE_BAD_DATA;
    unsigned type = src[0] & 3;
    unsigned format = (src[0] >> 2) & 3;
    size_t regenerated, compressed = 0, header;
    bool four = false;
    if (type == LIT_RAW || type == LIT_RLE) {
        // Sizes of 5, 12 or 20 bits.
        if ((format & 1) == 0) {
            header = 1;
            regenerated = src[0] >> 3;
        } else if (format == 1) {
            header = 2;
            if (size < header)
                return DECODE_BAD_DATA;
            regenerated = (src[0] >> 4) + (src[1] << 4);
        } else {
            header = 3;
            if (size < header)
                return DECODE_BAD_DATA;
            regenerated = (src[0] >> 4) + (src[1] << 4) + ((size_t)src[2] << 12);
        }
    } else {
        // Two sizes of 10, 10, 14 or 18 bits; one stream only with the first.
        header = format < 2 ? 3 : format + 2;
        if (size < header)
            return DECODE_BAD_DATA;
        uint64_t v = 0;
        for (size_t i = 0; i < header; i++)
            v |= (uint64_t)src[i] << (8 * i);
        unsigned width = format < 2 ? 10 : format == 2 ? 14 : 18;
        regenerated = (size_t)(v >> 4) & ((1u << width) - 1);
        compressed = (size_t)(v >> (4 + width)) & ((1u << width) - 1);
        four = format != 0;
    }
    if (regenerated > max)
        return DECODE_BAD_DATA;
    s->lit_count = regenerated;
    src += header;
    size -= header;
    switch (type) {
    case LIT_RAW:
        if (regenerated > size)
            return DECODE_BAD_DATA;
        memcpy(s->lits, src, regenerated);
        *used = header + regenerated;
        return DECODE_OK;
    case LIT_RLE:
        if (size < 1)
            return DECODE_BAD_DATA;
        memset(s->lits, src[0], regenerated);
        *used = header + 1;
        return DECODE_OK;
    }
    if (compressed > size)
        return DECODE_BAD_DATA;
    *used = header + compressed;
    size_t tree = 0;
    if (type == LIT_COMPRESSED) {
        int r = read_tree(s, src, compressed, &tree);
        if (r != DECODE_OK)
            return r;
    } else if (!s->huf_ready) {
        return DECODE_BAD_DATA;
    }
    return decode_huffman(s, src + tree, compressed - tree, regenerated, four);
}
