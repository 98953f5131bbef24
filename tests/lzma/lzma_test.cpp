// The LZMA member decoder against liblzma: streams liblzma writes and
// decodes, streams of the test encoder for what liblzma does not write,
// damage, the end rules, memory and the sink.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "lzma/lzma.h"
#include "lzma_support.h"
#include "test_encoder.h"

// Allocations, counted (the test binary is linked with --wrap).
static int allocations;
extern "C" void *__real_malloc(size_t n);
extern "C" void *__real_calloc(size_t n, size_t m);
extern "C" void *__wrap_malloc(size_t n)
{
    // Only malloc and calloc have wrappers. run_lzma grows its vectors through operator new, so
    // the tests that expect a count of zero rely on operator new's own calls to malloc not being
    // wrapped.
    allocations++;
    return __real_malloc(n);
}
extern "C" void *__wrap_calloc(size_t n, size_t m)
{
    allocations++;
    return __real_calloc(n, m);
}

static const unsigned END_MARKER = LZMA_GP_END_MARKER;

static Decoded run(const Bytes &member, uint64_t out_size, unsigned gp, size_t piece = 1 << 16)
{
    RunOptions o;
    o.out_size = out_size;
    o.gp_flags = gp;
    o.piece = piece;
    // The sink refuses at the declared size, so a stream that goes on past it can show up as
    // DECODE_SINK_FULL, with exactly out_size bytes kept.
    o.sink_limit = out_size;
    return run_lzma(member, o);
}

// A stream of the test encoder: literals, matches at several distances and
// lengths, short repeats, matched literals after them.
static TestEncoder mixed_stream(unsigned lc, unsigned lp, unsigned pb, size_t n, uint32_t seed)
{
    TestEncoder e(lc, lp, pb);
    Bytes text = sample_data(n, seed);
    uint32_t x = seed + 7;
    // The last step may overshoot n by up to 273 bytes (a match of 273 and a short repeat, from n
    // - 1), so callers take the size from data().
    for (size_t i = 0; e.data().size() < n; i++) {
        x = x * 1103515245 + 12345;
        size_t have = e.data().size();
        if (have > 300 && (x >> 16) % 4 == 0) {
            // Distances run from 1 to the number of bytes already written, at most 5000, so each
            // match points at bytes that exist. Lengths of 2 + 0..271 cover the format's whole
            // range, 2 to 273.
            uint32_t dist = 1 + (x >> 8) % (have < 5000 ? have : 5000);
            e.match(dist, 2 + (x >> 3) % 272);
            if ((x >> 20) % 3 == 0)
                e.short_rep();
        } else {
            e.literal(text[i % text.size()]);
        }
    }
    return e;
}

TEST(LzmaDecode, EveryPropertiesLiblzmaWrites)
{
    Bytes data = sample_data(24000, 1);
    // liblzma takes lc + lp up to 4 only: 15 pairs, times 5 values of pb and 2 endings, make 150
    // streams.
    for (unsigned lc = 0; lc <= 4; lc++)
        for (unsigned lp = 0; lc + lp <= 4; lp++)
            for (unsigned pb = 0; pb <= 4; pb++)
                for (bool marker : {true, false}) {
                    LzmaProps p{lc, lp, pb, 1 << 16};
                    Bytes member = member_of(p, lib_encode(data, p, marker));
                    Decoded d = run(member, data.size(), marker ? END_MARKER : 0);
                    ASSERT_EQ(d.result, DECODE_OK)
                        << "lc " << lc << " lp " << lp << " pb " << pb << " marker " << marker;
                    ASSERT_EQ(d.out, data) << "lc " << lc << " lp " << lp << " pb " << pb;
                    EXPECT_EQ(d.consumed, member.size());
                }
}

