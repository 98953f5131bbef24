// The compression methods the program decodes, one row each. A new method
// is a row here and a decoder folder behind the decoder interface.
#ifndef KARVEX_METHODS_H
#define KARVEX_METHODS_H

#include <stddef.h>
#include <stdint.h>

#include "decode/decoder.h"

// The method numbers of the records, for the rows.
enum : unsigned {
    METHOD_STORED = 0,
    METHOD_DEFLATED = 8,
    METHOD_LZMA = 14,
    METHOD_ZSTD = 93,
};

struct method_row {
    uint16_t number;   // the method field of the records
    uint8_t version;   // version needed to extract it, as the records give it (20: 2.0)
    bool runs_ahead;   // a worker may decode it: its output depends on its own bytes only
    bool copies;       // the data is the content: a link is shown as "link", an empty one
                       // as [empty]
    const char *word;  // the progress line's "%8sing:"
    const char *verb;  // what a decoding error could not do ("inflate")
    // The most memory a member's window may take: a member that asks for
    // more is refused (DECODE_TOO_BIG). A window never needs more than the
    // member's uncompressed size.
    size_t window_max;
    // The most memory the decoder takes for a member of out_size bytes,
    // whatever its data say (null: window_max); a process keeps the most
    // any of its members took.
    uint64_t (*memory_for)(uint64_t out_size);
    // The decoder's entry points (decode/decoder.h): release frees what
    // decode kept in the context's state from member to member.
    int (*decode)(decode_context *ctx);
    void (*release)(void *state);
};

// The row of a method, or null when the program cannot decode it.
const method_row *find_method(unsigned number);

// Decodes one member with its method's decoder, whose state stays with the
// row from member to member.
int decode_with(const method_row *m, decode_context *ctx);

// Frees every decoder's state.
void release_methods();

// The memory one process may come to hold for decoding an archive's
// members: for each method, the most any of its members may take.
enum { METHOD_ROWS = 4 };
struct method_memory {
    uint64_t most[METHOD_ROWS];
};
void count_member_memory(method_memory *m, unsigned method, uint64_t out_size);
uint64_t memory_per_process(const method_memory *m);

#endif
