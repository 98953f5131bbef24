// The numbers of the LZMA format: the properties, the coder's states, the
// symbols' codes, and where each group of probabilities sits in the one
// array that holds them all.
#ifndef KARVEX_LZMA_FORMAT_H
#define KARVEX_LZMA_FORMAT_H

enum {
    // The properties: one byte (pb * 5 + lp) * 9 + lc, then the dictionary
    // size (4 bytes, little-endian).
    LZMA_PROPS_SIZE = 5,
    LZMA_LC_MAX = 8,
    LZMA_LP_MAX = 4,
    LZMA_PB_MAX = 4,
    LZMA_PROPS_BYTE_LIMIT = (LZMA_PB_MAX + 1) * (LZMA_LP_MAX + 1) * (LZMA_LC_MAX + 1),
    LZMA_DICT_MIN = 1 << 12,  // a smaller dictionary size means this one

    // The range coder: 11-bit probabilities, moved a 32nd of the way.
    RC_PROB_BITS = 11,
    RC_PROB_INIT = 1 << (RC_PROB_BITS - 1),
    RC_MOVE_BITS = 5,
    RC_TOP = 1 << 24,  // below it, the range takes another byte

    // The coder's state: what the last symbols were. Below LIT_STATES the
    // last one was a literal.
    LZMA_STATES = 12,
    LZMA_LIT_STATES = 7,
    LZMA_POS_STATES = 1 << LZMA_PB_MAX,

    // Lengths 2..273: a choice bit, then 3 low bits, a second choice and 3
    // middle bits, or 8 high bits.
    LZMA_MATCH_MIN = 2,
    LEN_LOW_BITS = 3,
    LEN_MID_BITS = 3,
    LEN_HIGH_BITS = 8,
    LEN_LOW_SYMBOLS = 1 << LEN_LOW_BITS,
    LEN_MID_SYMBOLS = 1 << LEN_MID_BITS,
    LEN_CHOICE = 0,
    LEN_CHOICE2 = 1,
    LEN_LOW = 2,
    LEN_MID = LEN_LOW + LZMA_POS_STATES * LEN_LOW_SYMBOLS,
    LEN_HIGH = LEN_MID + LZMA_POS_STATES * LEN_MID_SYMBOLS,
    LEN_PROBS = LEN_HIGH + (1 << LEN_HIGH_BITS),

    // Distances: a 6-bit slot chosen by the length (lengths from 5 share
    // one tree); slots from 4 add direct bits, coded with a reverse tree
    // below END_POS_MODEL, else raw with 4 aligned bits on their own tree.
    DIST_LEN_STATES = 4,
    DIST_SLOT_BITS = 6,
    DIST_MODEL_START = 4,
    DIST_MODEL_END = 14,
    DIST_FULL = 1 << (DIST_MODEL_END / 2),
    DIST_ALIGN_BITS = 4,

    // The literal coder: 0x300 probabilities for each context of lc bits of
    // the byte before and lp bits of the position; 0x100 for a plain byte,
    // 0x200 more for one decoded beside the byte at the last distance.
    LIT_CODER_SIZE = 0x300,

    // The probabilities, in one array.
    P_IS_MATCH = 0,  // [state][pos_state]
    P_IS_REP = P_IS_MATCH + LZMA_STATES * LZMA_POS_STATES,
    P_IS_REP0 = P_IS_REP + LZMA_STATES,
    P_IS_REP1 = P_IS_REP0 + LZMA_STATES,
    P_IS_REP2 = P_IS_REP1 + LZMA_STATES,
    P_IS_REP0_LONG = P_IS_REP2 + LZMA_STATES,  // [state][pos_state]
    P_DIST_SLOT = P_IS_REP0_LONG + LZMA_STATES * LZMA_POS_STATES,
    P_DIST_SPECIAL = P_DIST_SLOT + (DIST_LEN_STATES << DIST_SLOT_BITS),
    P_DIST_ALIGN = P_DIST_SPECIAL + DIST_FULL - DIST_MODEL_END,
    P_LEN = P_DIST_ALIGN + (1 << DIST_ALIGN_BITS),
    P_REP_LEN = P_LEN + LEN_PROBS,
    P_LITERAL = P_REP_LEN + LEN_PROBS,
};
#include <stdint.h>

// The distance that marks the stream's end.
constexpr uint32_t DIST_END_MARKER = 0xFFFFFFFF;

static_assert(P_LITERAL == 1846, "the format's count of probabilities before the literals");
static_assert(LZMA_PROPS_BYTE_LIMIT == 225, "the properties byte's limit");

#endif
