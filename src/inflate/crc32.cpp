// CRC-32 of ZIP members: reflected polynomial 0xEDB88320, preset to all
// ones, result inverted.
//
// The table block holds sixteen 256-entry tables. The first is the classic
// byte table that get_crc_table hands out; table k maps a byte to its CRC
// contribution when k zero bytes follow it, which lets the main loop fold
// sixteen input bytes per step with independent lookups.
#include <stdlib.h>

#include "inflate/crc32.h"
#include "inflate/crc32_clmul.h"

enum { CRC_SLICES = 16 };

static uint32_t *crc_table_storage;

static void build_crc_table()
{
    uint32_t *t = (uint32_t *)malloc(CRC_SLICES * 256 * sizeof(uint32_t));
    if (!t)
        return;
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[i] = c;
    }
    for (unsigned k = 1; k < CRC_SLICES; k++)
        for (unsigned i = 0; i < 256; i++) {
            uint32_t prev = t[(k - 1) * 256 + i];
            t[k * 256 + i] = (prev >> 8) ^ t[prev & 0xFF];
        }
    crc_table_storage = t;
}

const uint32_t *get_crc_table()
{
    if (!crc_table_storage)
        build_crc_table();
    return crc_table_storage;
}

void free_crc_table()
{
    if (crc_table_storage) {
        free(crc_table_storage);
        crc_table_storage = nullptr;
    }
}

static inline uint32_t load_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint32_t crc32(uint32_t crc, const uint8_t *buf, unsigned long len)
{
    if (!buf)
        return 0;
    const uint32_t *t = get_crc_table();
    uint32_t c = ~crc;
    if (!t) {
        // Callers fetch the table first; should it still be missing, the
        // bitwise definition gives the same value without one.
        while (len--) {
            c ^= *buf++;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        }
        return ~c;
    }
#ifndef KARVEX_PORTABLE
    if (len >= CRC_FOLD_MIN && crc32_can_fold()) {
        size_t n = crc32_fold(&c, buf, len, t);
        buf += n;
        len -= n;
    }
#endif
    while (len >= 16) {
        // Byte j of the block is followed by 15 - j more bytes of it, so
        // table 15 - j shifts its contribution past them in one lookup.
        // Only the first word depends on the running value: the other
        // twelve lookups are combined first, off the critical path.
        uint32_t w1 = load_le32(buf + 4);
        uint32_t w2 = load_le32(buf + 8);
        uint32_t w3 = load_le32(buf + 12);
        uint32_t rest = (t[11 * 256 + (w1 & 0xFF)] ^ t[10 * 256 + ((w1 >> 8) & 0xFF)] ^
                         t[9 * 256 + ((w1 >> 16) & 0xFF)] ^ t[8 * 256 + (w1 >> 24)]) ^
                        (t[7 * 256 + (w2 & 0xFF)] ^ t[6 * 256 + ((w2 >> 8) & 0xFF)] ^
                         t[5 * 256 + ((w2 >> 16) & 0xFF)] ^ t[4 * 256 + (w2 >> 24)]) ^
                        (t[3 * 256 + (w3 & 0xFF)] ^ t[2 * 256 + ((w3 >> 8) & 0xFF)] ^
                         t[1 * 256 + ((w3 >> 16) & 0xFF)] ^ t[w3 >> 24]);
        uint32_t w0 = load_le32(buf) ^ c;
        c = rest ^ ((t[15 * 256 + (w0 & 0xFF)] ^ t[14 * 256 + ((w0 >> 8) & 0xFF)]) ^
                    (t[13 * 256 + ((w0 >> 16) & 0xFF)] ^ t[12 * 256 + (w0 >> 24)]));
        buf += 16;
        len -= 16;
    }
    while (len--)
        c = t[(c ^ *buf++) & 0xFF] ^ (c >> 8);
    return ~c;
}
