// The LZMA decoder alone over arbitrary streams, with liblzma as a
// black-box reference: where liblzma decodes the stream (with the same
// properties, end rule and declared size) ours must give the same bytes and
// stop at the same byte of the input; where liblzma refuses it, ours must
// refuse it too. Properties liblzma does not take (lc + lp above 4) are
// decoded without a reference; a properties byte from 225 must be refused.
//
// The input: one byte of settings (bit 0: the end-marker flag; bits 1-3:
// a dictionary of 4 KiB << (n % 5); bits 4-7: the input's piece size), the
// properties byte, the declared size (2 bytes, little-endian), the stream.
// Dictionaries are powers of two: liblzma rounds others up to a multiple
// of 16, where ours holds to the size (no encoder writes past it).
#include <lzma.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "lzma/lzma.h"

namespace {
struct pieces {
    const uint8_t *at, *end;
    size_t piece;
    uint8_t *copy;  // exactly the piece handed out, so that a read past it is caught
};
struct collected {
    std::vector<uint8_t> out;
    uint64_t limit;
};
}  // namespace

static size_t fill(decode_input *in)
{
    pieces *p = (pieces *)in->source;
    size_t n = (size_t)(p->end - p->at);
    if (n > p->piece)
        n = p->piece;
    free(p->copy);
    p->copy = nullptr;
    if (n == 0)
        return 0;
    p->copy = (uint8_t *)malloc(n);
    memcpy(p->copy, p->at, n);
    p->at += n;
    in->next = p->copy;
    in->end = p->copy + n;
    return n;
}

// Refuses output past the declared size, as the extraction's sink does.
static int put(decode_sink *sink, const uint8_t *bytes, size_t len)
{
    collected *c = (collected *)sink->target;
    if (len == 0)
        abort();
    if (c->out.size() + len > c->limit)
        return 1;
    c->out.insert(c->out.end(), bytes, bytes + len);
    return 0;
}

// liblzma's decoding of the stream, at most cap bytes; false when it
// refuses, wants more input, or gives more than cap.
static bool reference(const uint8_t *stream, size_t size, uint8_t props, uint32_t dict, bool marker,
                      uint64_t out_size, std::vector<uint8_t> *out, size_t *used)
{
    lzma_options_lzma o;
    memset(&o, 0, sizeof o);
    lzma_lzma_preset(&o, 6);
    o.lc = props % 9;
    o.lp = props / 9 % 5;
    o.pb = props / 45;
    o.dict_size = dict;
    o.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    lzma_set_ext_size(o, out_size);
    lzma_filter f[2] = {{marker ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA1EXT, &o},
                        {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&s, f) != LZMA_OK)
        abort();
    s.next_in = stream;
    s.avail_in = size;
    uint8_t buf[4096];
    lzma_ret r;
    bool ok = false;
    for (;;) {
        s.next_out = buf;
        s.avail_out = sizeof buf;
        r = lzma_code(&s, LZMA_FINISH);
        out->insert(out->end(), buf, buf + (sizeof buf - s.avail_out));
        if (out->size() > out_size)
            break;
        if (r != LZMA_OK || (s.avail_out != 0 && s.avail_in == 0)) {
            ok = r == LZMA_STREAM_END;
            break;
        }
    }
    *used = size - s.avail_in;
    lzma_end(&s);
    return ok;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    const bool marker = data[0] & 1;
    const uint32_t dict = 4096u << ((data[0] >> 1 & 7) % 5);
    const size_t piece = 1 + (size_t)(data[0] >> 4) * (data[0] >> 4) * 37;
    const uint8_t props = data[1];
    const uint64_t out_size = data[2] | data[3] << 8;
    const uint8_t *stream = data + 4;
    const size_t stream_size = size - 4;

    std::vector<uint8_t> member = {9,
                                   4,
                                   5,
                                   0,
                                   props,
                                   (uint8_t)dict,
                                   (uint8_t)(dict >> 8),
                                   (uint8_t)(dict >> 16),
                                   (uint8_t)(dict >> 24)};
    member.insert(member.end(), stream, stream + stream_size);
    pieces src = {member.data(), member.data() + member.size(), piece, nullptr};
    collected sink = {{}, out_size};
    decode_context ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.in = {nullptr, nullptr, fill, &src};
    ctx.out = {put, &sink};
    ctx.out_size = out_size;
    ctx.gp_flags = marker ? LZMA_GP_END_MARKER : 0;
    int r = lzma_decode(&ctx);
    size_t consumed = (size_t)(src.at - member.data()) - (size_t)(ctx.in.end - ctx.in.next);
    lzma_release(ctx.state);
    free(src.copy);

    if (r != DECODE_OK && r != DECODE_BAD_DATA && r != DECODE_SINK_FULL) {
        fprintf(stderr, "lzma_decode returned %d\n", r);
        abort();
    }
    if (props >= 225) {
        if (r != DECODE_BAD_DATA)
            abort();
        return 0;
    }
    if (props % 9 + props / 9 % 5 > 4)
        return 0;
    std::vector<uint8_t> expected;
    size_t used;
    bool ok = reference(stream, stream_size, props, dict, marker, out_size, &expected, &used);
    if (ok && (r != DECODE_OK || sink.out != expected || consumed != used + 9)) {
        fprintf(stderr,
                "liblzma decodes %zu bytes from %zu, ours returned %d with %zu bytes from %zu\n",
                expected.size(), used, r, sink.out.size(), consumed - 9);
        abort();
    }
    if (!ok && r == DECODE_OK) {
        fprintf(stderr, "liblzma refuses the stream, ours decoded %zu bytes\n", sink.out.size());
        abort();
    }
    return 0;
}