// lc up to 8 and lp up to 4 together, which liblzma neither writes nor
// reads: the test encoder writes them, after it is shown to agree with
// liblzma where both work.
TEST(LzmaDecode, EveryPropertiesByteTheFormatAllows)
{
    for (unsigned byte = 0; byte < 225; byte++) {
        // This undoes (pb * 5 + lp) * 9 + lc: byte 93 gives lc 3, lp 10 % 5 = 0 and pb 2. The
        // largest, 224, gives 8, 4 and 4.
        unsigned lc = byte % 9, lp = byte / 9 % 5, pb = byte / 45;
        TestEncoder e = mixed_stream(lc, lp, pb, 6000, byte);
        Bytes data = e.data();
        bool marker = byte % 2 == 0;
        if (marker)
            e.end_marker();
        Bytes stream = e.finish();
        LzmaProps p{lc, lp, pb, 1 << 16};
        if (lc + lp <= 4) {
            Oracle o = lib_decode(stream, p, marker, data.size(), data.size());
            ASSERT_TRUE(o.ok && o.out == data)
                << "the test encoder disagrees with liblzma, props " << byte;
        }
        Decoded d = run(member_of(e.props(), p.dict, stream), data.size(), marker ? END_MARKER : 0);
        ASSERT_EQ(d.result, DECODE_OK) << "props " << byte;
        ASSERT_EQ(d.out, data) << "props " << byte;
    }
}

// Far matches across the wrap of the window at every size up to the cap:
// a random block, zeros up to nearly the dictionary size, the block again.
TEST(LzmaDecode, DictionarySizes)
{
    for (uint32_t dict : {4096u, 5000u, 1u << 16, 1u << 20, 1u << 24, 1u << 26}) {
        Bytes block = sample_data(1 << 12, dict);
        for (size_t i = 0; i < block.size(); i += 3)
            block[i] = (uint8_t)(i * 7919 >> 5);
        Bytes data = block;
        // The second copy starts at dict - 64, so a match to the first copy lies that far back,
        // just inside the dictionary. For 4096 the resize cuts the first block to 4032 bytes
        // instead of adding zeros; for 5000 it adds 840.
        data.resize(dict - 64, 0);
        data.insert(data.end(), block.begin(), block.end());
        data.insert(data.end(), block.begin(), block.begin() + 100);
        LzmaProps p{3, 0, 2, dict};
        for (bool marker : {true, false}) {
            Bytes member = member_of(p, lib_encode(data, p, marker, 0));
            Decoded d = run(member, data.size(), marker ? END_MARKER : 0);
            ASSERT_EQ(d.result, DECODE_OK) << "dictionary " << dict;
            ASSERT_TRUE(d.out == data) << "dictionary " << dict;
            // The data is dict + 4132 bytes long, so the dictionary and not the size sets the
            // window; up to 64 bytes over it are allowed.
            EXPECT_GE(d.window, dict) << "dictionary " << dict;
            EXPECT_LE(d.window, dict + 64) << "dictionary " << dict;
        }
    }
}

TEST(LzmaDecode, WindowIsTheSmallerOfDictionaryAndSize)
{
    Bytes data = sample_data(10000, 3);
    LzmaProps p{3, 0, 2, 1u << 30};
    Bytes member = member_of(p, lib_encode(data, p, true, 0));
    Decoded d = run(member, data.size(), END_MARKER);
    ASSERT_EQ(d.result, DECODE_OK);
    EXPECT_EQ(d.out, data);
    EXPECT_GE(d.window, data.size());
    EXPECT_LE(d.window, data.size() + 64);
    // Beside the window the need is 2 * (1846 + 6144) = 15980 bytes; the shift of 3 is lc + lp for
    // these properties.
    EXPECT_EQ(lzma_memory_need(member.data(), member.size(), data.size()),
              d.window + 2 * (1846 + (0x300 << 3)));
}

TEST(LzmaDecode, InputInAnyPieces)
{
    Bytes data = sample_data(50000, 4);
    LzmaProps p;
    for (bool marker : {true, false}) {
        Bytes member = member_of(p, lib_encode(data, p, marker));
        // A piece of 1 puts a refill between any two bytes, so the header fields and the coder's
        // input both arrive across fill calls.
        for (size_t piece : {1, 2, 7, 64, 4096}) {
            Decoded d = run(member, data.size(), marker ? END_MARKER : 0, piece);
            ASSERT_EQ(d.result, DECODE_OK) << "pieces of " << piece;
            ASSERT_EQ(d.out, data) << "pieces of " << piece;
            EXPECT_EQ(d.consumed, member.size()) << "pieces of " << piece;
        }
    }
}

