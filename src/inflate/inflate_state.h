// What the files of the Deflate decoder share: its state record, its
// window and its results.
#ifndef KARVEX_INFLATE_STATE_H
#define KARVEX_INFLATE_STATE_H

#include <stdint.h>

#include "decode/decoder.h"
#include "inflate/huft.h"

enum : unsigned {
    INFLATE_WSIZE = 0x8000,  // the window: the longest distance Deflate has
    INFLATE_SLACK = 320,     // room behind the window for wide copies
};

// Results of each step of the decoder.
enum {
    INFLATE_OK = 0,
    INFLATE_BAD_DATA = 1,   // invalid code, stored length check, bad dynamic
                            // header, a distance past the member's output,
                            // or the member's data ended first
    INFLATE_BAD_BLOCK = 2,  // block type 3, or an over-subscribed code
    INFLATE_NO_MEMORY = 3,  // no memory for the decoding tables
    INFLATE_SINK_FULL = 4,  // the sink took no more of the member
};

struct inflate_state {
    alignas(64) uint8_t window[INFLATE_WSIZE + INFLATE_SLACK];
    decode_input *in;
    decode_sink *out;
    unsigned win_pos;
    uint64_t bit_buf;
    unsigned bit_count;
    // A whole window of this member has been handed on: from then on every
    // distance Deflate allows lies inside the member's own output.
    int history_full;
    const char *note;
    // The fixed block's tables, built at its first use.
    huff_entry *fixed_lit_table;
    huff_entry *fixed_dist_table;
    unsigned fixed_lit_bits;
    unsigned fixed_dist_bits;
};

#endif
