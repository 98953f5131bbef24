// Decompression: CRC-32, Huffman decoding tables and the Deflate decoder.
#ifndef KARVEX_INFLATE_H
#define KARVEX_INFLATE_H

#include <stdint.h>

#include "front/run_state.h"

uint32_t crc32(uint32_t crc, const uint8_t *buf, unsigned long len);
const uint32_t *get_crc_table();
void free_crc_table();

// Results of inflate and of each step of the decoder.
enum {
    INFLATE_OK = 0,
    INFLATE_BAD_DATA = 1,   // invalid code, stored length check, bad dynamic
                            // header, or the member's data ended first
    INFLATE_BAD_BLOCK = 2,  // block type 3, or an over-subscribed code
    INFLATE_NO_MEMORY = 3,  // no memory for the decoding tables
    INFLATE_SINK_FULL = 4,  // the sink took no more: the member's output
                            // reached its declared size (SINK_STOP)
};

// Decodes the member at the input into window, handing each filled stretch
// to G.sink_fn.
int inflate();
int inflate_free();

// Set during one inflate call: a whole window has been handed on, and a
// back-reference reached further back than the member's own output (it then
// reads what the window held before, which parallel work must not guess).
extern int inflate_history_full;
extern int inflate_reached_back;

#endif