TEST(LzmaDecode, TruncationAtEveryByte)
{
    Bytes data = sample_data(3000, 5);
    LzmaProps p;
    for (bool marker : {true, false}) {
        Bytes member = member_of(p, lib_encode(data, p, marker));
        for (size_t cut = 0; cut < member.size(); cut++) {
            Bytes part(member.begin(), member.begin() + cut);
            // Pieces of 1 to 5 bytes vary where the last refill falls. A cut of 0 is an empty
            // member, where the first fill already returns 0; a member that lacks just its last
            // byte must be refused as well.
            Decoded d = run(part, data.size(), marker ? END_MARKER : 0, 1 + cut % 5);
            ASSERT_EQ(d.result, DECODE_BAD_DATA) << "cut at " << cut << " of " << member.size();
        }
    }
}

// A changed byte gives what liblzma says of the same stream: the same
// output, or a refusal.
TEST(LzmaDecode, ByteChangesAgreeWithLiblzma)
{
    Bytes data = sample_data(4000, 6);
    LzmaProps p;
    int refused = 0, accepted = 0;
    for (bool marker : {true, false}) {
        Bytes stream = lib_encode(data, p, marker);
        for (size_t at = 0; at < stream.size(); at++)
            for (uint8_t flip : {0x01, 0x10, 0xFF}) {
                Bytes bad = stream;
                bad[at] ^= flip;
                Oracle o = lib_decode(bad, p, marker, data.size(), data.size());
                Decoded d = run(member_of(p, bad), data.size(), marker ? END_MARKER : 0, 97);
                // A changed stream can still be valid, with other bytes or an earlier marker, so
                // the output is compared with liblzma's and not with data.
                if (o.ok) {
                    accepted++;
                    ASSERT_EQ(d.result, DECODE_OK) << "byte " << at << " ^ " << (int)flip;
                    ASSERT_EQ(d.out, o.out) << "byte " << at << " ^ " << (int)flip;
                } else {
                    refused++;
                    // With the marker flag the decoder may run past the size, which the sink set
                    // up by run refuses; liblzma's cap turns the same case into not ok.
                    ASSERT_TRUE(d.result == DECODE_BAD_DATA || d.result == DECODE_SINK_FULL)
                        << "byte " << at << " ^ " << (int)flip << ": result " << d.result;
                }
            }
    }
    EXPECT_GT(refused, 100);
}

TEST(LzmaDecode, EndRules)
{
    Bytes data = sample_data(5000, 7);
    LzmaProps p;
    Bytes marked = member_of(p, lib_encode(data, p, true));
    Bytes unmarked = member_of(p, lib_encode(data, p, false));
    Bytes junk = unmarked;
    junk.insert(junk.end(), {1, 2, 3, 4, 5, 6, 7, 8});
    // size_change is added to the true size to make the declared one. out is the length of the
    // expected prefix of data and is read only for DECODE_OK and DECODE_SINK_FULL, so the refused
    // cases leave it 0. With the flag the marker decides the end, so a declared size 10 too long
    // is fine; without it the size must be exact, marker or not.
    struct Case {
        const char *what;
        const Bytes *member;
        unsigned gp;
        int64_t size_change;
        int result;
        size_t out;
    } cases[] = {
        {"marker, flag", &marked, END_MARKER, 0, DECODE_OK, data.size()},
        {"marker at the size, no flag", &marked, 0, 0, DECODE_OK, data.size()},
        {"no marker, flag", &unmarked, END_MARKER, 0, DECODE_BAD_DATA, 0},
        {"no marker, no flag", &unmarked, 0, 0, DECODE_OK, data.size()},
        {"marker, no flag, size short", &marked, 0, -1, DECODE_BAD_DATA, 0},
        {"marker, no flag, size long", &marked, 0, 1, DECODE_BAD_DATA, 0},
        {"no marker, size short", &unmarked, 0, -1, DECODE_BAD_DATA, 0},
        {"no marker, size long", &unmarked, 0, 1, DECODE_BAD_DATA, 0},
        {"marker, flag, size long", &marked, END_MARKER, 10, DECODE_OK, data.size()},
        {"marker, flag, size short", &marked, END_MARKER, -10, DECODE_SINK_FULL, data.size() - 10},
        {"no marker, bytes after", &junk, 0, 0, DECODE_OK, data.size()},
    };
    for (const Case &c : cases) {
        // A negative change wraps in unsigned arithmetic and still comes out right: 5000 + -10 is
        // 4990.
        Decoded d = run(*c.member, data.size() + c.size_change, c.gp);
        EXPECT_EQ(d.result, c.result) << c.what;
        if (d.result == DECODE_OK || d.result == DECODE_SINK_FULL) {
            EXPECT_TRUE(d.out == Bytes(data.begin(), data.begin() + c.out)) << c.what;
        }
        // The 8 bytes after the stream must stay unread, so junk is expected to take only as many
        // bytes as unmarked.
        size_t taken = c.member == &junk ? unmarked.size() : c.member->size();
        if (d.result == DECODE_OK) {
            EXPECT_EQ(d.consumed, taken) << c.what;
        }
    }
}

