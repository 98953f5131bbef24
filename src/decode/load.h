// Little-endian loads from a byte stream, for the decoders: one instruction
// where the processor is little-endian, on any alignment.
#ifndef KARVEX_DECODE_LOAD_H
#define KARVEX_DECODE_LOAD_H

#include <stdint.h>
#include <string.h>

static inline uint64_t load_le64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

static inline uint32_t load_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static inline unsigned load_le16(const uint8_t *p)
{
    return p[0] | p[1] << 8;
}

#endif
