// The decoder's own record and the steps its files share. Every step
// returns a DECODE_* result.
#ifndef KARVEX_ZSTD_INTERNAL_H
#define KARVEX_ZSTD_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "decode/decoder.h"
#include "zstd/xxhash64.h"

// Numbers of the format.
constexpr uint32_t FRAME_MAGIC = 0xFD2FB528;
constexpr uint32_t SKIPPABLE_MAGIC = 0x184D2A50;  // the low four bits vary
constexpr uint32_t SKIPPABLE_MASK = 0xFFFFFFF0;
// The magic numbers of the format's drafts before its first release.
constexpr uint32_t LEGACY_MAGIC_FIRST = 0xFD2FB51E, LEGACY_MAGIC_LAST = 0xFD2FB527;
constexpr size_t BLOCK_MAX = 128 << 10;
constexpr unsigned MIN_WINDOW_LOG = 10;
constexpr unsigned HUF_MAX_BITS = 12;  // the longest literal code accepted
constexpr unsigned HUF_MAX_SYMBOLS = 256;
constexpr unsigned WEIGHTS_MAX_LOG = 6;
constexpr unsigned LL_MAX_LOG = 9, ML_MAX_LOG = 9, OF_MAX_LOG = 8;
constexpr unsigned LL_MAX_SYMBOL = 35, ML_MAX_SYMBOL = 52, OF_MAX_SYMBOL = 31;
constexpr unsigned SEQ_MAX_LOG = 9;

// Wide copies write and read up to this far past the end of what they
// copy: every buffer they touch has this much room behind its end.
constexpr size_t WILD_SLACK = 32;

// One cell of an FSE decoding table: the symbol, the bits of the next
// state and the state they are added to.
struct fse_cell {
    uint16_t next;
    uint8_t symbol;
    uint8_t bits;
};

// One cell of a sequence table: the FSE cell with the symbol's value
// range resolved (base and extra bits of the literal length, match length
// or offset code). Packed in 64 bits, so that the sequence loop holds each
// cell in one register: the next state's base in bits 0-15, its bit count
// in 16-23, the extra bits in 24-31 and the value's base in 32-63.
typedef uint64_t seq_cell;

static inline seq_cell seq_cell_make(unsigned next, unsigned state_bits, unsigned extra_bits,
                                     uint32_t base)
{
    return next | state_bits << 16 | extra_bits << 24 | (uint64_t)base << 32;
}
static inline unsigned seq_cell_next(seq_cell c)
{
    return (uint16_t)c;
}
static inline unsigned seq_cell_state_bits(seq_cell c)
{
    return (uint8_t)(c >> 16);
}
static inline unsigned seq_cell_extra_bits(seq_cell c)
{
    return (uint8_t)(c >> 24);
}
static inline uint32_t seq_cell_base(seq_cell c)
{
    return (uint32_t)(c >> 32);
}

struct seq_table {
    seq_cell cells[1 << SEQ_MAX_LOG];
    unsigned log;
};

// Reads an FSE table description of at most max_log bits and symbols up
// to max_symbol from size bytes: the normalized counts (-1 for "less than
// one") into norm, the last symbol into *last, the accuracy into *log and
// the bytes taken into *used.
int fse_read_counts(const uint8_t *src, size_t size, unsigned max_log, unsigned max_symbol,
                    int16_t *norm, unsigned *last, unsigned *log, size_t *used);

// Spreads the symbols of counts that fse_read_counts accepted over the
// 2^log cells of their table; next gets each symbol's first state.
void fse_spread(const int16_t *norm, unsigned last, unsigned log, uint8_t *symbols, uint16_t *next);

// A cell's symbol takes the states from its count up, in cell order: the
// state after it is that many bits (*bits) added to the value returned,
// enough to reach back into the table.
static inline uint16_t fse_next_state(uint16_t *next, unsigned symbol, unsigned log, unsigned *bits)
{
    unsigned x = next[symbol]++;
    unsigned b = log - (31 - __builtin_clz(x));
    *bits = b;
    return (uint16_t)((x << b) - (1u << log));
}

// Builds the decoding table of the Huffman weights (at most 2^6 cells).
void fse_build(const int16_t *norm, unsigned last, unsigned log, fse_cell *cells);

// Checks this decoder makes that lenient decoders skip: a refusal by one
// of them is noted in the state, so that a comparison with such a decoder
// can tell a stricter verdict from a wrong one.
enum {
    STRICT_NONE = 0,
    STRICT_HUFFMAN_END,   // one of four literal streams without its end marker, or
                          // a literal stream not used up exactly by its literals
    STRICT_SEQUENCE_END,  // the sequences' stream not used up exactly by them,
                          // or bytes after a count of no sequences
    STRICT_BLOCK_SIZE,    // a block over the frame's block size (window, 128 KiB)
    STRICT_RESERVED,      // the reserved bits of the sequences' modes set
};

struct zstd_state {
    // History and room for the block being decoded: see frame.cpp.
    uint8_t *ring;
    size_t ring_size;
    unsigned strict_refusal;  // STRICT_*: the last refusal's check, if one of those

    // The frame being decoded.
    uint32_t rep[3];                // the repeat offsets
    const seq_table *ll, *of, *ml;  // the tables in use, or null before one
    bool huf_ready;                 // huf holds the frame's last literal code
    unsigned huf_bits;
    xxh64_state hash;

    uint16_t huf[1 << HUF_MAX_BITS];  // symbol, and code length << 8
    seq_table ll_own, of_own, ml_own;
    seq_table ll_predefined, of_predefined, ml_predefined;
    size_t lit_count;
    uint8_t lits[BLOCK_MAX + WILD_SLACK];
    uint8_t block_in[BLOCK_MAX];  // a compressed block that straddles input buffers
};

// Sets up the predefined sequence tables of a new state.
void build_predefined_tables(zstd_state *s);

// Decodes the literals section at the start of a compressed block into
// s->lits (s->lit_count of them), at most max bytes; *used is its size.
int decode_literals(zstd_state *s, const uint8_t *src, size_t size, size_t max, size_t *used);

// Where a block's sequences may reach: its output goes to dst, at most
// dst_limit; matches reach back at most `back` bytes before dst (the
// history kept of the frame), and the first `contiguous` of those bytes
// lie right before dst, the rest at the end of the older part of the ring,
// which ends at old_end.
struct block_target {
    uint8_t *dst;
    uint8_t *dst_limit;
    size_t back;
    size_t contiguous;
    uint8_t *old_end;
    uint64_t window;
};

// Decodes the sequences section and executes it with the literals;
// *out_len gets the bytes the block made.
int decode_sequences(zstd_state *s, const uint8_t *src, size_t size, const block_target *t,
                     size_t *out_len);

#endif
