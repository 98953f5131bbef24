// The Zstandard decoder against libzstd: frames it makes at every level
// and with every frame option, inputs in pieces, windows small enough to
// wrap the ring and as large as the cap, sinks that stop, hand-made frames
// for each block and section form, and damaged streams (every truncation,
// byte changes) agreeing with libzstd's verdict or refused.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zdict.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "support/test_data.h"
#include "zstd/zstd.h"
#include "zstd/zstd_internal.h"

namespace {

using kvt::binary_data;
using kvt::random_data;
using kvt::run_data;
using kvt::text_data;

// Input handed over `piece` bytes at a time.
struct PieceInput {
    const std::string *data;
    size_t at;
    size_t piece;
};

size_t fill_piece(decode_input *in)
{
    PieceInput *src = (PieceInput *)in->source;
    size_t n = src->data->size() - src->at;
    if (n > src->piece)
        n = src->piece;
    // A copy of exactly the piece, so that a read past it is caught by the
    // sanitizers.
    static std::vector<uint8_t> buffer;
    buffer.assign(src->data->begin() + (ptrdiff_t)src->at,
                  src->data->begin() + (ptrdiff_t)(src->at + n));
    buffer.shrink_to_fit();
    src->at += n;
    in->next = buffer.data();
    in->end = buffer.data() + n;
    return n;
}

// Keeps what it is given, up to `limit` bytes in all; refuses past it.
struct Collect {
    std::string out;
    size_t limit;
    size_t calls;
};

int put_collect(decode_sink *sink, const uint8_t *bytes, size_t len)
{
    Collect *c = (Collect *)sink->target;
    c->calls++;
    if (len > c->limit - c->out.size()) {
        c->out.append((const char *)bytes, c->limit - c->out.size());
        return 1;
    }
    c->out.append((const char *)bytes, len);
    return 0;
}

struct Outcome {
    int result;
    std::string out;
    size_t window;
};

// One decoder state for the whole test program, as the stub keeps one for
// a run: members are decoded one after another on it.
void *shared_state;

Outcome decode(const std::string &data, uint64_t out_size, size_t piece = 1 << 16,
               size_t sink_limit = SIZE_MAX)
{
    PieceInput src = {&data, 0, piece};
    Collect sink = {"", sink_limit, 0};
    decode_context ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.in.fill = fill_piece;
    ctx.in.source = &src;
    ctx.out.put = put_collect;
    ctx.out.target = &sink;
    ctx.out_size = out_size;
    ctx.state = shared_state;
    int r = zstd_decode(&ctx);
    shared_state = ctx.state;
    return {r, sink.out, ctx.window_size};
}

Outcome decode(const std::string &data)
{
    return decode(data, UINT64_MAX >> 1);
}

struct Params {
    int level;
    bool checksum;
    bool content_size;
    int window_log;  // 0: the level's
    bool long_distance;
};

std::string compress(const std::string &in, const Params &p)
{
    ZSTD_CCtx *c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, p.level);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, p.checksum);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, p.content_size);
    if (p.window_log)
        ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, p.window_log);
    if (p.long_distance)
        ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
    std::string out(ZSTD_compressBound(in.size()), '\0');
    size_t n;
    if (p.content_size) {
        n = ZSTD_compress2(c, out.data(), out.size(), in.data(), in.size());
    } else {
        // Streamed, so that the frame declares no size and is not a single
        // segment.
        ZSTD_inBuffer ib = {in.data(), in.size(), 0};
        ZSTD_outBuffer ob = {out.data(), out.size(), 0};
        n = ZSTD_compressStream2(c, &ob, &ib, ZSTD_e_end);
        EXPECT_EQ(n, 0u);
        n = ob.pos;
    }
    EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
    ZSTD_freeCCtx(c);
    out.resize(n);
    return out;
}

std::string compress(const std::string &in, int level)
{
    return compress(in, {level, false, true, 0, false});
}

