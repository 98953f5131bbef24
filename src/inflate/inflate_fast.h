// The decoder's fast loop, shared by inflate.cpp and inflate_fast.cpp.
#ifndef KARVEX_INFLATE_FAST_H
#define KARVEX_INFLATE_FAST_H

#include <stdint.h>

#include "front/run_state.h"
#include "inflate/deflate_tables.h"
#include "inflate/huft.h"

// The fast loop runs while the member has at least this many bytes in the
// buffer and the window has room for the longest match.
enum : unsigned {
    FAST_MIN_INPUT = 8,
    FAST_MAX_WIN_POS = WSIZE - MAX_MATCH,
};

// Decodes codes of one block while both conditions hold. Returns 0 at the
// end-of-block code, 1 for an invalid code, 2 when it stopped for the
// careful path; *win_pos, *bit_buf and *bit_count carry the position in
// and out. Whole bytes it read but did not use go back to the input.
int inflate_fast(const huff_entry *lit_table, const huff_entry *dist_table, unsigned lit_bits,
                 unsigned dist_bits, unsigned *win_pos, uint64_t *bit_buf, unsigned *bit_count);

#endif
