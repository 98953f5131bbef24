// CRC-32 by folding 512 and then 128 bits at a time with PCLMULQDQ. The
// portable table loop in crc32.cpp stays the reference; this file only
// speeds up long runs on processors that have the instruction.
#include "inflate/crc32_clmul.h"

#if (defined(__x86_64__) || defined(__i386__)) && !defined(KARVEX_PORTABLE)

#include <cpuid.h>
#include <immintrin.h>

// x^(k) mod P for the bit-reflected polynomial 0x1DB710641, as the folding
// distances need them: 4 lanes of 128 bits, then one lane.
static const uint64_t fold4_lo = 0x154442bd4, fold4_hi = 0x1c6e41596;
static const uint64_t fold1_lo = 0x1751997d0, fold1_hi = 0x0ccaa009e;

int crc32_can_fold()
{
    static int known = -1;
    if (known < 0) {
        // cpuid directly: the compiler's CPU-model support costs the stub
        // eight kilobytes.
        unsigned a, b, c, d;
        known = __get_cpuid(1, &a, &b, &c, &d) && (c & bit_PCLMUL) && (d & bit_SSE2);
    }
    return known;
}

__attribute__((target("pclmul,sse2"))) static inline __m128i fold(__m128i x, __m128i k,
                                                                  __m128i next)
{
    __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

__attribute__((target("pclmul,sse2"))) size_t crc32_fold(uint32_t *c, const uint8_t *buf,
                                                         size_t len, const uint32_t *t)
{
    const uint8_t *p = buf;
    const __m128i *v = (const __m128i *)p;
    __m128i x0 = _mm_xor_si128(_mm_loadu_si128(v), _mm_cvtsi32_si128((int)*c));
    __m128i x1 = _mm_loadu_si128(v + 1);
    __m128i x2 = _mm_loadu_si128(v + 2);
    __m128i x3 = _mm_loadu_si128(v + 3);
    p += 64;
    len -= 64;

    __m128i k = _mm_set_epi64x((long long)fold4_hi, (long long)fold4_lo);
    while (len >= 64) {
        v = (const __m128i *)p;
        x0 = fold(x0, k, _mm_loadu_si128(v));
        x1 = fold(x1, k, _mm_loadu_si128(v + 1));
        x2 = fold(x2, k, _mm_loadu_si128(v + 2));
        x3 = fold(x3, k, _mm_loadu_si128(v + 3));
        p += 64;
        len -= 64;
    }
    k = _mm_set_epi64x((long long)fold1_hi, (long long)fold1_lo);
    __m128i x = fold(x0, k, x1);
    x = fold(x, k, x2);
    x = fold(x, k, x3);
    while (len >= 16) {
        x = fold(x, k, _mm_loadu_si128((const __m128i *)p));
        p += 16;
        len -= 16;
    }

    // What is left is congruent to the data so far: its 16 bytes, run
    // through the table from a clear register, give the register's value.
    uint8_t last[16];
    _mm_storeu_si128((__m128i *)last, x);
    uint32_t r = 0;
    for (int i = 0; i < 16; i++)
        r = t[(r ^ last[i]) & 0xFF] ^ (r >> 8);
    *c = r;
    return (size_t)(p - buf);
}

#else

int crc32_can_fold()
{
    return 0;
}

size_t crc32_fold(uint32_t *, const uint8_t *, size_t, const uint32_t *)
{
    return 0;
}

#endif