// Distances the window cannot serve, with liblzma's verdict beside ours.
TEST(LzmaDecode, DistancesPastTheStartOrTheDictionary)
{
    // The literals come before a match of length 5 at dist; a dist of 0 means no match. After 5000
    // literals a distance of 4096 reaches byte 904. 4097 reaches byte 903, which was written but
    // lies outside a dictionary of 4096, so it must be refused.
    struct Case {
        const char *what;
        uint32_t dict;
        size_t literals;
        bool short_rep_first;
        uint32_t dist;
        int result;
        bool liblzma_agrees;
    } cases[] = {
        {"a repeat before any byte", 4096, 0, true, 0, DECODE_BAD_DATA, true},
        {"before the first byte", 4096, 1, false, 2, DECODE_BAD_DATA, true},
        {"the first byte", 4096, 1, false, 1, DECODE_OK, true},
        {"past the dictionary", 4096, 5000, false, 4097, DECODE_BAD_DATA, true},
        {"the dictionary's first byte", 4096, 5000, false, 4096, DECODE_OK, true},
        // liblzma rounds its dictionary up to a multiple of 16 and takes
        // this one; no encoder writes a distance past its dictionary.
        {"past a dictionary of 5000", 5000, 6000, false, 5001, DECODE_BAD_DATA, false},
        {"a dictionary of 5000", 5000, 6000, false, 5000, DECODE_OK, true},
        {"a small dictionary means 4096", 100, 5000, false, 4096, DECODE_OK, true},
    };
    for (const Case &c : cases) {
        TestEncoder e(3, 0, 2);
        if (c.short_rep_first)
            e.short_rep();
        for (size_t i = 0; i < c.literals; i++)
            e.literal((uint8_t)(i * 31 + i / 7));
        if (c.dist)
            e.match(c.dist, 5);
        // A literal after a match is coded against the byte at the last distance, so this one also
        // checks that the decoder kept that distance.
        e.literal('z');
        e.end_marker();
        Bytes data = e.data(), stream = e.finish();
        LzmaProps p{3, 0, 2, c.dict};
        Decoded d = run(member_of(p, stream), data.size(), END_MARKER);
        EXPECT_EQ(d.result, c.result) << c.what;
        Oracle o = lib_decode(stream, p, true, 0, 1 << 20);
        // For the dictionary of 5000 liblzma's rounding gives 5008, so it serves a distance of
        // 5001; its verdict is not compared there.
        if (c.liblzma_agrees) {
            EXPECT_EQ(o.ok, c.result == DECODE_OK) << c.what << ": liblzma";
        }
        if (c.result == DECODE_OK) {
            EXPECT_EQ(d.out, data) << c.what;
        }
    }
}

