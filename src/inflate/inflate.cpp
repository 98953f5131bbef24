// Deflate decoder (RFC 1951) for one member: block headers, stored, fixed
// and dynamic blocks, and the byte-at-a-time decoding of codes. The fast
// loop of inflate_fast.cpp takes over wherever input and window room allow.
// Every function here gives one of the results of inflate_state.h; all
// of the decoder's state is the record s.
#include <stdlib.h>
#include <string.h>

#include <iterator>

#include "inflate/deflate_tables.h"
#include "inflate/huft.h"
#include "inflate/inflate.h"
#include "inflate/inflate_fast.h"
#include "inflate/inflate_state.h"

// Bit input over the locals b (bits) and k (their count). PULLBYTE adds
// the member's next byte, or ends the function with INFLATE_BAD_DATA when
// there is none;
// NEEDBITS never asks for more than n <= 16 bits, and reads a byte only
// when it is needed.
#define PULLBYTE()                   \
    do {                             \
        int c_ = decode_byte(s->in); \
        if (c_ < 0)                  \
            return INFLATE_BAD_DATA; \
        b |= (uint64_t)c_ << k;      \
        k += 8;                      \
    } while (0)
#define NEEDBITS(n)               \
    do {                          \
        while (k < (unsigned)(n)) \
            PULLBYTE();           \
    } while (0)
#define DUMPBITS(n)         \
    do {                    \
        b >>= (n);          \
        k -= (unsigned)(n); \
    } while (0)
#define BITS(n) ((unsigned)b & mask_bits[n])

// Hands the full window to the sink; ends the function with
// INFLATE_SINK_FULL when the sink takes no more of the member.
#define SINK_WINDOW()                                           \
    do {                                                        \
        if (s->out->put(s->out, s->window, INFLATE_WSIZE) != 0) \
            return INFLATE_SINK_FULL;                           \
        s->history_full = 1;                                    \
    } while (0)

// Looks up the next code in a table of n index bits, taking another byte
// only while the bits at hand do not settle it: an entry that is final (or
// invalid) and accounts for no more bits than are held is the same for
// every value of the missing bits. So a short code near the member's end
// needs no byte past it, even when the table indexes more bits than the
// code and the codes after it hold.
static inline bool code_settled(const huff_entry *e, unsigned k, unsigned n)
{
    if (k >= n)
        return true;
    bool final_entry = e->tag <= TAG_LITERAL || e->tag == TAG_INVALID;
    return final_entry && e->used_bits <= k;
}

#define NEEDCODE(table, n, e)                             \
    do {                                                  \
        const huff_entry *t_ = (table);                   \
        while (!code_settled((e) = t_ + BITS(n), k, (n))) \
            PULLBYTE();                                   \
    } while (0)

// Decodes one code into its final entry e, through the sub-tables it links
// to, and drops its bits; an invalid code ends the function with
// INFLATE_BAD_DATA.
#define DECODE(table, n, e)                         \
    do {                                            \
        NEEDCODE(table, n, e);                      \
        while ((e)->tag > TAG_LITERAL) {            \
            if ((e)->tag == TAG_INVALID)            \
                return INFLATE_BAD_DATA;            \
            DUMPBITS((e)->used_bits);               \
            unsigned sub_ = (e)->tag - TAG_LITERAL; \
            NEEDCODE((e)->subtable, sub_, e);       \
        }                                           \
        DUMPBITS((e)->used_bits);                   \
    } while (0)

static const char IncompleteLitTree[] = "(incomplete l-tree)  ";
static const char IncompleteDistTree[] = "(incomplete d-tree)  ";

// What a table build that failed means for the block.
static int table_failure(int huft_result)
{
    switch (huft_result) {
    case HUFT_NO_MEMORY:
        return INFLATE_NO_MEMORY;
    case HUFT_OVERSUBSCRIBED:
        return INFLATE_BAD_BLOCK;
    default:
        return INFLATE_BAD_DATA;
    }
}

