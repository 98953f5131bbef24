// Bit input of the format's entropy-coded streams. They are written
// forwards and read backwards: the last byte holds the first bits, below a
// 1 that marks where the padding ends. The reader keeps the eight bytes at
// ptr in a 64-bit container and counts, from the top, the bits taken.
#ifndef KARVEX_ZSTD_BIT_READER_H
#define KARVEX_ZSTD_BIT_READER_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "decode/load.h"

static inline unsigned highest_bit(uint32_t v)
{
    return 31 - __builtin_clz(v);
}

struct back_bits {
    uint64_t bits;       // the eight bytes at ptr, the first of them lowest
    unsigned consumed;   // bits of the container taken, counted from the top
    const uint8_t *ptr;  // where the container was loaded
    const uint8_t *start;
};

// After a reload a container holds at least this many unread bits, unless
// the stream's first byte is in it.
constexpr unsigned BITS_AFTER_RELOAD = 57;

// Starts a reader on size bytes at start: false when the stream is empty
// or its last byte lacks the end marker.
static inline bool back_bits_init(back_bits *b, const uint8_t *start, size_t size)
{
    if (size == 0 || start[size - 1] == 0)
        return false;
    b->start = start;
    if (size >= 8) {
        b->ptr = start + size - 8;
        b->bits = load_le64(b->ptr);
        b->consumed = 0;
    } else {
        // A short stream sits low in the container: the zeros above it
        // count as padding, taken with the marker.
        b->ptr = start;
        b->bits = 0;
        for (size_t i = 0; i < size; i++)
            b->bits |= (uint64_t)start[i] << (8 * i);
        b->consumed = 0;
    }
    b->consumed += (unsigned)__builtin_clzll(b->bits) + 1;
    return true;
}

// The next n bits (0 <= n <= 57 after a reload) without taking them; past
// the stream's start the missing bits read as zeros.
static inline uint64_t back_bits_peek(const back_bits *b, unsigned n)
{
    return (b->bits << (b->consumed & 63)) >> 1 >> (63 - n);
}

// The same for 1 <= n, one shift fewer.
static inline uint64_t back_bits_peek_nz(const back_bits *b, unsigned n)
{
    return (b->bits << (b->consumed & 63)) >> (64 - n);
}

static inline uint64_t back_bits_read(back_bits *b, unsigned n)
{
    uint64_t v = back_bits_peek(b, n);
    b->consumed += n;
    return v;
}

// The same for 1 <= n.
static inline uint64_t back_bits_read_nz(back_bits *b, unsigned n)
{
    uint64_t v = back_bits_peek_nz(b, n);
    b->consumed += n;
    return v;
}

// Moves the container down over the whole bytes taken. False once more
// bits were taken than the stream has. Callers take at most 57 bits
// between reloads (BITS_AFTER_RELOAD).
static inline bool back_bits_reload(back_bits *b)
{
    if (__builtin_expect(b->ptr - b->start >= 8, 1)) {
        // At least eight bytes below: the container moves by up to eight
        // and is still inside the stream; with 57 bits at most taken since
        // the last reload, none were past the stream's start.
        b->ptr -= b->consumed >> 3;
        b->consumed &= 7;
    } else if (b->consumed > 64) {
        return false;
    } else if (b->ptr == b->start) {
        // Nothing below: a short stream was never more than its bytes.
        return true;
    } else {
        size_t back = b->consumed >> 3;
        if (back > (size_t)(b->ptr - b->start))
            back = (size_t)(b->ptr - b->start);
        b->ptr -= back;
        b->consumed -= (unsigned)back * 8;
    }
    b->bits = load_le64(b->ptr);
    return true;
}

// True when every bit of the stream was taken, and no more.
static inline bool back_bits_done(const back_bits *b)
{
    return b->ptr == b->start && b->consumed == 64;
}

#endif
