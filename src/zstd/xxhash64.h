// XXH64, the frame checksum: a running hash over a frame's output.
#ifndef KARVEX_ZSTD_XXHASH64_H
#define KARVEX_ZSTD_XXHASH64_H

#include <stddef.h>
#include <stdint.h>

struct xxh64_state {
    uint64_t acc[4];
    uint64_t total;
    uint8_t stripe[32];  // the bytes of an unfinished stripe
    unsigned held;
};

void xxh64_reset(xxh64_state *h);
void xxh64_update(xxh64_state *h, const uint8_t *p, size_t len);
uint64_t xxh64_digest(const xxh64_state *h);

#endif
