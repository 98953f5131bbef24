/*
 * Builds LZMA members, decodes them and makes sample data for the tests. lib_encode makes a raw
 * stream, member_of puts the nine-byte header before it, and run_lzma passes the result to
 * lzma_decode through two callbacks: fill hands out the input in pieces and put collects the
 * output up to a limit. lib_decode gives liblzma's answer for the raw stream, without the header.
 * Both liblzma paths go through options and code_all, so they share the properties and the coding
 * loop.
 */
#include "lzma_support.h"

#include <lzma.h>
#include <string.h>

#include <gtest/gtest.h>

#include "lzma/lzma.h"

static lzma_options_lzma options(const LzmaProps &props, unsigned preset)
{
    lzma_options_lzma o;
    if (lzma_lzma_preset(&o, preset))
        abort();
    o.lc = props.lc;
    o.lp = props.lp;
    o.pb = props.pb;
    // liblzma refuses a dictionary below LZMA_DICT_SIZE_MIN (4096), so 100 becomes 4096 here,
    // while member_of still writes 100 in the header.
    o.dict_size = props.dict < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : props.dict;
    return o;
}

static bool code_all(lzma_stream *s, const Bytes &in, Bytes *out, uint64_t cap, lzma_ret *last)
{
    s->next_in = in.data();
    s->avail_in = in.size();
    uint8_t buf[1 << 16];
    for (;;) {
        s->next_out = buf;
        s->avail_out = sizeof buf;
        lzma_ret r = lzma_code(s, LZMA_FINISH);
        out->insert(out->end(), buf, buf + (sizeof buf - s->avail_out));
        if (out->size() > cap) {
            *last = LZMA_BUF_ERROR;
            return false;
        }
        // With room left in buf and no input left, another call could bring nothing more. LZMA_OK
        // at that point means the stream was cut short, so only LZMA_STREAM_END counts as success.
        if (r != LZMA_OK || (s->avail_out != 0 && s->avail_in == 0)) {
            *last = r;
            return r == LZMA_STREAM_END;
        }
    }
}

Bytes lib_encode(const Bytes &data, const LzmaProps &props, bool end_marker, unsigned preset)
{
    lzma_options_lzma o = options(props, preset);
    // With no flags set the LZMA1EXT encoder writes no end marker; plain LZMA1 always writes one.
    o.ext_flags = 0;
    o.ext_size_low = o.ext_size_high = 0;
    lzma_filter f[2] = {{end_marker ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA1EXT, &o},
                        {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&s, f) != LZMA_OK)
        abort();
    Bytes out;
    lzma_ret r;
    bool ok = code_all(&s, data, &out, UINT64_MAX, &r);
    lzma_end(&s);
    if (!ok)
        abort();
    return out;
}

uint8_t props_byte(const LzmaProps &p)
{
    // lc 3, lp 0, pb 2 gives (2 * 5 + 0) * 9 + 3 = 93, or 0x5D.
    return (uint8_t)((p.pb * 5 + p.lp) * 9 + p.lc);
}

Bytes member_of(uint8_t props, uint32_t dict, const Bytes &stream)
{
    const uint8_t head[] = {9,
                            20,
                            5,
                            0,
                            props,
                            (uint8_t)dict,
                            (uint8_t)(dict >> 8),
                            (uint8_t)(dict >> 16),
                            (uint8_t)(dict >> 24)};
    Bytes m(sizeof head + stream.size());
    memcpy(m.data(), head, sizeof head);
    if (!stream.empty())
        memcpy(m.data() + sizeof head, stream.data(), stream.size());
    return m;
}

Bytes member_of(const LzmaProps &props, const Bytes &stream)
{
    return member_of(props_byte(props), props.dict, stream);
}

namespace {
struct Source {
    const Bytes *member;
    size_t at, piece;
    Bytes buf;  // exactly the piece handed out, so that a read past it is caught
};
struct Sink {
    Bytes out;
    size_t puts = 0;
    uint64_t limit;
};
}  // namespace

