// Huffman decoding tables for canonical codes (RFC 1951, 3.2.2).
//
// A table is indexed with the next input bits, first-arriving bit lowest.
// Codes longer than a table's index bits continue in sub-tables reached
// through link entries; every table of one build is a separate block whose
// header record links to the next block, so one call frees them all.
#include <stdlib.h>

#include "inflate/huft.h"

enum {
    MAX_CODE_BITS = 16,  // longest code length accepted
    MAX_SYMBOLS = 288,
};

static void *(*table_alloc)(size_t) = malloc;
static void (*table_release)(void *) = free;

void huft_set_allocator(void *(*alloc_fn)(size_t), void (*free_fn)(void *))
{
    table_alloc = alloc_fn ? alloc_fn : malloc;
    table_release = free_fn ? free_fn : free;
}

int huft_free(huff_entry *table)
{
    while (table) {
        huff_entry *block = table - 1;
        table = block->subtable;
        table_release(block);
    }
    return HUFT_COMPLETE;  // nothing here can fail
}

int huft_build(const uint32_t *lengths, unsigned n, unsigned s, const uint16_t *base,
               const uint16_t *extra, huff_entry **table_out, unsigned *bits)
{
    // 1. Symbols per code length.
    unsigned count[MAX_CODE_BITS + 1] = {};
    for (unsigned i = 0; i < n; i++)
        count[lengths[i]]++;

    // 2. The empty code.
    if (count[0] == n) {
        *table_out = nullptr;
        *bits = 0;
        return HUFT_COMPLETE;
    }

    // 3. Shortest and longest length; the first-level bits lie between.
    unsigned shortest = 1;
    while (count[shortest] == 0)
        shortest++;
    unsigned longest = MAX_CODE_BITS;
    while (count[longest] == 0)
        longest--;
    unsigned first_bits = *bits;
    if (first_bits < shortest)
        first_bits = shortest;
    if (first_bits > longest)
        first_bits = longest;
    *bits = first_bits;

    // 4. Code space left over, in codes of each length in turn; what is
    // free at the longest length becomes placeholder codes.
    int free_codes = 1 << shortest;
    for (unsigned len = shortest; len < longest; len++) {
        free_codes -= (int)count[len];
        if (free_codes < 0)
            return HUFT_OVERSUBSCRIBED;
        free_codes <<= 1;
    }
    free_codes -= (int)count[longest];
    if (free_codes < 0)
        return HUFT_OVERSUBSCRIBED;
    count[longest] += (unsigned)free_codes;

    // 5. Symbols in canonical order: by length, then by symbol.
    unsigned offset[MAX_CODE_BITS + 2];
    offset[1] = 0;
    for (unsigned len = 1; len <= MAX_CODE_BITS; len++)
        offset[len + 1] = offset[len] + count[len];
    unsigned sorted[MAX_SYMBOLS];
    unsigned listed = 0;
    for (unsigned i = 0; i < n; i++)
        if (lengths[i] != 0) {
            sorted[offset[lengths[i]]++] = i;
            listed++;
        }

    // 6. Tables end where the end-of-block code does, so that decoding it
    // never asks for bits beyond it.
    unsigned eob_len = n > 256 ? lengths[256] : 16;

    // 7. Walk the codes in canonical order.
    huff_entry *level_table[MAX_CODE_BITS + 1];
    unsigned level_bits[MAX_CODE_BITS + 1];
    unsigned level_pattern[MAX_CODE_BITS + 1];
    int level = -1;
    unsigned w = 0;        // bits resolved by the tables above the current one
    unsigned pattern = 0;  // current code, bit-reversed
    unsigned next = 0;     // next listed symbol
    huff_entry *first_table = nullptr;
    huff_entry **link = table_out;
    // The entry being laid down, kept in its fields: a whole record put
    // together on the stack and copied out stalls on every code.
    uint8_t entry_tag = 0;
    uint8_t entry_used = 0;
    uint16_t entry_value = 0;

    for (unsigned k = shortest; k <= longest; k++) {
        for (unsigned left = count[k]; left > 0; left--) {
            // 7.1 Open tables until this code ends inside the current one.
            while (level < 0 || k > w + level_bits[level]) {
                if (level >= 0)
                    w += level_bits[level];
                unsigned limit = longest - w < first_bits ? longest - w : first_bits;
                unsigned j = k - w;
                if ((1u << j) > left) {
                    // Grow the table while the codes of the next lengths
                    // still fill the part of it that this length leaves.
                    unsigned f = (1u << j) - left;
                    unsigned len = k;
                    while (++j < limit) {
                        f <<= 1;
                        if (f <= count[++len])
                            break;
                        f -= count[len];
                    }
                }
                if (w + j > eob_len && w < eob_len)
                    j = eob_len - w;
                unsigned size = 1u << j;
                huff_entry *block = (huff_entry *)table_alloc((size + 1) * sizeof(huff_entry));
                if (!block) {
                    huft_free(first_table);
                    return HUFT_NO_MEMORY;
                }
                huff_entry *table = block + 1;
                *link = table;
                link = &block->subtable;
                block->subtable = nullptr;
                if (!first_table)
                    first_table = table;
                level++;
                level_table[level] = table;
                level_bits[level] = j;
                if (level > 0) {
                    level_pattern[level] = pattern;
                    unsigned up_bits = level_bits[level - 1];
                    huff_entry *up =
                        &level_table[level - 1][(pattern & ((1u << w) - 1)) >> (w - up_bits)];
                    up->tag = (uint8_t)(TAG_LITERAL + j);
                    up->used_bits = (uint8_t)up_bits;
                    up->subtable = table;
                } else {
                    level_pattern[0] = 0;
                }
            }

            // 7.2 The entry; placeholders keep the previous entry's value,
            // which nothing reads.
            entry_used = (uint8_t)(k - w);
            if (next >= listed) {
                entry_tag = TAG_INVALID;
            } else {
                unsigned sym = sorted[next++];
                if (sym < s) {
                    entry_tag = sym < 256 ? TAG_LITERAL : TAG_END;
                    entry_value = (uint16_t)sym;
                } else {
                    entry_tag = (uint8_t)extra[sym - s];
                    entry_value = base[sym - s];
                }
            }

            // 7.3 Every index whose low bits are this code.
            huff_entry *table = level_table[level];
            unsigned size = 1u << level_bits[level];
            for (unsigned i = pattern >> w; i < size; i += 1u << (k - w)) {
                table[i].tag = entry_tag;
                table[i].used_bits = entry_used;
                table[i].value = entry_value;
            }

            // 7.4 Next code of this length, counting in reversed bit order.
            unsigned bit = 1u << (k - 1);
            while (pattern & bit) {
                pattern ^= bit;
                bit >>= 1;
            }
            pattern ^= bit;

            // 7.5 Leave the tables this code completed.
            while ((pattern & ((1u << w) - 1)) != level_pattern[level]) {
                level--;
                w -= level_bits[level];
            }
        }
    }

    // 8.
    *bits = level_bits[0];
    return free_codes != 0 && longest != 1 ? HUFT_INCOMPLETE : HUFT_COMPLETE;
}
