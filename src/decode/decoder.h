// The interface between the extraction layer and every decoder: a bounded
// input over one member's compressed bytes, a sink for its output, and the
// context that carries both. A decoder reads and writes nothing else: no
// run state, no messages, no files.
#ifndef KARVEX_DECODER_H
#define KARVEX_DECODER_H

#include <stddef.h>
#include <stdint.h>

// The member's compressed bytes, a buffer at a time. `next`..`end` are the
// bytes not yet taken; `fill` is called when they run out and returns the
// number of new bytes it put there (0 once the member's bytes are all
// taken). A read error is the reader's own business: it never returns one.
struct decode_input {
    const uint8_t *next;
    const uint8_t *end;
    size_t (*fill)(decode_input *in);
    void *source;  // the reader's own state
};

// Where the output goes. `put` returns 0 to go on; anything else stops the
// decoder, which then returns DECODE_SINK_FULL.
struct decode_sink {
    int (*put)(decode_sink *sink, const uint8_t *bytes, size_t len);
    void *target;  // the sink's own state
};

// Results of every decoder.
enum {
    DECODE_OK = 0,
    DECODE_BAD_DATA = 1,     // invalid or truncated compressed data
    DECODE_NO_MEMORY = 2,    // an allocation failed
    DECODE_SINK_FULL = 3,    // the sink took no more
    DECODE_TOO_BIG = 4,      // the stream asks for a window over the decoder's cap
    DECODE_UNSUPPORTED = 5,  // a valid stream with a feature the decoder lacks
};

struct decode_context {
    decode_input in;
    decode_sink out;
    uint64_t out_size;   // the declared uncompressed size: no window needs more
    unsigned gp_flags;   // the member's general-purpose flags (LZMA's end-marker bit)
    void *state;         // the decoder's own memory, kept from member to member of
                         // one process (null at first; freed by its release entry)
    size_t window_size;  // set by the decoder: the window it allocated for this member
    const char *note;    // set by the decoder: null, or a few words on what was wrong
                         // with bad data, for the caller to show before its message
};

// Helper for decoders: the next input byte, or -1 at the end of the member.
static inline int decode_byte(decode_input *in)
{
    if (in->next == in->end && in->fill(in) == 0)
        return -1;
    return *in->next++;
}

#endif