static size_t fill(decode_input *in)
{
    Source *s = (Source *)in->source;
    size_t n = s->member->size() - s->at;
    if (n > s->piece)
        n = s->piece;
    if (n == 0)
        return 0;
    // The decoder must be done with the last piece by now, because assign replaces it. At the end
    // of input fill has already returned and left next and end alone, so run_lzma can still
    // subtract them.
    s->buf.assign(s->member->begin() + s->at, s->member->begin() + s->at + n);
    s->at += n;
    in->next = s->buf.data();
    in->end = s->buf.data() + n;
    return n;
}

static int put(decode_sink *sink, const uint8_t *bytes, size_t len)
{
    Sink *s = (Sink *)sink->target;
    s->puts++;
    EXPECT_GT(len, 0u) << "an empty put";
    // A put that crosses the limit is kept in part: with 900 bytes held, a limit of 1000 and len
    // 300, the first 100 go in and 1 is returned. So out never grows past limit and the
    // subtraction cannot wrap.
    if (s->out.size() + len > s->limit) {
        s->out.insert(s->out.end(), bytes, bytes + (s->limit - s->out.size()));
        return 1;
    }
    s->out.insert(s->out.end(), bytes, bytes + len);
    return 0;
}

Decoded run_lzma(const Bytes &member, const RunOptions &opt)
{
    Source src{&member, 0, opt.piece, {}};
    Sink sink;
    sink.limit = opt.sink_limit;
    decode_context ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.in = {nullptr, nullptr, fill, &src};
    ctx.out = {put, &sink};
    ctx.out_size = opt.out_size;
    ctx.gp_flags = opt.gp_flags;
    ctx.state = opt.state ? *opt.state : nullptr;
    Decoded d;
    d.result = lzma_decode(&ctx);
    d.out = std::move(sink.out);
    d.puts = sink.puts;
    // fill counts a whole piece as handed out, so what the decoder left unread is taken off: at
    // 100 with 6 bytes unread gives 94.
    d.consumed = src.at - (size_t)(ctx.in.end - ctx.in.next);
    d.window = ctx.window_size;
    // With a state slot the caller owns the state from here on and must release it.
    if (opt.state)
        *opt.state = ctx.state;
    else
        lzma_release(ctx.state);
    return d;
}

Oracle lib_decode(const Bytes &stream, const LzmaProps &props, bool end_marker, uint64_t size,
                  uint64_t cap)
{
    lzma_options_lzma o = options(props, 6);
    // Only the LZMA1EXT filter reads the flag and the size; with end_marker set the marker alone
    // ends the stream and size has no effect.
    o.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    lzma_set_ext_size(o, size);
    lzma_filter f[2] = {{end_marker ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA1EXT, &o},
                        {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream s = LZMA_STREAM_INIT;
    Oracle r;
    if (lzma_raw_decoder(&s, f) != LZMA_OK)
        return r;
    lzma_ret last;
    r.ok = code_all(&s, stream, &r.out, cap, &last);
    lzma_end(&s);
    return r;
}

Bytes sample_data(size_t n, uint32_t seed)
{
    static const char *words[] = {"lzma ", "range ",      "coder ", "literal ", "match ", "window ",
                                  "\n",    "dictionary ", "0x7f ",  "\t",       "state "};
    Bytes out;
    out.reserve(n + 16);
    // xorshift never leaves zero, so the + 1 makes seed 0 start from 1.
    uint32_t x = seed * 2654435761u + 1;
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    while (out.size() < n) {
        uint32_t r = next();
        switch (r % 8) {
        case 0:
            out.insert(out.end(), (r >> 8) % 40, (uint8_t)(r >> 16));
            break;
        case 1:
            for (unsigned i = 0; i < (r >> 8) % 24; i++)
                out.push_back((uint8_t)next());
            break;
        default: {
            const char *w = words[(r >> 8) % (sizeof words / sizeof *words)];
            out.insert(out.end(), w, w + strlen(w));
        }
        }
    }
    out.resize(n);
    return out;
}
