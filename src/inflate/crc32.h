// CRC-32 of ZIP members, used by the output sink.
#ifndef KARVEX_CRC32_H
#define KARVEX_CRC32_H

#include <stdint.h>

uint32_t crc32(uint32_t crc, const uint8_t *buf, unsigned long len);
const uint32_t *get_crc_table();
void free_crc_table();

#endif
