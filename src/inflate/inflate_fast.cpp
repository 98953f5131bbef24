// The decoder's fast loop: the same decoding as inflate_codes, taking
// input eight bytes at a time and writing without window checks, used
// while the member has at least eight bytes left in the buffer. A round
// begun below the window's end may write on into the slack behind it;
// that part moves to the window's start when the full window is handed
// on. inflate_codes goes on byte by byte near the member's end.
#include <string.h>

#include "decode/load.h"
#include "inflate/inflate_fast.h"

// A refill counts at least this many bits and loads all 64: one refill
// covers a whole match and the lookup of the entry after it, or four
// first-level literals and the lookup after them.
constexpr unsigned REFILL_MIN_BITS = 56;
constexpr unsigned LOAD_BITS = 64;
constexpr unsigned MATCH_BITS = MAX_CODE_LEN + MAX_LENGTH_EXTRA + MAX_CODE_LEN + MAX_DIST_EXTRA;
static_assert(MATCH_BITS <= REFILL_MIN_BITS, "one refill covers a match");
static_assert(MATCH_BITS + FAST_MAX_FIRST_BITS <= LOAD_BITS,
              "the lookup after a match reads loaded bits");
static_assert(5 * FAST_MAX_FIRST_BITS <= REFILL_MIN_BITS, "four literals and a lookup");
static_assert(REFILL_MIN_BITS == LOAD_BITS - 8,
              "OR-ed into a count below 64, it gives 56..63 and keeps the odd bits");

// Match copies move 16-byte chunks and may write, and read, up to a chunk
// past the match's end. A round that starts below the window's end writes
// at most a match, or four literals, so all of it stays inside the slack.
constexpr unsigned COPY_CHUNK = 16;
static_assert(FAST_MAX_WIN_POS + MAX_MATCH + COPY_CHUNK <= INFLATE_WSIZE + INFLATE_SLACK,
              "a round starting below the limit stays in the slack");

static inline void copy16(uint8_t *dst, const uint8_t *src)
{
    uint8_t chunk[16];
    memcpy(chunk, src, 16);
    memcpy(dst, chunk, 16);
}

static inline void copy8(uint8_t *dst, const uint8_t *src)
{
    uint8_t chunk[8];
    memcpy(chunk, src, 8);
    memcpy(dst, chunk, 8);
}

// Copies len bytes from src to dst inside the window with the result of a
// forward byte-by-byte copy. src lies below dst, or at or above it (the
// older part of the window, read up to its end), and the copy stays in the
// window and its slack.
static inline void copy_match(uint8_t *dst, const uint8_t *src, unsigned len)
{
    uint8_t *end = dst + len;
    // Chunks may write up to 15 bytes past the end; those bytes are still
    // history that later matches read, so they are put back afterwards.
    // The window's slack keeps these 16 bytes inside it, and the loads
    // too: a source lies below the destination or ends by the window's end.
    uint8_t saved[COPY_CHUNK];
    memcpy(saved, end, COPY_CHUNK);
    // A source above the destination makes the unsigned difference huge.
    if (size_t(dst - src) >= COPY_CHUNK) {
        // Each chunk is loaded before it is stored, and its source is
        // either all final already (distance >= 16) or not yet written
        // (source above the destination).
        do {
            copy16(dst, src);
            dst += COPY_CHUNK;
            src += COPY_CHUNK;
        } while (dst < end);
    } else if (dst - src >= 8) {
        do {
            copy8(dst, src);
            dst += 8;
            src += 8;
        } while (dst < end);
    } else if (dst - src == 1) {
        uint64_t run = 0x0101010101010101ull * src[0];
        do {
            memcpy(dst, &run, 8);
            dst += 8;
        } while (dst < end);
    } else {
        do {
            *dst++ = *src++;
        } while (dst < end);
    }
    memcpy(end, saved, COPY_CHUNK);
}