TEST(LzmaDecode, HeaderChecks)
{
    Bytes data = sample_data(2000, 8);
    LzmaProps p;
    Bytes good = member_of(p, lib_encode(data, p, true));
    ASSERT_EQ(run(good, data.size(), END_MARKER).result, DECODE_OK);
    for (size_t cut = 0; cut < LZMA_MEMBER_HEADER_SIZE; cut++)
        EXPECT_EQ(run(Bytes(good.begin(), good.begin() + cut), 2000, END_MARKER).result,
                  DECODE_BAD_DATA)
            << "header cut at " << cut;
    // 224, from (4 * 5 + 4) * 9 + 8, is the largest byte the properties can give.
    for (unsigned byte = 225; byte < 256; byte++) {
        Bytes bad = good;
        bad[4] = (uint8_t)byte;
        EXPECT_EQ(run(bad, data.size(), END_MARKER).result, DECODE_BAD_DATA) << byte;
    }
    // The property size is two bytes, low byte first. 0x105 has the right low byte, 5, and a high
    // byte of 1, so it is refused only if both bytes are read.
    for (unsigned size : {0u, 4u, 6u, 0x105u}) {
        Bytes bad = good;
        bad[2] = (uint8_t)size;
        bad[3] = (uint8_t)(size >> 8);
        EXPECT_EQ(run(bad, data.size(), END_MARKER).result, DECODE_BAD_DATA) << size;
    }
    Bytes version = good;
    version[0] = 0xEE;
    version[1] = 0xEE;
    EXPECT_EQ(run(version, data.size(), END_MARKER).result, DECODE_OK);
    Bytes coder = good;
    // The first byte of an LZMA range coder stream is 0; another value must be refused.
    coder[LZMA_MEMBER_HEADER_SIZE] = 1;
    EXPECT_EQ(run(coder, data.size(), END_MARKER).result, DECODE_BAD_DATA);
}

TEST(LzmaDecode, WindowOverTheCapIsRefusedBeforeAllocating)
{
    Bytes data = sample_data(2000, 9);
    uint32_t cap = (uint32_t)LZMA_WINDOW_CAP;
    for (uint32_t dict : {cap + 1, 0xFFFFFFFFu}) {
        // The dictionary size matters to the stream only through its
        // distances: a small one writes it.
        LzmaProps p{3, 0, 2, 1 << 16};
        Bytes stream = lib_encode(data, p, true);
        Bytes member = member_of(props_byte(p), dict, stream);
        void *state = nullptr;
        RunOptions o;
        // The declared size must exceed both dictionaries, or the smaller of the two would bring
        // the window under the cap.
        o.out_size = 1ull << 32;
        o.gp_flags = END_MARKER;
        o.state = &state;
        allocations = 0;
        Decoded d = run_lzma(member, o);
        EXPECT_EQ(d.result, DECODE_TOO_BIG) << dict;
        EXPECT_EQ(allocations, 0) << dict;
        EXPECT_EQ(state, nullptr);
        EXPECT_EQ(d.window, 0u);
        EXPECT_EQ(lzma_memory_need(member.data(), member.size(), o.out_size), 0u);
        // The same member with its true size needs a window of that size.
        Decoded small = run(member, data.size(), END_MARKER);
        EXPECT_EQ(small.result, DECODE_OK);
        EXPECT_EQ(small.out, data);
        EXPECT_LE(small.window, 4096u + 64);
    }
    // The cap itself is allowed.
    uint8_t head[LZMA_MEMBER_HEADER_SIZE] = {9, 20, 5, 0, 0x5d, 0, 0, 0, 4};
    // The dictionary bytes 0, 0, 0, 4 read 0x04000000, 64 MiB. The need includes the memory beside
    // that window, so it is above the cap yet within LZMA_MEMORY_MAX.
    EXPECT_GT(lzma_memory_need(head, sizeof head, 1ull << 40), LZMA_WINDOW_CAP);
    EXPECT_LE(lzma_memory_need(head, sizeof head, 1ull << 40), LZMA_MEMORY_MAX);
    // Three bytes do not reach the properties or the dictionary, so the answer has to be an upper
    // bound; a small declared size still keeps it low.
    EXPECT_EQ(lzma_memory_need(head, 3, 1ull << 40), LZMA_MEMORY_MAX);
    EXPECT_LT(lzma_memory_need(head, 3, 1000), 8u << 20);
}

