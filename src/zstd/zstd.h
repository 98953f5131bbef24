// Zstandard decoder (RFC 8878) for one member: one or more frames, read
// from the member's input and handed to its sink block by block. Results
// are the DECODE_* results of decode/decoder.h.
#ifndef KARVEX_ZSTD_H
#define KARVEX_ZSTD_H

#include <stddef.h>
#include <stdint.h>

#include "decode/decoder.h"

// The most history a frame may be given; a frame that needs more (its
// window, bounded by the member's declared size) gets DECODE_TOO_BIG
// before anything is allocated.
constexpr uint64_t ZSTD_WINDOW_CAP = uint64_t(128) << 20;

// Decodes the member: DECODE_OK once every frame is decoded and checked.
// Keeps its memory in ctx->state for the next member; sets
// ctx->window_size to the bytes of history and block room it used.
int zstd_decode(decode_context *ctx);

// Frees what zstd_decode kept in a context's state.
void zstd_release(void *state);

// The most memory zstd_decode allocates for a member of this declared
// uncompressed size, whatever its frames declare: for a budget of memory
// across workers.
size_t zstd_memory_bound(uint64_t out_size);

#endif