int inflate_fast(inflate_state *s, const huff_entry *lit_table, const huff_entry *dist_table,
                 unsigned lit_bits, unsigned dist_bits)
{
    const decode_input *input = s->in;
    if (input->end - input->next < (ptrdiff_t)FAST_MIN_INPUT)
        return FAST_STOPPED;
    uint8_t *const window = s->window;
    uint8_t *out = window + s->win_pos;
    uint8_t *const out_last = window + FAST_MAX_WIN_POS;
    const uint8_t *in = input->next;
    const uint8_t *const in_last = input->end - FAST_MIN_INPUT;
    uint64_t bitbuf = s->bit_buf;
    unsigned bitsleft = s->bit_count;
    const uint64_t lit_mask = mask_bits[lit_bits];
    const uint64_t dist_mask = mask_bits[dist_bits];
    // Only a window handed on makes it true, and that happens after the loop.
    const bool history_full = s->history_full;
    int result = FAST_STOPPED;

// The input moves over the bytes now wholly in the buffer: for a count
// below 64, (63 - count) / 8 is 7 - count / 8.
#define REFILL()                               \
    do {                                       \
        bitbuf |= load_le64(in) << bitsleft;   \
        in += (LOAD_BITS - 1 - bitsleft) >> 3; \
        bitsleft |= REFILL_MIN_BITS;           \
    } while (0)
#define CONSUME(n)       \
    do {                 \
        bitbuf >>= (n);  \
        bitsleft -= (n); \
    } while (0)

    if (in > in_last || out > out_last)
        goto done;
    // Refill to 56..63 bits. The load stays inside the member's bytes
    // (in <= in_last); in moves only over the bytes now wholly in the
    // buffer, and the bits above bitsleft are those same next bytes, so the
    // next load ORs identical bits over them.
    REFILL();
    // The next literal/length entry is looked up as soon as the bits of the
    // symbol before it are consumed, so that its load overlaps the work
    // still to do. Its index bits are real stream bits even when bitsleft
    // is below lit_bits: a symbol consumes at most 50 of the 64 bits loaded
    // since the refill, and a first-level index is at most 10 bits wide.
    const huff_entry *e;
    e = lit_table + (bitbuf & lit_mask);
    for (;;) {
        // A literal/length code and its extra bits take at most 16 + 5
        // bits, a distance at most 16 + 13: one refill covers a match.
        unsigned tag = e->tag;
        if (tag == TAG_LITERAL) {
            // Up to four literals per refill: a first-level entry holds at
            // most 10 bits.
            CONSUME(e->used_bits);
            *out++ = (uint8_t)e->value;
            e = lit_table + (bitbuf & lit_mask);
            if (e->tag == TAG_LITERAL) {
                CONSUME(e->used_bits);
                *out++ = (uint8_t)e->value;
                e = lit_table + (bitbuf & lit_mask);
                if (e->tag == TAG_LITERAL) {
                    CONSUME(e->used_bits);
                    *out++ = (uint8_t)e->value;
                    e = lit_table + (bitbuf & lit_mask);
                    if (e->tag == TAG_LITERAL) {
                        CONSUME(e->used_bits);
                        *out++ = (uint8_t)e->value;
                        e = lit_table + (bitbuf & lit_mask);
                    }
                }
            }
            goto next;
        }
        while (tag > TAG_LITERAL) {
            if (tag == TAG_INVALID) {
                result = FAST_INVALID_CODE;
                goto done;
            }
            CONSUME(e->used_bits);
            e = e->subtable + (bitbuf & mask_bits[tag - TAG_LITERAL]);
            tag = e->tag;
        }
        CONSUME(e->used_bits);
        if (tag == TAG_LITERAL) {
            *out++ = (uint8_t)e->value;
            e = lit_table + (bitbuf & lit_mask);
            goto next;
        }
        if (tag == TAG_END) {
            result = FAST_END_OF_BLOCK;
            goto done;
        }
        {
            unsigned len = e->value + ((unsigned)bitbuf & mask_bits[tag]);
            CONSUME(tag);

            e = dist_table + (bitbuf & dist_mask);
            tag = e->tag;
            while (tag > TAG_LITERAL) {
                if (tag == TAG_INVALID) {
                    result = FAST_INVALID_CODE;
                    goto done;
                }
                CONSUME(e->used_bits);
                e = e->subtable + (bitbuf & mask_bits[tag - TAG_LITERAL]);
                tag = e->tag;
            }
            CONSUME(e->used_bits);
            unsigned dist = e->value + ((unsigned)bitbuf & mask_bits[tag]);
            CONSUME(tag);
            e = lit_table + (bitbuf & lit_mask);

            // Past the window's end the output goes on into the slack, and
            // every distance then lies behind it. Below the end, a source
            // in the older part of the window that runs past the end goes
            // on at the start.
            const uint8_t *src;
            if (dist <= (unsigned)(out - window)) {
                src = out - dist;
            } else {
                // Nothing of another member is history of this one.
                if (!history_full) {
                    result = FAST_INVALID_CODE;
                    goto done;
                }
                src = out + (INFLATE_WSIZE - dist);
                unsigned room = INFLATE_WSIZE - (unsigned)(src - window);
                if (len > room) {
                    copy_match(out, src, room);
                    out += room;
                    len -= room;
                    src = window;
                }
            }
            copy_match(out, src, len);
            out += len;
        }
    next:
        if (in > in_last || out > out_last)
            break;
        REFILL();
    }

done:
    // Give back the whole bytes not used, so that the byte-at-a-time path
    // and the member input go on from the exact position; bytes taken in
    // before this call are not in this part of the buffer and stay. The
    // input still holds where this call began: read there, not kept in a
    // register through the loop.
    const uint8_t *const in_first = s->in->next;
    unsigned back = bitsleft >> 3;
    if (back > (unsigned)(in - in_first))
        back = (unsigned)(in - in_first);
    in -= back;
    bitsleft -= back * 8;
    bitbuf &= ((uint64_t)1 << bitsleft) - 1;
    // Through s again: nothing of the loop's is kept for the way out.
    s->in->next = in;

    size_t pos = (size_t)(out - window);
    if (pos >= INFLATE_WSIZE) {
        if (s->out->put(s->out, window, INFLATE_WSIZE) != 0)
            result = FAST_SINK_FULL;
        s->history_full = 1;
        // What ran on past the end is the start of the next window.
        pos -= INFLATE_WSIZE;
        memcpy(window, window + INFLATE_WSIZE, pos);
    }
    s->win_pos = (unsigned)pos;
    s->bit_buf = bitbuf;
    s->bit_count = bitsleft;
    return result;
}