// Decodes codes up to the end of the block: INFLATE_OK there, or
// INFLATE_BAD_DATA, or INFLATE_SINK_FULL.
static int inflate_codes(inflate_state *s, const huff_entry *lit_table,
                         const huff_entry *dist_table, unsigned lit_bits, unsigned dist_bits)
{
    unsigned w = s->win_pos;
    uint64_t b = s->bit_buf;
    unsigned k = s->bit_count;

    for (;;) {
#ifndef KARVEX_PORTABLE
        if (s->in->end - s->in->next >= (ptrdiff_t)FAST_MIN_INPUT && w <= FAST_MAX_WIN_POS) {
            s->win_pos = w;
            s->bit_buf = b;
            s->bit_count = k;
            int r = inflate_fast(s, lit_table, dist_table, lit_bits, dist_bits);
            w = s->win_pos;
            b = s->bit_buf;
            k = s->bit_count;
            if (r != FAST_STOPPED) {
                if (r == FAST_SINK_FULL)
                    return INFLATE_SINK_FULL;
                return r == FAST_END_OF_BLOCK ? INFLATE_OK : INFLATE_BAD_DATA;
            }
        }
#endif

        const huff_entry *e;
        DECODE(lit_table, lit_bits, e);
        unsigned tag = e->tag;

        if (tag == TAG_LITERAL) {
            s->window[w++] = (uint8_t)e->value;
            if (w == INFLATE_WSIZE) {
                SINK_WINDOW();
                w = 0;
            }
            continue;
        }
        if (tag == TAG_END) {
            s->win_pos = w;
            s->bit_buf = b;
            s->bit_count = k;
            return INFLATE_OK;
        }

        NEEDBITS(tag);
        unsigned len = e->value + BITS(tag);
        DUMPBITS(tag);

        DECODE(dist_table, dist_bits, e);
        tag = e->tag;
        NEEDBITS(tag);
        unsigned dist = e->value + BITS(tag);
        // Nothing of another member is history of this one.
        if (dist > w && !s->history_full)
            return INFLATE_BAD_DATA;
        unsigned d = w - dist;
        DUMPBITS(tag);

        // Copy in runs that stop at the window's end; a run whose source
        // lies wholly behind its destination, or above it, moves as one
        // block with the result of a forward byte copy.
        do {
            d &= INFLATE_WSIZE - 1;
            unsigned run = INFLATE_WSIZE - (d > w ? d : w);
            if (run > len)
                run = len;
            len -= run;
            if (w - d >= run) {
                memmove(s->window + w, s->window + d, run);
                w += run;
                d += run;
            } else {
                do {
                    s->window[w++] = s->window[d++];
                } while (--run);
            }
            if (w == INFLATE_WSIZE) {
                SINK_WINDOW();
                w = 0;
            }
        } while (len);
    }
}

static int decode_stored_block(inflate_state *s)
{
    unsigned w = s->win_pos;
    uint64_t b = s->bit_buf;
    unsigned k = s->bit_count;

    DUMPBITS(k & 7);
    NEEDBITS(16);
    unsigned len = BITS(16);
    DUMPBITS(16);
    NEEDBITS(16);
    if (len != (~BITS(16) & 0xFFFF))
        return INFLATE_BAD_DATA;
    DUMPBITS(16);

    // Whole bytes still in the bit buffer come first.
    while (len > 0 && k >= 8) {
        s->window[w++] = (uint8_t)b;
        DUMPBITS(8);
        len--;
        if (w == INFLATE_WSIZE) {
            SINK_WINDOW();
            w = 0;
        }
    }
    // The bit buffer is empty now, so the rest are the next input bytes:
    // take them straight from the member's part of the buffer.
    while (len > 0) {
        decode_input *in = s->in;
        if (in->next == in->end && in->fill(in) == 0)
            return INFLATE_BAD_DATA;
        unsigned n = len;
        if (n > (size_t)(in->end - in->next))
            n = (unsigned)(in->end - in->next);
        if (n > INFLATE_WSIZE - w)
            n = INFLATE_WSIZE - w;
        memcpy(s->window + w, in->next, n);
        in->next += n;
        w += n;
        len -= n;
        if (w == INFLATE_WSIZE) {
            SINK_WINDOW();
            w = 0;
        }
    }

    s->win_pos = w;
    s->bit_buf = b;
    s->bit_count = k;
    return INFLATE_OK;
}