// libzstd's decoding of a whole member, or false where it refuses.
bool reference(const std::string &data, std::string *out)
{
    ZSTD_DCtx *d = ZSTD_createDCtx();
    ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, 31);
    out->clear();
    std::string buf(1 << 16, '\0');
    ZSTD_inBuffer ib = {data.data(), data.size(), 0};
    size_t r = 0;
    bool ok = true;
    while (ok) {
        ZSTD_outBuffer ob = {buf.data(), buf.size(), 0};
        r = ZSTD_decompressStream(d, &ob, &ib);
        if (ZSTD_isError(r)) {
            ok = false;
            break;
        }
        out->append(buf.data(), ob.pos);
        if (ib.pos == ib.size && ob.pos < ob.size)
            break;
    }
    ZSTD_freeDCtx(d);
    // A frame left unfinished is a refusal too.
    return ok && r == 0;
}

std::string le32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++)
        s[i] = (char)(v >> (8 * i));
    return s;
}

std::string skippable(uint32_t nibble, const std::string &payload)
{
    return le32(0x184D2A50 | nibble) + le32((uint32_t)payload.size()) + payload;
}

std::string bytes(std::initializer_list<int> v)
{
    std::string s;
    for (int b : v)
        s += (char)b;
    return s;
}

// A frame header with a window of 2^log bytes, no content size, no
// checksum, and optionally a one-byte dictionary ID.
std::string frame_header(unsigned log, int dict_id = -1)
{
    std::string s = le32(0xFD2FB528);
    s += (char)(dict_id >= 0 ? 0x01 : 0x00);
    s += (char)((log - 10) << 3);
    if (dict_id >= 0)
        s += (char)dict_id;
    return s;
}

std::string block_header(unsigned type, size_t size, bool last)
{
    uint32_t v = (uint32_t)(size << 3 | type << 1 | (last ? 1 : 0));
    return bytes({(int)(v & 255), (int)(v >> 8 & 255), (int)(v >> 16 & 255)});
}

std::string data_of_kind(int kind, size_t n, uint32_t seed)
{
    switch (kind) {
    case 0:
        return text_data(n, seed);
    case 1:
        return binary_data(n, seed);
    case 2:
        return run_data(n, seed);
    default:
        return random_data(n, seed);
    }
}

