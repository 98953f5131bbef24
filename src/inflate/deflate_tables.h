// The constants of the Deflate format (RFC 1951) that the decoder needs,
// kept apart so that they can be read and checked on their own.
#ifndef KARVEX_DEFLATE_TABLES_H
#define KARVEX_DEFLATE_TABLES_H

#include <stdint.h>

#include "inflate/huft.h"

// Block types of the three-bit block header's last two bits.
enum : unsigned {
    BLOCK_STORED = 0,
    BLOCK_FIXED = 1,
    BLOCK_DYNAMIC = 2,
};

// Code-length symbols above the lengths 0..15: repeat the previous length
// 3..6 times, or a zero length 3..10 or 11..138 times.
enum : unsigned {
    CL_REPEAT_PREVIOUS = 16,
    CL_REPEAT_ZERO = 17,
    CL_REPEAT_ZERO_LONG = 18,
};

// Order in which a dynamic block sends the code-length code's lengths.
constexpr unsigned code_length_order[19] = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15,
};

// Base lengths and extra bits of length symbols 257..285; the two unused
// symbols 286 and 287 carry TAG_INVALID as their extra bits, which marks
// them invalid in the tables.
constexpr uint16_t length_base[31] = {
    3,  4,  5,  6,  7,  8,  9,  10,  11,  13,  15,  17,  19,  23, 27, 31,
    35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0,  0,
};
constexpr uint16_t length_extra[31] = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,           2,           2,
    3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, TAG_INVALID, TAG_INVALID,
};

// Base distances and extra bits of distance codes 0..29; codes 30 and 31
// are invalid in the same way.
constexpr uint16_t dist_base[32] = {
    1,   2,   3,   4,   5,    7,    9,    13,   17,   25,   33,   49,    65,    97,    129, 193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 0,   0,
};
constexpr uint16_t dist_extra[32] = {
    0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,           6,
    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, TAG_INVALID, TAG_INVALID,
};

// mask_bits[n] keeps the n lowest bits.
constexpr uint16_t mask_bits[17] = {
    0x0000, 0x0001, 0x0003, 0x0007, 0x000f, 0x001f, 0x003f, 0x007f, 0x00ff,
    0x01ff, 0x03ff, 0x07ff, 0x0fff, 0x1fff, 0x3fff, 0x7fff, 0xffff,
};

// Requested first-level index bits of a dynamic block's two tables.
constexpr int lit_first_bits = 9;
constexpr int dist_first_bits = 6;

// The longest match Deflate can express.
constexpr unsigned MAX_MATCH = 258;

// The most bits one code takes (the table builder accepts lengths up to
// 16), and the most extra bits behind a length and behind a distance.
constexpr unsigned MAX_CODE_LEN = 16;
constexpr unsigned MAX_LENGTH_EXTRA = 5;
constexpr unsigned MAX_DIST_EXTRA = 13;
static_assert(MAX_LENGTH_EXTRA < TAG_END && MAX_DIST_EXTRA <= TAG_MAX_EXTRA,
              "extra-bit counts are told apart from the other tags");

#endif