static int decode_fixed_block(inflate_state *s)
{
    if (!s->fixed_lit_table) {
        uint32_t lengths[288];
        unsigned i = 0;
        for (; i < 144; i++)
            lengths[i] = 8;
        for (; i < 256; i++)
            lengths[i] = 9;
        for (; i < 280; i++)
            lengths[i] = 7;
        for (; i < 288; i++)
            lengths[i] = 8;
        s->fixed_lit_bits = 7;
        int r = huft_build(lengths, 288, 257, length_base, length_extra, &s->fixed_lit_table,
                           &s->fixed_lit_bits);
        if (r != HUFT_COMPLETE) {
            s->fixed_lit_table = nullptr;
            return table_failure(r);
        }
        for (i = 0; i < 30; i++)
            lengths[i] = 5;
        s->fixed_dist_bits = 5;
        // Codes 30 and 31 have no symbol: the incomplete code is expected.
        r = huft_build(lengths, 30, 0, dist_base, dist_extra, &s->fixed_dist_table,
                       &s->fixed_dist_bits);
        if (r != HUFT_COMPLETE && r != HUFT_INCOMPLETE) {
            huft_free(s->fixed_lit_table);
            s->fixed_lit_table = nullptr;
            s->fixed_dist_table = nullptr;
            return table_failure(r);
        }
    }
    return inflate_codes(s, s->fixed_lit_table, s->fixed_dist_table, s->fixed_lit_bits,
                         s->fixed_dist_bits);
}

// Reads the code lengths of a dynamic block with the code-length table.
static int read_code_lengths(inflate_state *s, const huff_entry *cl_table, unsigned cl_bits,
                             uint32_t *lengths, unsigned n)
{
    uint64_t b = s->bit_buf;
    unsigned k = s->bit_count;
    unsigned prev = 0;
    unsigned i = 0;
    while (i < n) {
        NEEDBITS(cl_bits);
        const huff_entry *e = cl_table + BITS(cl_bits);
        DUMPBITS(e->used_bits);
        unsigned sym = e->value;
        if (sym < CL_REPEAT_PREVIOUS) {
            lengths[i++] = prev = sym;
            continue;
        }
        unsigned repeat;
        unsigned fill = 0;
        if (sym == CL_REPEAT_PREVIOUS) {
            NEEDBITS(2);
            repeat = 3 + BITS(2);
            DUMPBITS(2);
            fill = prev;
        } else if (sym == CL_REPEAT_ZERO) {
            NEEDBITS(3);
            repeat = 3 + BITS(3);
            DUMPBITS(3);
            prev = 0;
        } else {
            NEEDBITS(7);
            repeat = 11 + BITS(7);
            DUMPBITS(7);
            prev = 0;
        }
        if (i + repeat > n)
            return INFLATE_BAD_DATA;
        while (repeat--)
            lengths[i++] = fill;
    }
    s->bit_buf = b;
    s->bit_count = k;
    return INFLATE_OK;
}

