// XXH64 with seed 0, as the frame checksum uses it: four lanes over
// 32-byte stripes, then the tail and the final mix.
#include "zstd/xxhash64.h"

#include <string.h>

#include "zstd/bit_reader.h"

// Computes a 64-bit hash over input that arrives in pieces of any length. Reset sets the four
// lanes, each update mixes whole 32-byte stripes into them and holds back the remainder, and
// digest folds lanes, length and remainder into one value. Reset must come before the first
// update. Digest only reads the state, so more input may follow it.
static constexpr uint64_t P1 = 0x9E3779B185EBCA87ull;
static constexpr uint64_t P2 = 0xC2B2AE3D27D4EB4Full;
static constexpr uint64_t P3 = 0x165667B19E3779F9ull;
static constexpr uint64_t P4 = 0x85EBCA77C2B2AE63ull;
static constexpr uint64_t P5 = 0x27D4EB2F165667C5ull;

static inline uint64_t rotl(uint64_t v, unsigned n)
{
    // n must stay within 1 to 63: a shift by 64 would be undefined.
    return v << n | v >> (64 - n);
}

static inline uint64_t round(uint64_t acc, uint64_t input)
{
    acc += input * P2;
    return rotl(acc, 31) * P1;
}

static inline uint64_t merge(uint64_t h, uint64_t acc)
{
    h ^= round(0, acc);
    return h * P1 + P4;
}

void xxh64_reset(xxh64_state *h)
{
    h->acc[0] = P1 + P2;
    h->acc[1] = P2;
    h->acc[2] = 0;
    // Unsigned subtraction wraps, giving -P1 modulo 2^64.
    h->acc[3] = 0 - P1;
    h->total = 0;
    h->held = 0;
}

static inline void stripes(uint64_t *acc, const uint8_t *p, size_t count)
{
    uint64_t a0 = acc[0], a1 = acc[1], a2 = acc[2], a3 = acc[3];
    for (size_t i = 0; i < count; i++, p += 32) {
        a0 = round(a0, load_le64(p));
        a1 = round(a1, load_le64(p + 8));
        a2 = round(a2, load_le64(p + 16));
        a3 = round(a3, load_le64(p + 24));
    }
    acc[0] = a0;
    acc[1] = a1;
    acc[2] = a2;
    acc[3] = a3;
}

void xxh64_update(xxh64_state *h, const uint8_t *p, size_t len)
{
    h->total += len;
    // Complete the held stripe first, so that the split into calls does not change the hash. With
    // 8 bytes held and 30 arriving, 24 complete the stripe and 6 are held.
    if (h->held) {
        size_t take = 32 - h->held < len ? 32 - h->held : len;
        memcpy(h->stripe + h->held, p, take);
        h->held += (unsigned)take;
        p += take;
        len -= take;
        if (h->held < 32)
            return;
        stripes(h->acc, h->stripe, 1);
        h->held = 0;
    }
    stripes(h->acc, p, len / 32);
    p += len / 32 * 32;
    len %= 32;
    memcpy(h->stripe, p, len);
    h->held = (unsigned)len;
}

uint64_t xxh64_digest(const xxh64_state *h)
{
    uint64_t v;
    // Test total, not held: after exactly 32 bytes held is 0, yet the lanes carry data.
    if (h->total >= 32) {
        v = rotl(h->acc[0], 1) + rotl(h->acc[1], 7) + rotl(h->acc[2], 12) + rotl(h->acc[3], 18);
        for (int i = 0; i < 4; i++)
            v = merge(v, h->acc[i]);
    } else {
        v = h->acc[2] + P5;  // the seed, 0
    }
    v += h->total;
    const uint8_t *p = h->stripe;
    unsigned left = h->held;
    // The tail goes in steps of 8, 4 and 1: 15 held bytes make one 8-byte step, one 4-byte step
    // and three single bytes.
    for (; left >= 8; left -= 8, p += 8)
        v = rotl(v ^ round(0, load_le64(p)), 27) * P1 + P4;
    if (left >= 4) {
        v = rotl(v ^ (uint64_t)load_le32(p) * P1, 23) * P2 + P3;
        p += 4;
        left -= 4;
    }
    for (; left > 0; left--, p++)
        v = rotl(v ^ *p * P5, 11) * P1;
    v ^= v >> 33;
    v *= P2;
    v ^= v >> 29;
    v *= P3;
    v ^= v >> 32;
    return v;
}
