// The decoder's fast loop, shared by inflate.cpp and inflate_fast.cpp.
#ifndef KARVEX_INFLATE_FAST_H
#define KARVEX_INFLATE_FAST_H

#include <stdint.h>

#include "inflate/deflate_tables.h"
#include "inflate/huft.h"
#include "inflate/inflate_state.h"

// The fast loop runs while the member has at least this many bytes in the
// buffer and the window is not yet full. Its last codes may run on past the
// window's end into the slack behind it; once the full window is handed on,
// those bytes move to its start.
enum : unsigned {
    FAST_MIN_INPUT = 8,
    FAST_MAX_WIN_POS = INFLATE_WSIZE - 1,
};
// Each refill loads eight bytes at once from the member's part of the
// buffer.
static_assert(FAST_MIN_INPUT >= sizeof(uint64_t), "a refill stays inside the member's bytes");

// The widest first-level literal/length table the fast loop allows for:
// the next entry is looked up before the bits of a refill are counted
// out. The request stays below it, and a complete code of at most 288
// symbols has a code of at most 8 bits, so huft_build never widens the
// table past the request. (A distance lookup is counted as a whole code.)
enum : unsigned { FAST_MAX_FIRST_BITS = 10 };
static_assert(lit_first_bits <= (int)FAST_MAX_FIRST_BITS,
              "the literal/length table fits the fast loop's bit budget");

// Results of inflate_fast.
enum {
    FAST_END_OF_BLOCK = 0,  // the end-of-block code was decoded
    FAST_INVALID_CODE = 1,  // a code no symbol has, or a distance past the
                            // member's output
    FAST_STOPPED = 2,       // input or window room ran short: the careful
                            // path goes on
    FAST_SINK_FULL = 3,     // the sink took no more of the member
};

// Decodes codes of one block while both conditions hold; s->win_pos,
// s->bit_buf and s->bit_count carry the position in and out. Whole bytes
// it read but did not use go back to the input.
int inflate_fast(inflate_state *s, const huff_entry *lit_table, const huff_entry *dist_table,
                 unsigned lit_bits, unsigned dist_bits);

#endif
