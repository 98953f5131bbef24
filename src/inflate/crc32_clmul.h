// CRC-32 folding with carry-less multiplication, where the processor has it.
#ifndef KARVEX_CRC32_CLMUL_H
#define KARVEX_CRC32_CLMUL_H

#include <stddef.h>
#include <stdint.h>

enum { CRC_FOLD_MIN = 64 };

// Whether this processor can fold (checked once).
int crc32_can_fold();

// Folds the whole 16-byte blocks of buf (len >= CRC_FOLD_MIN) into the raw,
// uninverted CRC register *c, using the byte table t for the last block;
// returns the number of bytes consumed.
size_t crc32_fold(uint32_t *c, const uint8_t *buf, size_t len, const uint32_t *t);

#endif
