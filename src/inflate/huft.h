// Multi-level Huffman decoding tables, shared by the files of the decoder.
#ifndef KARVEX_HUFT_H
#define KARVEX_HUFT_H

#include <stddef.h>
#include <stdint.h>

// Meaning of huff_entry::tag.
enum : uint8_t {
    TAG_MAX_EXTRA = 13,  // 0..13: length or distance base, that many extra bits
    TAG_END = 15,        // simple symbol 256 and up: end of block
    TAG_LITERAL = 16,    // simple symbol below 256
                         // 17..32: link to a table of (tag - 16) index bits
    TAG_INVALID = 99,    // no symbol has this code
};

struct huff_entry {
    uint8_t tag;
    uint8_t used_bits;  // code bits this entry accounts for; for links the bits of its table
    union {
        uint16_t value;        // symbol, base length or base distance
        huff_entry *subtable;  // link: first entry of the next-level table
    };
};

// Results of huft_build; huft_free always gives HUFT_COMPLETE.
enum {
    HUFT_COMPLETE = 0,
    HUFT_INCOMPLETE = 1,
    HUFT_OVERSUBSCRIBED = 2,
    HUFT_NO_MEMORY = 3,
};

// Builds the tables for the code given by n code lengths (0..16). Symbols
// below s stand for themselves; from s up they take base[] and extra[].
// *bits: requested first-level index bits in, actual ones out.
int huft_build(const uint32_t *lengths, unsigned n, unsigned s, const uint16_t *base,
               const uint16_t *extra, huff_entry **table_out, unsigned *bits);
int huft_free(huff_entry *table);

// For tests: the allocator behind the table blocks; nulls restore malloc
// and free.
void huft_set_allocator(void *(*alloc_fn)(size_t), void (*free_fn)(void *));

#endif