static int decode_dynamic_block(inflate_state *s)
{
    uint64_t b = s->bit_buf;
    unsigned k = s->bit_count;

    NEEDBITS(5);
    unsigned n_lit = 257 + BITS(5);
    DUMPBITS(5);
    NEEDBITS(5);
    unsigned n_dist = 1 + BITS(5);
    DUMPBITS(5);
    NEEDBITS(4);
    unsigned n_cl = 4 + BITS(4);
    DUMPBITS(4);

    uint32_t lengths[320];
    unsigned j = 0;
    for (; j < n_cl; j++) {
        NEEDBITS(3);
        lengths[code_length_order[j]] = BITS(3);
        DUMPBITS(3);
    }
    for (; j < std::size(code_length_order); j++)
        lengths[code_length_order[j]] = 0;
    s->bit_buf = b;
    s->bit_count = k;

    huff_entry *cl_table;
    unsigned cl_bits = 7;
    // Every code-length symbol stands for itself.
    const unsigned n_cl_codes = std::size(code_length_order);
    int r = huft_build(lengths, n_cl_codes, n_cl_codes, nullptr, nullptr, &cl_table, &cl_bits);
    // An empty code is as useless as an incomplete one.
    if (cl_bits == 0 && r == HUFT_COMPLETE)
        r = HUFT_INCOMPLETE;
    if (r == HUFT_INCOMPLETE) {
        huft_free(cl_table);
        return INFLATE_BAD_DATA;
    }
    if (r != HUFT_COMPLETE)
        return table_failure(r);
    r = read_code_lengths(s, cl_table, cl_bits, lengths, n_lit + n_dist);
    huft_free(cl_table);
    if (r != INFLATE_OK)
        return r;

    huff_entry *lit_table;
    unsigned lit_bits = lit_first_bits;
    r = huft_build(lengths, n_lit, 257, length_base, length_extra, &lit_table, &lit_bits);
    if (lit_bits == 0 && r == HUFT_COMPLETE)
        r = HUFT_INCOMPLETE;
    if (r == HUFT_INCOMPLETE) {
        s->note = IncompleteLitTree;
        huft_free(lit_table);
        return INFLATE_BAD_DATA;
    }
    if (r != HUFT_COMPLETE)
        return table_failure(r);

    huff_entry *dist_table;
    unsigned dist_bits = dist_first_bits;
    r = huft_build(lengths + n_lit, n_dist, 0, dist_base, dist_extra, &dist_table, &dist_bits);
    // An incomplete distance code is allowed: a block may use only part
    // of it.
    if (r != HUFT_COMPLETE && r != HUFT_INCOMPLETE) {
        huft_free(lit_table);
        return table_failure(r);
    }
    if (dist_bits == 0 && n_lit > 257) {
        // Length symbols could occur but no distance could follow them.
        s->note = IncompleteDistTree;
        huft_free(lit_table);
        return INFLATE_BAD_DATA;
    }

    r = inflate_codes(s, lit_table, dist_table, lit_bits, dist_bits);
    huft_free(lit_table);
    huft_free(dist_table);
    return r;
}

static int decode_one_block(inflate_state *s, int *last)
{
    uint64_t b = s->bit_buf;
    unsigned k = s->bit_count;

    NEEDBITS(1);
    *last = (int)BITS(1);
    DUMPBITS(1);
    NEEDBITS(2);
    unsigned type = BITS(2);
    DUMPBITS(2);
    s->bit_buf = b;
    s->bit_count = k;

    switch (type) {
    case BLOCK_STORED:
        return decode_stored_block(s);
    case BLOCK_FIXED:
        return decode_fixed_block(s);
    case BLOCK_DYNAMIC:
        return decode_dynamic_block(s);
    default:
        return INFLATE_BAD_BLOCK;
    }
}

// What a step's result means to the extraction layer.
static int decode_result(int r)
{
    switch (r) {
    case INFLATE_OK:
        return DECODE_OK;
    case INFLATE_NO_MEMORY:
        return DECODE_NO_MEMORY;
    case INFLATE_SINK_FULL:
        return DECODE_SINK_FULL;
    default:
        return DECODE_BAD_DATA;
    }
}

static int inflate_member(inflate_state *s)
{
    int last;
    do {
        int r = decode_one_block(s, &last);
        if (r != INFLATE_OK)
            return r;
    } while (!last);
    return s->out->put(s->out, s->window, s->win_pos) != 0 ? INFLATE_SINK_FULL : INFLATE_OK;
}

int inflate_decode(decode_context *ctx)
{
    inflate_state *s = (inflate_state *)ctx->state;
    if (!s) {
        s = (inflate_state *)aligned_alloc(alignof(inflate_state), sizeof(inflate_state));
        if (!s)
            return DECODE_NO_MEMORY;
        s->fixed_lit_table = s->fixed_dist_table = nullptr;
        ctx->state = s;
    }
    ctx->window_size = sizeof s->window;
    s->in = &ctx->in;
    s->out = &ctx->out;
    s->win_pos = 0;
    s->bit_buf = 0;
    s->bit_count = 0;
    s->history_full = 0;
    s->note = nullptr;
    int r = decode_result(inflate_member(s));
    ctx->note = s->note;
    return r;
}

void inflate_release(void *state)
{
    inflate_state *s = (inflate_state *)state;
    if (!s)
        return;
    if (s->fixed_lit_table) {
        huft_free(s->fixed_dist_table);
        huft_free(s->fixed_lit_table);
    }
    free(s);
}