TEST(Zstd, EveryLevelAndFrameOption)
{
    // Negative levels, the fast ones, the strong ones: each with and
    // without a checksum and a content size, on data of each kind.
    const int levels[] = {-9, -3, -1, 1,  2,  3,  4,  5,  6,  7,  8,
                          9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    int n = 0;
    for (int level : levels)
        for (int kind = 0; kind < 4; kind++) {
            std::string in = data_of_kind(kind, 40000 + 7919 * (size_t)(n % 5), (uint32_t)n);
            Params p = {level, n % 2 == 0, n % 3 != 0, 0, false};
            std::string z = compress(in, p);
            Outcome o = decode(z);
            ASSERT_EQ(o.result, DECODE_OK) << "level " << level << " kind " << kind;
            ASSERT_EQ(o.out, in) << "level " << level << " kind " << kind;
            n++;
        }
}

TEST(Zstd, InputInPiecesAndSmallWindows)
{
    // Windows from the smallest up, on data several windows long: the ring
    // wraps and matches reach into its older part; the input comes in
    // pieces that split headers and blocks.
    struct Case {
        int window_log;
        size_t size;
        int level;
        size_t piece;
    } cases[] = {
        {10, 300000, 19, 1},     {10, 200000, 3, 7},         {11, 500000, 1, 4096},
        {12, 700000, 9, 100000}, {17, 1500000, 12, 333},     {18, 3000000, 1, 65536},
        {20, 4000000, -5, 1000}, {16, 2000000, 16, 1 << 20},
    };
    for (const Case &c : cases) {
        std::string in = text_data(c.size / 2, (uint32_t)c.window_log) + binary_data(c.size / 2, 3);
        Params p = {c.level, true, c.window_log % 2 == 0, c.window_log, false};
        std::string z = compress(in, p);
        Outcome o = decode(z, in.size(), c.piece);
        ASSERT_EQ(o.result, DECODE_OK) << "window log " << c.window_log;
        ASSERT_TRUE(o.out == in) << "window log " << c.window_log;
        // The history kept is the window, with room for two blocks.
        size_t window = (size_t)1 << c.window_log;
        size_t block = window < (128u << 10) ? window : 128u << 10;
        EXPECT_LE(o.window, window + 2 * block + 64);
    }
}

TEST(Zstd, MatchesOfEveryShortPeriodAndLength)
{
    // Runs of each period from 1 to 40 (the copies' overlapping cases
    // below 16, their wide steps above) and of lengths on either side of
    // the 8-, 16- and 32-byte copy steps, between a few random bytes; the
    // last run ends the frame, so its copy's excess meets the end of the
    // block's room.
    std::string in;
    uint32_t seed = 1;
    for (size_t period = 1; period <= 40; period++)
        for (size_t len : {3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 48, 49, 64, 65, 200}) {
            std::string unit = random_data(period, seed++);
            in += random_data(1 + seed % 40, seed);
            for (size_t i = 0; i < period + len; i++)
                in += unit[i % period];
        }
    for (int level : {1, 9, 19}) {
        Outcome o = decode(compress(in, {level, true, true, 0, false}));
        ASSERT_EQ(o.result, DECODE_OK) << "level " << level;
        EXPECT_TRUE(o.out == in) << "level " << level;
    }
}

TEST(Zstd, FramesOneAfterAnother)
{
    std::string a = text_data(70000, 1), b = binary_data(200000, 2), c = run_data(5000, 3);
    std::string member = skippable(0, "") + compress(a, {3, true, true, 0, false}) +
                         skippable(15, random_data(1000, 4)) +
                         compress(b, {19, false, false, 0, false}) + compress("", 1) +
                         compress(c, {-1, true, false, 0, false}) + skippable(7, "x");
    Outcome o = decode(member, a.size() + b.size() + c.size(), 777);
    ASSERT_EQ(o.result, DECODE_OK);
    EXPECT_TRUE(o.out == a + b + c);
    // Nothing but skippable frames, or nothing at all, is an empty member.
    EXPECT_EQ(decode(skippable(1, "abc")).result, DECODE_OK);
    EXPECT_EQ(decode("").result, DECODE_OK);
}

TEST(Zstd, LongDistanceAndWindowAtTheCap)
{
    // A repeat 120 MiB back, found by long-distance matching in a window
    // of 2^27 bytes, the cap, with no content size in the frame.
    std::string head = random_data(1 << 20, 5);
    std::string in = head + std::string(120 << 20, 'z') + head;
    std::string z = compress(in, {1, true, false, 27, true});
    // Both copies of the random part would take 2 MiB compressed.
    ASSERT_LT(z.size(), (size_t)(3 << 19));
    Outcome o = decode(z, in.size());
    ASSERT_EQ(o.result, DECODE_OK);
    EXPECT_TRUE(o.out == in);
    EXPECT_GE(o.window, (size_t)(121 << 20));
    EXPECT_LE(o.window, (size_t)ZSTD_WINDOW_CAP + (1 << 20));
}

TEST(Zstd, WindowOverTheCap)
{
    // A window of 2^28 bytes is refused when the member is that large, and
    // served from history of the member's size when it is small.
    std::string frame = frame_header(28) + block_header(0, 5, true) + "hello";
    EXPECT_EQ(decode(frame, uint64_t(1) << 28).result, DECODE_TOO_BIG);
    EXPECT_EQ(decode(frame, (uint64_t(1) << 27) + 1).result, DECODE_TOO_BIG);
    Outcome small = decode(frame, 5);
    EXPECT_EQ(small.result, DECODE_OK);
    EXPECT_EQ(small.out, "hello");
    EXPECT_LT(small.window, (size_t)(1 << 20));
    // A single-segment frame's window is its content size.
    std::string single = le32(0xFD2FB528) + bytes({0xE0}) +
                         std::string("\x00\x00\x00\x20\x00\x00\x00\x00", 8) +
                         block_header(0, 5, true) + "hello";
    EXPECT_EQ(decode(single, uint64_t(1) << 40).result, DECODE_TOO_BIG);
}

TEST(Zstd, DictionaryAndDraftFramesAreUnsupported)
{
    // The magic numbers of the format's drafts.
    EXPECT_EQ(decode(le32(0xFD2FB51E) + "abcd").result, DECODE_UNSUPPORTED);
    EXPECT_EQ(decode(le32(0xFD2FB527) + "abcd").result, DECODE_UNSUPPORTED);
    std::string body = block_header(1, 3, true) + "a";
    EXPECT_EQ(decode(frame_header(10, 9) + body).result, DECODE_UNSUPPORTED);
    // A dictionary ID of zero names none.
    Outcome o = decode(frame_header(10, 0) + body);
    EXPECT_EQ(o.result, DECODE_OK);
    EXPECT_EQ(o.out, "aaa");
    // And libzstd's own dictionary frames.
    std::string dict_content = text_data(20000, 9);
    std::vector<size_t> sizes(50, 400);
    std::string samples = text_data(20000, 10);
    std::string dict(4096, '\0');
    size_t dn = ZDICT_trainFromBuffer(dict.data(), dict.size(), samples.data(), sizes.data(), 50);
    ASSERT_FALSE(ZSTD_isError(dn));
    dict.resize(dn);
    ZSTD_CCtx *c = ZSTD_createCCtx();
    std::string in = text_data(3000, 11), out(ZSTD_compressBound(in.size()), '\0');
    size_t n = ZSTD_compress_usingDict(c, out.data(), out.size(), in.data(), in.size(), dict.data(),
                                       dict.size(), 3);
    ZSTD_freeCCtx(c);
    ASSERT_FALSE(ZSTD_isError(n));
    out.resize(n);
    EXPECT_EQ(decode(out).result, DECODE_UNSUPPORTED);
}

TEST(Zstd, SinkThatStops)
{
    std::string in = text_data(1 << 20, 12);
    std::string z = compress(in, 5);
    for (size_t limit : {(size_t)0, (size_t)1, (size_t)100000, in.size() - 1}) {
        Outcome o = decode(z, in.size(), 1 << 16, limit);
        EXPECT_EQ(o.result, DECODE_SINK_FULL) << limit;
        EXPECT_EQ(o.out, in.substr(0, limit));
    }
    // A member longer than it declares: its history is bounded by the
    // declared size, and the sink, not the decoder, stops it.
    Outcome o = decode(z, 1000, 1 << 16, 1000);
    EXPECT_EQ(o.result, DECODE_SINK_FULL);
    EXPECT_EQ(o.out, in.substr(0, 1000));
    EXPECT_LT(o.window, (size_t)(300 << 10));
}

struct HandMade {
    const char *what;
    std::string member;
    int result;
    const char *out;
};

TEST(Zstd, HandMadeFrames)
{
    // Literals "abcd", then one sequence with RLE tables: literal length
    // code 4, match length code 0 (3 bytes), offset code `oc` with zero
    // extra bits; the bit stream is those extra bits below the end marker.
    auto one_sequence = [](int oc, std::string stream) {
        std::string block = bytes({0x20}) + "abcd" + bytes({0x01, 0x54, 4, oc, 0}) + stream;
        return frame_header(10) + block_header(2, block.size(), true) + block;
    };
    std::string raw2 =
        frame_header(10) + block_header(0, 2, false) + "ab" + block_header(1, 4, true) + "c";
    const HandMade cases[] = {
        {"raw and RLE blocks", raw2, DECODE_OK, "abcccc"},
        {"offset 1 (code 2, value 4)", one_sequence(2, bytes({0x04})), DECODE_OK, "abcdddd"},
        {"offset 1021, past the output", one_sequence(10, bytes({0x00, 0x04})), DECODE_BAD_DATA,
         ""},
        {"unread bits in the stream", one_sequence(2, bytes({0x08})), DECODE_BAD_DATA, ""},
        {"a stream without end marker", one_sequence(2, bytes({0x00})), DECODE_BAD_DATA, ""},
        {"reserved block type", frame_header(10) + block_header(3, 0, true), DECODE_BAD_DATA, ""},
        {"block over the window", frame_header(10) + block_header(1, 1025, true) + "a",
         DECODE_BAD_DATA, ""},
        {"reserved frame bit", le32(0xFD2FB528) + bytes({0x08, 0}) + block_header(0, 0, true),
         DECODE_BAD_DATA, ""},
        {"content size not met",
         le32(0xFD2FB528) + bytes({0x20, 3}) + block_header(0, 2, true) + "ab", DECODE_BAD_DATA,
         ""},
        {"content size passed",
         le32(0xFD2FB528) + bytes({0x20, 1}) + block_header(0, 2, true) + "ab", DECODE_BAD_DATA,
         ""},
        {"checksum wrong", le32(0xFD2FB528) + bytes({0x24, 0}) + block_header(0, 0, true) + le32(0),
         DECODE_BAD_DATA, ""},
        {"empty frame with its checksum",
         le32(0xFD2FB528) + bytes({0x24, 0}) + block_header(0, 0, true) + le32(0x51D8E999),
         DECODE_OK, ""},
        {"unknown magic", le32(0xFD2FB529) + bytes({0, 0}), DECODE_BAD_DATA, ""},
        {"part of a magic", std::string("\x28\xB5", 2), DECODE_BAD_DATA, ""},
        {"treeless literals first",
         frame_header(10) + block_header(2, 4, true) + bytes({0x03, 0x00, 0x00, 0x00}),
         DECODE_BAD_DATA, ""},
        {"repeat tables first",
         frame_header(10) + block_header(2, 4, true) + bytes({0x00, 0x01, 0xFC, 0x01}),
         DECODE_BAD_DATA, ""},
        {"literals only",
         frame_header(10) + block_header(2, 5, true) + bytes({0x18}) + "xyz" + bytes({0}),
         DECODE_OK, "xyz"},
        {"skippable frame cut short", le32(0x184D2A50) + le32(10) + "abc", DECODE_BAD_DATA, ""},
        // After a raw block, 32768 sequences without literals, each 3
        // bytes from repeat offsets 4 and 1 in turn: a three-byte count,
        // and no bits but the end marker.
        {"a block of many sequences",
         frame_header(17) + block_header(0, 4, false) + "abcd" + block_header(2, 9, true) +
             bytes({0x00, 0xFF, 0x00, 0x01, 0x54, 0, 0, 0, 0x01}),
         DECODE_OK, nullptr},
    };
    for (const HandMade &c : cases) {
        Outcome o = decode(c.member);
        EXPECT_EQ(o.result, c.result) << c.what;
        // libzstd agrees on each; where no output is given, its output is
        // the one expected.
        std::string ref;
        EXPECT_EQ(reference(c.member, &ref), c.result == DECODE_OK) << c.what;
        if (c.result == DECODE_OK) {
            std::string expected = c.out ? c.out : ref;
            EXPECT_EQ(ref, expected) << c.what;
            EXPECT_TRUE(o.out == expected) << c.what;
            if (!c.out) {
                EXPECT_GT(expected.size(), 90000u) << c.what;
            }
        }
    }
}

// A backward bit stream: bits are added in the order the decoder reads
// them, and the bytes end with the marker above the first.
std::string backward_stream(const std::vector<bool> &bits)
{
    size_t total = bits.size() + 1;
    std::string out((total + 7) / 8, '\0');
    // Bit k of the stream, counted from the lowest bit of its first byte,
    // is read (total - 2 - k)-th; the marker is the highest.
    for (size_t k = 0; k < total; k++) {
        bool bit = k == total - 1 ? true : bits[total - 2 - k];
        if (bit)
            out[k / 8] = (char)(out[k / 8] | 1 << (k % 8));
    }
    return out;
}

TEST(Zstd, LiteralCodesOfTwelveBits)
{
    // Direct weights 12, 11, ..., 1 and the implied 1: symbols 0 to 12
    // with codes of 1 to 12 bits, the longest the decoder takes. The
    // canonical codes: weight-1 symbols first from code 0, each weight w
    // taking 2^(w-1) of the 4096 table entries.
    std::vector<unsigned> code(13), len(13);
    unsigned start = 0;
    for (int w = 1; w <= 12; w++) {
        for (int sym = 0; sym <= 12; sym++) {
            int weight = sym == 12 ? 1 : 12 - sym;
            if (weight != w)
                continue;
            len[sym] = 13 - w;
            code[sym] = start >> (w - 1);
            start += 1u << (w - 1);
        }
    }
    ASSERT_EQ(start, 4096u);
    std::string tree = bytes({127 + 12, 0xCB, 0xA9, 0x87, 0x65, 0x43, 0x21});
    uint32_t seed = 7;
    auto next = [&seed] { return (seed = seed * 1103515245 + 12345) >> 16; };
    for (bool four : {false, true}) {
        size_t regenerated = four ? 1600 : 600;
        std::string literals;
        // Mostly the two 12-bit codes, so that rounds of the longest codes
        // fill the bit container.
        for (size_t i = 0; i < regenerated; i++) {
            unsigned r = next();
            literals += (char)(r % 10 < 7 ? 11 + (r >> 4) % 2 : (r >> 4) % 13);
        }
        size_t quarter = four ? (regenerated + 3) / 4 : regenerated;
        std::string streams;
        std::vector<size_t> sizes;
        for (size_t at = 0; at < regenerated; at += quarter) {
            std::vector<bool> bits;
            for (size_t i = at; i < at + quarter && i < regenerated; i++)
                for (int b = (int)len[(uint8_t)literals[i]] - 1; b >= 0; b--)
                    bits.push_back(code[(uint8_t)literals[i]] >> b & 1);
            std::string st = backward_stream(bits);
            sizes.push_back(st.size());
            streams += st;
        }
        std::string body = tree;
        if (four)
            body += bytes({(int)(sizes[0] & 255), (int)(sizes[0] >> 8), (int)(sizes[1] & 255),
                           (int)(sizes[1] >> 8), (int)(sizes[2] & 255), (int)(sizes[2] >> 8)});
        body += streams;
        // Compressed literals: one stream with 10-bit sizes, or four with
        // 14-bit sizes; then no sequences.
        std::string header;
        if (four) {
            uint32_t v = 2 | 2 << 2 | (uint32_t)regenerated << 4 | (uint32_t)body.size() << 18;
            header = le32(v);
        } else {
            uint32_t v = 2 | 0 << 2 | (uint32_t)regenerated << 4 | (uint32_t)body.size() << 14;
            header = le32(v).substr(0, 3);
        }
        ASSERT_LT(body.size(), four ? 1u << 14 : 1u << 10);
        std::string block = header + body + bytes({0});
        std::string frame = frame_header(17) + block_header(2, block.size(), true) + block;
        std::string ref;
        ASSERT_TRUE(reference(frame, &ref)) << four;
        EXPECT_TRUE(ref == literals) << four;
        Outcome o = decode(frame);
        EXPECT_EQ(o.result, DECODE_OK) << four;
        EXPECT_TRUE(o.out == literals) << four;
    }
}

TEST(Zstd, RefusalsStricterThanSomeDecodersNameTheirCheck)
{
    // Damage that a lenient decoder may let through is refused here, and
    // the state names the check, for the fuzzer's comparison with one.
    std::string abcd = frame_header(10) + block_header(0, 4, false) + "abcd";
    struct Case {
        const char *what;
        std::string member;
        unsigned check;
    } cases[] = {
        {"a sequence stream too short for its first states",
         abcd + block_header(2, 4, true) + bytes({0x00, 0x01, 0x00, 0x01}), STRICT_SEQUENCE_END},
        {"bits left in a sequence stream",
         abcd + block_header(2, 8, true) + bytes({0x00, 0x01, 0x54, 0, 0, 0, 0x00, 0x01}),
         STRICT_SEQUENCE_END},
        {"a byte after a count of no sequences",
         frame_header(10) + block_header(2, 6, true) + bytes({0x18}) + "xyz" + bytes({0, 0}),
         STRICT_SEQUENCE_END},
        {"an RLE block over the window", frame_header(10) + block_header(1, 2000, true) + "a",
         STRICT_BLOCK_SIZE},
        {"reserved mode bits", abcd + block_header(2, 5, true) + bytes({0x00, 0x01, 0x55, 0, 0}),
         STRICT_RESERVED},
    };
    for (const Case &c : cases) {
        Outcome o = decode(c.member);
        EXPECT_EQ(o.result, DECODE_BAD_DATA) << c.what;
        EXPECT_EQ(((zstd_state *)shared_state)->strict_refusal, c.check) << c.what;
    }
    // A refusal of another kind names none.
    EXPECT_EQ(decode(frame_header(10) + block_header(3, 0, true)).result, DECODE_BAD_DATA);
    EXPECT_EQ(((zstd_state *)shared_state)->strict_refusal, (unsigned)STRICT_NONE);
}

TEST(Zstd, EveryTruncationIsBadData)
{
    std::string in = text_data(3000, 13) + binary_data(3000, 14);
    for (int level : {1, 19}) {
        std::string z = compress(in, {level, true, true, 0, false});
        for (size_t n = 1; n < z.size(); n++) {
            Outcome o = decode(z.substr(0, n), in.size(), 1 + n % 13);
            ASSERT_EQ(o.result, DECODE_BAD_DATA) << "level " << level << ", " << n << " bytes";
        }
    }
}

TEST(Zstd, ChangedBytesAgreeWithLibzstd)
{
    // Each byte of a few frames changed several ways: our verdict is
    // libzstd's, or a refusal; whatever is accepted is its output.
    std::string in = text_data(2000, 15) + binary_data(2000, 16) + run_data(1000, 17);
    int refused = 0, total = 0;
    for (int level : {1, 7, 19})
        for (bool checksum : {false, true}) {
            std::string z = compress(in, {level, checksum, true, 0, false});
            for (size_t i = 0; i < z.size(); i++)
                for (int change : {0x01, 0x80, 0xFF, 0x3C}) {
                    std::string bad = z;
                    bad[i] = (char)(bad[i] ^ change);
                    Outcome o = decode(bad, in.size() + 1000);
                    std::string ref;
                    bool ref_ok = reference(bad, &ref);
                    total++;
                    if (o.result == DECODE_OK) {
                        ASSERT_TRUE(ref_ok) << "byte " << i << " ^ " << change;
                        ASSERT_TRUE(o.out == ref) << "byte " << i << " ^ " << change;
                    } else {
                        refused++;
                        ASSERT_TRUE(o.result == DECODE_BAD_DATA || o.result == DECODE_UNSUPPORTED)
                            << o.result;
                    }
                }
        }
    // With a checksum nearly every change is found; without one, changes
    // to literals go through, as they do for libzstd.
    EXPECT_GT(refused, total / 2);
}

TEST(Zstd, StateKeptAcrossMembers)
{
    // Many small members on one state: the ring is allocated once, and
    // tables left from a member never serve the next.
    zstd_release(shared_state);
    shared_state = nullptr;
    std::string big = text_data(200000, 18);
    ASSERT_EQ(decode(compress(big, 3), big.size()).result, DECODE_OK);
    const zstd_state *s = (const zstd_state *)shared_state;
    const uint8_t *ring = s->ring;
    for (int i = 0; i < 200; i++) {
        std::string in = text_data(50 + i * 13, (uint32_t)i);
        Outcome o = decode(compress(in, 1 + i % 19), in.size());
        ASSERT_EQ(o.result, DECODE_OK);
        ASSERT_EQ(o.out, in);
        ASSERT_EQ(s, shared_state);
        ASSERT_EQ(s->ring, ring);
        // The history and two blocks of the member's size, with their slack.
        ASSERT_LE(o.window, 3 * in.size() + 2 * WILD_SLACK);
    }
    // A treeless block right after a member that left a Huffman table.
    std::string treeless =
        frame_header(10) + block_header(2, 4, true) + bytes({0x03, 0x00, 0x00, 0x00});
    EXPECT_EQ(decode(treeless).result, DECODE_BAD_DATA);
    EXPECT_GT(zstd_memory_bound(1 << 20), (size_t)(1 << 20));
    EXPECT_LT(zstd_memory_bound(1 << 20), (size_t)(2 << 20));
    EXPECT_LT(zstd_memory_bound(UINT64_MAX), (size_t)ZSTD_WINDOW_CAP + (1 << 20));
    // What the decoder takes stays within the bound it tells.
    for (const std::string &in : {std::string(), text_data(1, 1), big, random_data(3 << 20, 19)}) {
        void *fresh = nullptr;
        std::swap(fresh, shared_state);
        Outcome o = decode(compress(in, {9, false, false, 0, false}), in.size());
        std::swap(fresh, shared_state);
        EXPECT_EQ(o.result, DECODE_OK);
        EXPECT_LE(sizeof(zstd_state) + ((zstd_state *)fresh)->ring_size,
                  zstd_memory_bound(in.size()));
        zstd_release(fresh);
    }
    zstd_release(nullptr);
}

}  // namespace
