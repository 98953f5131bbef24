// The LZMA decoder (ZIP method 14): the member's 4-byte header and 5
// property bytes, then a raw LZMA stream, ended by an end marker (required
// when the general-purpose flags carry LZMA_GP_END_MARKER) or by the
// member's declared size.
#ifndef KARVEX_LZMA_H
#define KARVEX_LZMA_H

#include <stddef.h>
#include <stdint.h>

#include "decode/decoder.h"

enum : uint64_t {
    LZMA_GP_END_MARKER = 2,         // general-purpose flag: the stream ends with an end marker
    LZMA_MEMBER_HEADER_SIZE = 9,    // version (2), property size (2), properties (5)
    LZMA_WINDOW_CAP = 64ull << 20,  // most window a member may need; over it: DECODE_TOO_BIG
    // The most memory one member's decoding holds: the window at the cap
    // with its slack, and the probabilities at lc + lp = 12.
    LZMA_MEMORY_MAX = LZMA_WINDOW_CAP + 32 + 2 * (1846 + (0x300 << 12)),
};

// Decodes one member: ctx->in starts at the member's first byte. With
// LZMA_GP_END_MARKER in ctx->gp_flags the stream must end with an end
// marker (output past ctx->out_size goes to the sink, which refuses it);
// without it, the stream ends after ctx->out_size bytes, where the coder
// must be done or an end marker follow. Results are the DECODE_* of
// decode/decoder.h: DECODE_BAD_DATA for a bad header, bad properties, a
// damaged or truncated stream; DECODE_TOO_BIG, before any allocation, when
// min(dictionary size, ctx->out_size) exceeds LZMA_WINDOW_CAP. ctx->state
// keeps the window and the probabilities for the next member (reused when
// big enough); ctx->window_size tells the window's bytes for this one.
int lzma_decode(decode_context *ctx);

// Frees what lzma_decode kept in ctx->state (null is fine).
void lzma_release(void *state);

// The bytes lzma_decode needs for a member of out_size bytes whose first
// len bytes are at head: with the whole header (len >= 9), its window and
// probabilities exactly (0 when it would refuse the member); with less,
// the most any member of that size can need. (A larger block kept from an
// earlier member is used as it is.)
uint64_t lzma_memory_need(const uint8_t *head, size_t len, uint64_t out_size);

#endif
