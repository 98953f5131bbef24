// The LZMA stream decoder inside the member decoder: what lzma.cpp has set
// up from the member's header, and the call that decodes the range-coded
// stream after it.
#ifndef KARVEX_LZMA_STREAM_H
#define KARVEX_LZMA_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include "decode/decoder.h"

// The window is circular: span bytes of history, WINDOW_AHEAD bytes more
// that a chunked match copy may spoil ahead of the output, and
// WINDOW_TAIL bytes past its end that such a copy may write. Its size is a
// multiple of 16, so that a position in it has the low bits (lp, pb <= 4)
// of the position in the member.
enum {
    WINDOW_AHEAD = 16,
    WINDOW_TAIL = 16,
    WINDOW_ALIGN = 16,
};

struct lzma_stream_setup {
    unsigned lc, lp, pb;
    uint8_t *window;
    size_t window_size;  // the circular size: history span and WINDOW_AHEAD
    uint32_t max_dist;   // the farthest a match may reach back (at most the span)
    uint16_t *probs;     // P_LITERAL + (LIT_CODER_SIZE << (lc + lp)) of them, initialised
    bool end_marker;     // the stream must end with an end marker
    uint64_t out_size;   // else it ends after this many bytes
};

// Decodes the stream at ctx->in into the window, handing it to ctx->out.
int lzma_decode_stream(decode_context *ctx, const lzma_stream_setup *s);

#endif
