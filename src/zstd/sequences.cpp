// The sequences section of a compressed block: the count, the three code
// tables (predefined, RLE, FSE-compressed or repeated), and the loop that
// decodes each sequence from the backward bit stream and executes it:
// literals from the literals section, then a match from the history.
#include <string.h>

#include "zstd/bit_reader.h"
#include "zstd/zstd_internal.h"

enum { MODE_PREDEFINED = 0, MODE_RLE = 1, MODE_FSE = 2, MODE_REPEAT = 3 };

// Values of the literal length and match length codes: a base and the
// number of extra bits added to it.
static const uint32_t ll_base[LL_MAX_SYMBOL + 1] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,   9,   10,  11,   12,   13,   14,   15,    16,    18,
    20, 22, 24, 28, 32, 40, 48, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};
static const uint8_t ll_extra[LL_MAX_SYMBOL + 1] = {0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0,
                                                    0, 0, 0, 0, 1, 1,  1,  1,  2,  2,  3,  3,
                                                    4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
static const uint32_t ml_base[ML_MAX_SYMBOL + 1] = {
    3,  4,  5,  6,  7,  8,  9,  10,  11,  12,  13,   14,   15,   16,   17,    18,    19,   20,
    21, 22, 23, 24, 25, 26, 27, 28,  29,  30,  31,   32,   33,   34,   35,    37,    39,   41,
    43, 47, 51, 59, 67, 83, 99, 131, 259, 515, 1027, 2051, 4099, 8195, 16387, 32771, 65539};
static const uint8_t ml_extra[ML_MAX_SYMBOL + 1] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0, 0,
    0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3, 4, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

static const uint32_t of_base[OF_MAX_SYMBOL + 1] = {
    1u << 0,  1u << 1,  1u << 2,  1u << 3,  1u << 4,  1u << 5,  1u << 6,  1u << 7,
    1u << 8,  1u << 9,  1u << 10, 1u << 11, 1u << 12, 1u << 13, 1u << 14, 1u << 15,
    1u << 16, 1u << 17, 1u << 18, 1u << 19, 1u << 20, 1u << 21, 1u << 22, 1u << 23,
    1u << 24, 1u << 25, 1u << 26, 1u << 27, 1u << 28, 1u << 29, 1u << 30, 1u << 31};
static const uint8_t of_extra[OF_MAX_SYMBOL + 1] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                                    11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                                    22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

// The predefined distributions.
static const int16_t ll_default[LL_MAX_SYMBOL + 1] = {4, 3, 2, 2, 2, 2, 2, 2, 2,  2,  2,  2,
                                                      2, 1, 1, 1, 2, 2, 2, 2, 2,  2,  2,  2,
                                                      2, 3, 2, 1, 1, 1, 1, 1, -1, -1, -1, -1};
static const int16_t ml_default[ML_MAX_SYMBOL + 1] = {
    1, 4, 3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  1,  1,  1,  1,  1,  1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1};
static const int16_t of_default[29] = {1, 1, 1, 1, 1, 1, 2, 2, 2, 1,  1,  1,  1,  1, 1,
                                       1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1};
constexpr unsigned LL_DEFAULT_LOG = 6, ML_DEFAULT_LOG = 6, OF_DEFAULT_LOG = 5;

// Which of the three codes a table is for.
struct code_kind {
    const uint32_t *base;
    const uint8_t *extra;
    unsigned max_symbol;
    unsigned max_log;
};
static const code_kind LL_KIND = {ll_base, ll_extra, LL_MAX_SYMBOL, LL_MAX_LOG};
static const code_kind OF_KIND = {of_base, of_extra, OF_MAX_SYMBOL, OF_MAX_LOG};
static const code_kind ML_KIND = {ml_base, ml_extra, ML_MAX_SYMBOL, ML_MAX_LOG};

static seq_cell resolve(unsigned next, unsigned state_bits, unsigned symbol, const code_kind &kind)
{
    return seq_cell_make(next, state_bits, kind.extra[symbol], kind.base[symbol]);
}

static void build_table(seq_table *t, const int16_t *norm, unsigned last, unsigned log,
                        const code_kind &kind)
{
    uint8_t symbols[1 << SEQ_MAX_LOG];
    uint16_t next[ML_MAX_SYMBOL + 1];
    fse_spread(norm, last, log, symbols, next);
    // Each symbol's value range once; a cell adds its state to it.
    seq_cell resolved[ML_MAX_SYMBOL + 1];
    for (unsigned sym = 0; sym <= last; sym++)
        resolved[sym] = resolve(0, 0, sym, kind);
    for (unsigned u = 0; u < 1u << log; u++) {
        unsigned bits;
        unsigned state = fse_next_state(next, symbols[u], log, &bits);
        t->cells[u] = resolved[symbols[u]] | seq_cell_make(state, bits, 0, 0);
    }
    t->log = log;
}

void build_predefined_tables(zstd_state *s)
{
    build_table(&s->ll_predefined, ll_default, LL_MAX_SYMBOL, LL_DEFAULT_LOG, LL_KIND);
    build_table(&s->of_predefined, of_default, 28, OF_DEFAULT_LOG, OF_KIND);
    build_table(&s->ml_predefined, ml_default, ML_MAX_SYMBOL, ML_DEFAULT_LOG, ML_KIND);
}

// Sets *current to the table of one code as its mode says; *p moves over
// the table's description.
static int setup_table(unsigned mode, const uint8_t **p, const uint8_t *end, seq_table *own,
                       const seq_table *predefined, const code_kind &kind,
                       const seq_table **current)
{
    switch (mode) {
    case MODE_PREDEFINED:
        *current = predefined;
        return DECODE_OK;
    case MODE_RLE: {
        if (*p >= end || **p > kind.max_symbol)
            return DECODE_BAD_DATA;
        own->cells[0] = resolve(0, 0, *(*p)++, kind);
        own->log = 0;
        *current = own;
        return DECODE_OK;
    }
    case MODE_FSE: {
        int16_t norm[ML_MAX_SYMBOL + 1];
        unsigned last, log;
        size_t used;
        int r = fse_read_counts(*p, (size_t)(end - *p), kind.max_log, kind.max_symbol, norm, &last,
                                &log, &used);
        if (r != DECODE_OK)
            return r;
        build_table(own, norm, last, log, kind);
        *p += used;
        *current = own;
        return DECODE_OK;
    }
    default:
        // The previous block's table: there must have been one.
        return *current ? DECODE_OK : DECODE_BAD_DATA;
    }
}

static inline void copy16(uint8_t *dst, const uint8_t *src)
{
    memcpy(dst, src, 16);
}
static inline void copy8(uint8_t *dst, const uint8_t *src)
{
    memcpy(dst, src, 8);
}

// Copies len bytes in 16-byte chunks, two at a time: up to 31 bytes more
// are written and read. Most lengths fit the first two, copied before any
// test. The source lies 16 or more bytes below the destination, or in
// another buffer, so each chunk reads bytes that are final.
static inline void wide_copy(uint8_t *dst, const uint8_t *src, size_t len)
{
    uint8_t *end = dst + len;
    do {
        copy16(dst, src);
        copy16(dst + 16, src + 16);
        dst += 32;
        src += 32;
    } while (dst < end);
}
static_assert(WILD_SLACK >= 32, "the chunks past the end stay in the buffer's slack");

// A match: len bytes from offset back, with the result of a forward byte
// copy; writes up to 31 bytes past the end.
static inline void copy_match(uint8_t *dst, size_t offset, size_t len)
{
    const uint8_t *src = dst - offset;
    if (offset >= 16) {
        wide_copy(dst, src, len);
        return;
    }
    uint8_t *end = dst + len;
    if (offset < 8) {
        // The first eight bytes one by one; after them the pattern repeats
        // at a distance of at least eight, a whole number of periods.
        static const uint8_t period8[8] = {0, 8, 8, 9, 8, 10, 12, 14};
        for (int i = 0; i < 8; i++)
            dst[i] = src[i];
        dst += 8;
        src = dst - period8[offset];
        if (dst >= end)
            return;
    }
    do {
        copy8(dst, src);
        dst += 8;
        src += 8;
    } while (dst < end);
}

// The sequences did not take exactly the bits of their stream, or bytes
// follow a count of none.
static int overrun(zstd_state *s)
{
    s->strict_refusal = STRICT_SEQUENCE_END;
    return DECODE_BAD_DATA;
}

int decode_sequences(zstd_state *s, const uint8_t *src, size_t size, const block_target *t,
                     size_t *out_len)
{
    const uint8_t *p = src, *const end = src + size;
    if (size == 0)
        return DECODE_BAD_DATA;
    size_t count = *p++;
    if (count >= 128) {
        if (count < 255) {
            if (end - p < 1)
                return DECODE_BAD_DATA;
            count = ((count - 128) << 8) + *p++;
        } else {
            if (end - p < 2)
                return DECODE_BAD_DATA;
            count = load_le16(p) + 0x7F00;
            p += 2;
        }
    }
    const uint8_t *lit = s->lits, *const lit_end = s->lits + s->lit_count;
    uint8_t *op = t->dst;
    if (count == 0) {
        // Literals only, and nothing after the count.
        if (p != end)
            return overrun(s);
        if (s->lit_count > (size_t)(t->dst_limit - op))
            return DECODE_BAD_DATA;
        memcpy(op, lit, s->lit_count);
        *out_len = s->lit_count;
        return DECODE_OK;
    }
    if (p >= end)
        return DECODE_BAD_DATA;
    unsigned modes = *p++;
    if (modes & 3) {
        s->strict_refusal = STRICT_RESERVED;
        return DECODE_BAD_DATA;
    }
    int r = setup_table(modes >> 6, &p, end, &s->ll_own, &s->ll_predefined, LL_KIND, &s->ll);
    if (r == DECODE_OK)
        r = setup_table((modes >> 4) & 3, &p, end, &s->of_own, &s->of_predefined, OF_KIND, &s->of);
    if (r == DECODE_OK)
        r = setup_table((modes >> 2) & 3, &p, end, &s->ml_own, &s->ml_predefined, ML_KIND, &s->ml);
    if (r != DECODE_OK)
        return r;

    back_bits b;
    if (!back_bits_init(&b, p, (size_t)(end - p)))
        return DECODE_BAD_DATA;
    const seq_cell *const llt = s->ll->cells, *const oft = s->of->cells, *const mlt = s->ml->cells;
    size_t ll_state = (size_t)back_bits_read(&b, s->ll->log);
    size_t of_state = (size_t)back_bits_read(&b, s->of->log);
    size_t ml_state = (size_t)back_bits_read(&b, s->ml->log);
    if (!back_bits_reload(&b))
        return overrun(s);

    const size_t window = t->window < SIZE_MAX ? (size_t)t->window : SIZE_MAX;
    size_t rep0 = s->rep[0], rep1 = s->rep[1], rep2 = s->rep[2];
    // Locals, not t's fields: the copies below write through byte
    // pointers, which would make the compiler load those again each time.
    uint8_t *const dst = t->dst, *const dst_limit = t->dst_limit;
    const size_t back = t->back, contiguous = t->contiguous;
    uint8_t *const old_end = t->old_end;
    // A sequence's extra bits take at most 31 + 16 + 16 bits and its state
    // updates 9 + 9 + 8: a reload after the first two values keeps every
    // read inside the container.
    static_assert(31 + 16 <= BITS_AFTER_RELOAD, "offset and match length bits after a reload");
    static_assert(16 + LL_MAX_LOG + ML_MAX_LOG + OF_MAX_LOG <= BITS_AFTER_RELOAD,
                  "literal length bits and the state updates after a reload");
    constexpr unsigned NO_MIDDLE_RELOAD = BITS_AFTER_RELOAD - LL_MAX_LOG - ML_MAX_LOG - OF_MAX_LOG;
    for (;;) {
        const seq_cell llc = llt[ll_state], ofc = oft[of_state], mlc = mlt[ml_state];
        const unsigned of_extra = seq_cell_extra_bits(ofc), ml_extra = seq_cell_extra_bits(mlc),
                       ll_extra = seq_cell_extra_bits(llc);
        size_t offset = seq_cell_base(ofc) + (size_t)back_bits_read(&b, of_extra);
        size_t ml = seq_cell_base(mlc);
        // Short lengths have no extra bits: the common case skips the read.
        if (ml_extra)
            ml += (size_t)back_bits_read_nz(&b, ml_extra);
        if (of_extra + ml_extra + ll_extra > NO_MIDDLE_RELOAD)
            back_bits_reload(&b);
        size_t ll = seq_cell_base(llc);
        if (ll_extra)
            ll += (size_t)back_bits_read_nz(&b, ll_extra);

        // Offset values 1 to 3 name the repeat offsets (shifted by one
        // when there are no literals); above 3 they are new offsets.
        if (offset > 3) {
            rep2 = rep1;
            rep1 = rep0;
            rep0 = offset - 3;
            offset = rep0;
        } else {
            size_t which = offset - 1 + (ll == 0);
            if (which == 0) {
                offset = rep0;
            } else {
                offset = which == 1 ? rep1 : which == 2 ? rep2 : rep0 - 1;
                if (which != 1)
                    rep2 = rep1;
                rep1 = rep0;
                rep0 = offset;
            }
        }

        // Execute: literals, then the match.
        if (ll > (size_t)(lit_end - lit) || ll + ml > (size_t)(dst_limit - op))
            return DECODE_BAD_DATA;
        uint8_t *mp = op + ll;
        wide_copy(op, lit, ll);
        lit += ll;
        size_t behind = (size_t)(mp - dst);
        // Offset 0 wraps to the top: one test for it and for a match
        // reaching past the history right before dst.
        if (offset - 1 < behind + contiguous && offset <= window) {
            copy_match(mp, offset, ml);
        } else {
            if (offset == 0 || offset > behind + back || offset > window)
                return DECODE_BAD_DATA;
            // The match starts in the older part of the ring, at its end,
            // and may go on at the ring's start.
            size_t far = offset - behind - contiguous;
            size_t first = far < ml ? far : ml;
            memcpy(mp, old_end - far, first);
            if (ml > first)
                copy_match(mp + first, offset, ml - first);
        }
        op = mp + ml;

        if (--count == 0)
            break;
        ll_state = seq_cell_next(llc) + (size_t)back_bits_read(&b, seq_cell_state_bits(llc));
        ml_state = seq_cell_next(mlc) + (size_t)back_bits_read(&b, seq_cell_state_bits(mlc));
        of_state = seq_cell_next(ofc) + (size_t)back_bits_read(&b, seq_cell_state_bits(ofc));
        if (!back_bits_reload(&b))
            return overrun(s);
    }
    if (!back_bits_reload(&b) || !back_bits_done(&b))
        return overrun(s);
    s->rep[0] = (uint32_t)rep0;
    s->rep[1] = (uint32_t)rep1;
    s->rep[2] = (uint32_t)rep2;

    size_t rest = (size_t)(lit_end - lit);
    if (rest > (size_t)(dst_limit - op))
        return DECODE_BAD_DATA;
    memcpy(op, lit, rest);
    *out_len = (size_t)(op + rest - t->dst);
    return DECODE_OK;
}