TEST(LzmaDecode, SinkStopEndsTheMember)
{
    Bytes data = sample_data(1 << 20, 10);
    LzmaProps p;
    Bytes member = member_of(p, lib_encode(data, p, true));
    for (uint64_t limit : {0ull, 1000ull, 300000ull}) {
        RunOptions o;
        o.out_size = data.size();
        o.gp_flags = END_MARKER;
        o.sink_limit = limit;
        Decoded d = run_lzma(member, o);
        EXPECT_EQ(d.result, DECODE_SINK_FULL) << limit;
        EXPECT_TRUE(d.out == Bytes(data.begin(), data.begin() + limit)) << limit;
        // The first refused put ends it.
        RunOptions all = o;
        all.sink_limit = UINT64_MAX;
        Decoded full = run_lzma(member, all);
        // put counts the refused call too. A decoder that went on calling after a refusal would
        // reach the same count as the full run.
        EXPECT_LT(d.puts, full.puts) << limit;
    }
}

TEST(LzmaDecode, StateIsKeptFromMemberToMember)
{
    LzmaProps p{3, 0, 2, 1 << 16};
    Bytes big_data = sample_data(200000, 11);
    Bytes big = member_of(p, lib_encode(big_data, p, true));
    std::vector<Bytes> tiny_data, tiny;
    for (int i = 0; i < 20; i++) {
        tiny_data.push_back(sample_data(50 + i * 13, 100 + i));
        tiny.push_back(member_of(p, lib_encode(tiny_data.back(), p, i % 2 == 0)));
    }
    // One slot serves all the calls below, so each decode starts from the state the last one left,
    // and the test must release it at the end.
    void *state = nullptr;
    auto decode = [&](const Bytes &member, const Bytes &want, unsigned gp) {
        RunOptions o;
        o.out_size = want.size();
        o.gp_flags = gp;
        o.sink_limit = want.size();
        o.state = &state;
        Decoded d = run_lzma(member, o);
        EXPECT_EQ(d.result, DECODE_OK);
        EXPECT_TRUE(d.out == want);
        return d;
    };
    allocations = 0;
    decode(tiny[0], tiny_data[0], END_MARKER);
    EXPECT_GT(allocations, 0) << "the first member allocates (counted)";
    // tiny[0] is only 50 bytes and the others reach 297, so a count of zero needs the first
    // allocation to be larger than that member's own size.
    allocations = 0;
    for (int round = 0; round < 100; round++)
        for (size_t i = 0; i < tiny.size(); i++)
            EXPECT_LE(decode(tiny[i], tiny_data[i], i % 2 == 0 ? END_MARKER : 0).window,
                      4096u + 64);
    EXPECT_EQ(allocations, 0) << "tiny members reuse the first one's memory";
    EXPECT_GE(decode(big, big_data, END_MARKER).window, 1u << 16);
    // The state has now served a window of 64 KiB, but the window reported must be that of this
    // member.
    EXPECT_LE(decode(tiny[1], tiny_data[1], 0).window, 4096u + 64);
    lzma_release(state);
    lzma_release(nullptr);
}

TEST(LzmaDecode, EmptyMembers)
{
    LzmaProps p;
    for (bool marker : {true, false}) {
        Bytes member = member_of(p, lib_encode({}, p, marker));
        Decoded d = run(member, 0, marker ? END_MARKER : 0);
        EXPECT_EQ(d.result, DECODE_OK);
        EXPECT_TRUE(d.out.empty());
        // No output means no put at all, since put expects a length above 0. The stream still
        // holds the coder's own bytes, and the decoder must take them even with a declared size of
        // 0.
        EXPECT_EQ(d.puts, 0u);
        EXPECT_EQ(d.consumed, member.size());
    }
}
