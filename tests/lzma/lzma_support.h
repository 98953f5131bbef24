// What the LZMA decoder's tests share: members made with liblzma (the
// library Python's lzma module wraps) or with the test encoder, our
// decoder run over them with the input in pieces and a bounded sink, and
// liblzma's own decoding of the same stream as the oracle.
#ifndef KARVEX_TESTS_LZMA_SUPPORT_H
#define KARVEX_TESTS_LZMA_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

using Bytes = std::vector<uint8_t>;

struct LzmaProps {
    unsigned lc = 3, lp = 0, pb = 2;
    uint32_t dict = 1 << 16;
};

// A raw stream from liblzma: with an end marker, or without (the size
// then ends it). preset is liblzma's 0..9.
Bytes lib_encode(const Bytes &data, const LzmaProps &props, bool end_marker, unsigned preset = 6);

// The ZIP member form: version, property size, properties, stream.
Bytes member_of(uint8_t props_byte, uint32_t dict, const Bytes &stream);
Bytes member_of(const LzmaProps &props, const Bytes &stream);
uint8_t props_byte(const LzmaProps &props);

struct Decoded {
    int result = -1;
    Bytes out;
    size_t puts = 0;      // calls to the sink
    size_t consumed = 0;  // member bytes taken
    size_t window = 0;    // ctx.window_size
};

struct RunOptions {
    uint64_t out_size = 0;
    unsigned gp_flags = 0;
    size_t piece = 1 << 16;            // input buffer size
    uint64_t sink_limit = UINT64_MAX;  // the sink refuses past this many bytes
    void **state = nullptr;            // kept decoder state (else one of its own, released)
};

Decoded run_lzma(const Bytes &member, const RunOptions &opt);

// liblzma over the raw stream of the same member: ok, and its output (at
// most cap bytes; more is not ok).
struct Oracle {
    bool ok = false;
    Bytes out;
};
Oracle lib_decode(const Bytes &stream, const LzmaProps &props, bool end_marker, uint64_t size,
                  uint64_t cap);

// Bytes that compress somewhat: words, numbers, runs, noise.
Bytes sample_data(size_t n, uint32_t seed);

#endif
