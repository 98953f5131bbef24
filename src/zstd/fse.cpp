// FSE tables: the description of normalized counts at the head of a table
// (read forwards, least significant bit first) and the decoding table they
// spread to. Both the Huffman weights and the sequence codes use them.
#include <string.h>

#include "zstd/bit_reader.h"
#include "zstd/zstd_internal.h"

// 32 bits of src from bit position pos on; bytes past size read as zeros.
static uint32_t bits_at(const uint8_t *src, size_t size, size_t pos)
{
    size_t at = pos >> 3;
    if (at + 8 <= size)
        return (uint32_t)(load_le64(src + at) >> (pos & 7));
    uint64_t v = 0;
    for (unsigned i = 0; i < 5 && at + i < size; i++)
        v |= (uint64_t)src[at + i] << (8 * i);
    return (uint32_t)(v >> (pos & 7));
}

int fse_read_counts(const uint8_t *src, size_t size, unsigned max_log, unsigned max_symbol,
                    int16_t *norm, unsigned *last, unsigned *log, size_t *used)
{
    if (size == 0)
        return DECODE_BAD_DATA;
    size_t pos = 0;
    unsigned accuracy = (bits_at(src, size, pos) & 15) + 5;
    pos += 4;
    if (accuracy > max_log)
        return DECODE_BAD_DATA;
    // A count is read with as few bits as the points still to share out
    // allow: values below `low` take one bit less.
    int remaining = (1 << accuracy) + 1;
    int threshold = 1 << accuracy;
    unsigned bits = accuracy + 1;
    unsigned symbol = 0;
    bool after_zero = false;
    while (remaining > 1 && symbol <= max_symbol) {
        if (after_zero) {
            // A zero count is followed by 2-bit repeat fields: that many
            // more zeros, another field after each 3.
            unsigned to = symbol;
            for (;;) {
                unsigned repeat = bits_at(src, size, pos) & 3;
                pos += 2;
                to += repeat;
                if (repeat != 3)
                    break;
                if (pos > size * 8)
                    return DECODE_BAD_DATA;
            }
            if (to > max_symbol)
                return DECODE_BAD_DATA;
            while (symbol < to)
                norm[symbol++] = 0;
        }
        uint32_t v = bits_at(src, size, pos);
        int low = (2 * threshold - 1) - remaining;
        int count;
        if ((int)(v & (threshold - 1)) < low) {
            count = (int)(v & (threshold - 1));
            pos += bits - 1;
        } else {
            count = (int)(v & (2 * threshold - 1));
            if (count >= threshold)
                count -= low;
            pos += bits;
        }
        count--;  // the value is the count plus one; -1 is "less than one"
        remaining -= count < 0 ? -count : count;
        if (remaining < 1)
            return DECODE_BAD_DATA;
        norm[symbol++] = (int16_t)count;
        after_zero = count == 0;
        while (remaining < threshold) {
            bits--;
            threshold >>= 1;
        }
    }
    if (remaining != 1 || pos > size * 8)
        return DECODE_BAD_DATA;
    *last = symbol - 1;
    *log = accuracy;
    *used = (pos + 7) >> 3;
    return DECODE_OK;
}

void fse_spread(const int16_t *norm, unsigned last, unsigned log, uint8_t *symbols, uint16_t *next)
{
    const unsigned size = 1u << log;
    unsigned high = size - 1;
    // "Less than one" symbols take one cell each, from the top down; the
    // others are listed in order, eight copies of a symbol written at once
    // (the list has room for the excess). Without a branch on the count,
    // which varies from symbol to symbol: the cell at `high` is written
    // for every symbol, kept by a "less than one" one, else taken by the
    // spreading below.
    uint8_t list[(1 << SEQ_MAX_LOG) + 8];
    static_assert(SEQ_MAX_LOG >= WEIGHTS_MAX_LOG, "the list holds the cells of every table");
    unsigned listed = 0;
    for (unsigned s = 0; s <= last; s++) {
        const int n = norm[s];
        symbols[high] = (uint8_t)s;
        high -= n == -1;
        next[s] = (uint16_t)(n == -1 ? 1 : n);
        const uint64_t eight = 0x0101010101010101ull * s;
        for (int i = 0; i < n || i == 0; i += 8)
            memcpy(list + listed + i, &eight, 8);
        listed += n > 0 ? (unsigned)n : 0;
    }
    // They are spread with a step coprime to the table's size, which
    // visits every cell below the "less than one" ones exactly once.
    const unsigned step = (size >> 1) + (size >> 3) + 3;
    unsigned pos = 0;
    for (unsigned i = 0; i < listed; i++) {
        symbols[pos] = list[i];
        do
            pos = (pos + step) & (size - 1);
        while (pos > high);
    }
}

void fse_build(const int16_t *norm, unsigned last, unsigned log, fse_cell *cells)
{
    uint8_t symbols[1 << WEIGHTS_MAX_LOG];
    uint16_t next[HUF_MAX_SYMBOLS];
    fse_spread(norm, last, log, symbols, next);
    for (unsigned u = 0; u < 1u << log; u++) {
        unsigned bits;
        cells[u].next = fse_next_state(next, symbols[u], log, &bits);
        cells[u].symbol = symbols[u];
        cells[u].bits = (uint8_t)bits;
    }
}
