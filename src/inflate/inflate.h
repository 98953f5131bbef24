// The Deflate decoder (RFC 1951), a decoder of the decoder interface.
#ifndef KARVEX_INFLATE_H
#define KARVEX_INFLATE_H

#include "decode/decoder.h"

// Decodes one member from ctx->in to ctx->out; a DECODE_* result. Its
// state (the window and the fixed tables, built once) stays in ctx->state
// from member to member until inflate_release.
int inflate_decode(decode_context *ctx);
void inflate_release(void *state);

#endif
