// The Deflate decoder: agreement with zlib's raw deflate at every level and
// strategy, the input bound at the member's end, whole-window output, and
// hand-made streams for every error and edge of the block formats.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "counting_alloc.h"
#include "extract/extract.h"
#include "extract/methods.h"
#include "inflate/crc32.h"
#include "inflate/huft.h"
#include "inflate/inflate.h"
#include "inflate/inflate_state.h"
#include "support/bit_writer.h"
#include "support/capture.h"
#include "support/test_data.h"
#include "support/zip_writer.h"

namespace {

using kvt::binary_data;
using kvt::BitWriter;
using kvt::random_data;
using kvt::run_data;
using kvt::text_data;

// zlib's strategy numbers, as kvt::raw_deflate takes them. zlib.h itself
// stays out of this file: its C declaration of get_crc_table would take
// over ours.
enum {
    Z_DEFAULT_STRATEGY = 0,
    Z_FILTERED = 1,
    Z_HUFFMAN_ONLY = 2,
    Z_RLE = 3,
    Z_FIXED = 4,
};

// The decoder's window size. Output is expected to leave in chunks of this size, so the chunk
// checks and many of the chosen data sizes are built on it.
const unsigned WSIZE = INFLATE_WSIZE;
// The fixed codes of block type 1. The hand-made streams write their symbols through these
// references, so both codes have to outlive the tests.
const kvt::HuffmanCode &FL = kvt::fixed_literal_code();
const kvt::HuffmanCode &FD = kvt::fixed_distance_code();

// The two trailing blanks belong to the text: the tests compare the decoder's note as a whole
// string.
const char LTree[] = "(incomplete l-tree)  ";
const char DTree[] = "(incomplete d-tree)  ";

// What one decoding run leaves behind. in_left counts only the piece handed out last, so it equals
// the member's unread bytes when the member was given in one block, as run does.
struct Outcome {
    int result;
    std::string out;
    std::vector<size_t> chunks;
    std::string note;
    int in_left;   // member bytes the decoder left unread
    int past_end;  // times it asked for bytes once the member had none
};

// Forward byte copy of a match, the way Deflate defines it.
std::string with_match(std::string s, unsigned len, unsigned dist)
{
    // The index is taken before s grows, and the loop then reads bytes it has just appended when
    // len exceeds dist. With "ab", len 3 and dist 2, from is 0 and the copy adds a, b, a, giving
    // "ababa". dist must not exceed s.size(), or the subtraction wraps around.
    size_t from = s.size() - dist;
    for (unsigned i = 0; i < len; i++)
        s += s[from + i];
    return s;
}

// The member's bytes, handed out `piece` bytes at a time, each piece in a
// block of exactly its size so that reading past it is caught by the
// address checker.
struct Source {
    std::string member;
    // Must be at least 1: a piece of 0 would make next_piece return 0, the answer for an exhausted
    // member, while bytes remain. run passes size + 1, which holds for an empty member too.
    size_t piece;
    size_t at = 0;
    int past_end = 0;
    std::unique_ptr<uint8_t[]> block;
};

// The refill callback. It points next and end at a fresh block and returns its length, or returns
// 0 once the member is used up.
size_t next_piece(decode_input *in)
{
    Source *src = (Source *)in->source;
    // next and end stay as they were, so a drained input still shows no bytes left. The count
    // tells the tests whether the decoder asked beyond the member, and how often.
    if (src->at == src->member.size()) {
        src->past_end++;
        return 0;
    }
    size_t n = std::min(src->piece, src->member.size() - src->at);
    // Replacing the block frees the piece before it, so a decoder that kept a pointer into an
    // earlier piece would be reading freed memory.
    src->block.reset(new uint8_t[n]);
    memcpy(src->block.get(), src->member.data() + src->at, n);
    src->at += n;
    in->next = src->block.get();
    in->end = src->block.get() + n;
    return n;
}

struct Output {
    std::string bytes;
    std::vector<size_t> chunks;
};

// The output callback: it gathers the bytes and, apart from them, the length of each call, which
// shows how the decoder cut up its output. It returns 0 on each call.
int keep(decode_sink *sink, const uint8_t *bytes, size_t len)
{
    Output *o = (Output *)sink->target;
    o->bytes.append((const char *)bytes, len);
    // Empty calls leave no trace in the list, so an empty member has no chunks, just as the
    // rounded-up division in expect_whole_windows gives 0 for size 0.
    if (len)
        o->chunks.push_back(len);
    return 0;
}

// Runs the decoder over members held in memory. state_ passes from one run to the next within a
// test, so a later member meets the window and the cached fixed tables of those before it; each
// test starts without a state.
class Inflate : public testing::Test {
protected:
    void SetUp() override
    {
        // The counters start at zero before the allocator is put in, so allocs.calls and
        // allocs.fail_at count from the test's first table.
        allocs = Allocs{};
        huft_set_allocator(counting_alloc, counting_free);
    }
    void TearDown() override
    {
        // The state goes first: its cached fixed tables came from counting_alloc and have to be
        // given back while counting_free is still in place. Only then can the check for live
        // blocks hold.
        inflate_release(state_);
        state_ = nullptr;
        huft_set_allocator(nullptr, nullptr);
        EXPECT_TRUE(allocs.live.empty()) << allocs.live.size() << " table blocks left";
    }

    // Decodes the member with the state of the members before it.
    Outcome run_in_pieces(const std::string &member, size_t piece)
    {
        // Source and output live until the Outcome is built: ctx.in points into src.block, and
        // in_left is worked out from those pointers.
        Source src;
        src.member = member;
        src.piece = piece;
        Output out;
        // Zeroed, so next and end are equal and the input begins empty: even the first byte has to
        // come through next_piece.
        decode_context ctx = {};
        ctx.in.fill = next_piece;
        ctx.in.source = &src;
        ctx.out.put = keep;
        ctx.out.target = &out;
        ctx.state = state_;
        int r = inflate_decode(&ctx);
        // Taken back whatever the result: the first run creates the state, and after a failed run
        // it still has to reach a later run or TearDown to be released.
        state_ = ctx.state;
        // The window size is reported after failures as well. The one exception is running out of
        // memory with no state to show for it, where it stays 0.
        EXPECT_EQ(ctx.window_size,
                  r == DECODE_NO_MEMORY && !state_ ? 0 : sizeof(inflate_state::window));
        return Outcome{r,
                       out.bytes,
                       out.chunks,
                       ctx.note ? ctx.note : "",
                       (int)(ctx.in.end - ctx.in.next),
                       src.past_end};
    }
    // The member's bytes wholly in one block.
    Outcome run(const std::string &member) { return run_in_pieces(member, member.size() + 1); }
    // Null until a run has created the state and again after a test has released it, so it may be
    // dereferenced only in between.
    inflate_state *state() { return (inflate_state *)state_; }

    void *state_ = nullptr;
};

// Checks that all chunks but the last are exactly one window long. The last one's length is not
// looked at here; it follows once the total is known to match size.
void expect_whole_windows(const Outcome &o, size_t size)
{
    // Rounded up: 32768 bytes make 1 chunk, 32769 make (32769 + 32767) / 32768 = 2, and 0 bytes
    // make none.
    ASSERT_EQ(o.chunks.size(), (size + WSIZE - 1) / WSIZE);
    // Written as i + 1 < size because size() - 1 would wrap around for an empty list.
    for (size_t i = 0; i + 1 < o.chunks.size(); i++)
        ASSERT_EQ(o.chunks[i], (size_t)WSIZE) << "chunk " << i;
}

// The strict check for a member that holds its stream and nothing more: right bytes, all input
// used, no refill asked for beyond the end, whole windows, no note. Streams with bytes behind them
// fail on in_left and are checked field by field instead. A failed ASSERT leaves this function,
// not the calling test.
void expect_decoded(const Outcome &o, const std::string &data)
{
    ASSERT_EQ(o.result, 0);
    // Has to come before the comparison below: std::mismatch walks data for as long as o.out lasts
    // and would run off the end of a shorter data.
    ASSERT_EQ(o.out.size(), data.size());
    ASSERT_TRUE(o.out == data) << "first difference at "
                               << std::mismatch(o.out.begin(), o.out.end(), data.begin()).first -
                                      o.out.begin();
    EXPECT_EQ(o.in_left, 0) << "bytes of the member left unread";
    EXPECT_EQ(o.past_end, 0) << "asked for a byte past the member";
    expect_whole_windows(o, data.size());
    EXPECT_EQ(o.note, "");
}

struct Kind {
    const char *name;
    std::string (*make)(size_t, uint32_t);
};
// Other tests pick entries by position, so the order matters: 0 is text, 1 random, 2 runs, 3
// binary.
const Kind kinds[] = {
    {"text", text_data}, {"random", random_data}, {"runs", run_data}, {"binary", binary_data}};

TEST_F(Inflate, MatchesZlibAtEveryLevel)
{
    // The sizes straddle the window: one byte short of it, exactly one, one byte over, exactly
    // two, and 100001, which is three windows (98304) and 1697 bytes more.
    const size_t sizes[] = {0, 1, 3, 100, 4000, 32767, 32768, 32769, 65536, 100001};
    for (const Kind &k : kinds)
        for (size_t size : sizes) {
            // Made once for all ten levels. The runs share one state, so each member after the
            // first is decoded over a window that has already been used.
            std::string data = k.make(size, (uint32_t)size);
            for (int level = 0; level <= 9; level++) {
                // The assertions sit in a helper, so a failure would name only the helper's line;
                // the trace adds which of the 400 combinations it was.
                SCOPED_TRACE(std::string(k.name) + " size " + std::to_string(size) + " level " +
                             std::to_string(level));
                expect_decoded(run(kvt::raw_deflate(data, level)), data);
            }
        }
}

TEST_F(Inflate, MatchesZlibWithEveryStrategy)
{
    const size_t sizes[] = {0, 1, 3, 100, 4000, 32768, 32769, 65536, 100001};
    // Filtered, Huffman-only, run-length and fixed compression steer zlib to different mixes of
    // literals, matches and block types. With 4 kinds, 9 sizes and 3 levels this makes 432
    // members.
    const int strategies[] = {Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    for (const Kind &k : kinds)
        for (size_t size : sizes) {
            std::string data = k.make(size, (uint32_t)size + 1);
            for (int strategy : strategies)
                for (int level : {1, 6, 9}) {
                    SCOPED_TRACE(std::string(k.name) + " size " + std::to_string(size) +
                                 " strategy " + std::to_string(strategy) + " level " +
                                 std::to_string(level));
                    expect_decoded(run(kvt::raw_deflate(data, level, strategy)), data);
                }
        }
}

TEST_F(Inflate, LargeMembersFromMemoryAndThroughBlockRefills)
{
    // The sizes are whole numbers of windows, 1 << 20 being 32 and 3 << 20 being 96, so here the
    // last chunk is a full one too.
    struct {
        const Kind &kind;
        size_t size;
        int level;
        int strategy;
    } cases[] = {
        {kinds[0], 3 << 20, 6, Z_DEFAULT_STRATEGY},
        {kinds[1], 1 << 20, 6, Z_DEFAULT_STRATEGY},
        {kinds[2], 2 << 20, 9, Z_RLE},
        {kinds[3], 3 << 20, 1, Z_DEFAULT_STRATEGY},
        {kinds[0], 1 << 20, 6, Z_FIXED},
        {kinds[3], 1 << 20, 0, Z_DEFAULT_STRATEGY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.kind.name) + " size " + std::to_string(c.size));
        std::string data = c.kind.make(c.size, 99);
        std::string stream = kvt::raw_deflate(data, c.level, c.strategy);
        expect_decoded(run(stream), data);
        // Each piece ends wherever its size puts it, in the middle of a code or of a stored block
        // alike, and the decoder has to carry its bits over the refill. Seven bytes makes this
        // happen all the time; 65536 makes it rare.
        for (size_t piece : {7, 4093, 8192, 65536}) {
            SCOPED_TRACE("in pieces of " + std::to_string(piece));
            Outcome o = run_in_pieces(stream, piece);
            ASSERT_EQ(o.result, 0);
            ASSERT_TRUE(o.out == data);
            EXPECT_EQ(o.past_end, 0);
            expect_whole_windows(o, data.size());
        }
    }
}

TEST_F(Inflate, StreamEndsExactlyWithItsLastBlock)
{
    struct {
        const Kind &kind;
        // Each stream is decoded again for each of its shorter lengths, so the time grows with the
        // square of the stream's size. Sizes of a few thousand bytes keep that bearable.
        size_t size;
        int level;
        int strategy;
    } cases[] = {
        {kinds[0], 3000, 6, Z_DEFAULT_STRATEGY}, {kinds[0], 3000, 6, Z_FIXED},
        {kinds[1], 700, 6, Z_DEFAULT_STRATEGY},  {kinds[2], 5000, 9, Z_RLE},
        {kinds[3], 2000, 0, Z_DEFAULT_STRATEGY}, {kinds[3], 4000, 6, Z_HUFFMAN_ONLY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.kind.name) + " level " + std::to_string(c.level));
        std::string data = c.kind.make(c.size, 5);
        std::string stream = kvt::raw_deflate(data, c.level, c.strategy);
        expect_decoded(run(stream), data);
        // Every shorter member runs out of data before its final block ends.
        for (size_t len = 0; len < stream.size(); len++) {
            // Deflate's last byte holds at least one bit of the final block, so dropping even that
            // one byte must fail. A cut to 0 is the empty member.
            Outcome o = run(stream.substr(0, len));
            ASSERT_EQ(o.result, 1) << "cut to " << len << " of " << stream.size();
        }
        // One byte short and refilled from pieces: the decoder has to give up at the first empty
        // refill, not ask a second time.
        Outcome o = run_in_pieces(stream.substr(0, stream.size() - 1), 1000);
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.past_end, 1);
    }
}

TEST_F(Inflate, ShortCodesAtTheEndNeedNoBitsBeyondThem)
{
    // The distance table indexes 6 bits, but the last distance code is 1
    // bit long and only the 2-bit end-of-block code follows it: when the
    // member ends within 5 bits after it, looking up all 6 bits would ask
    // for a byte the member does not have. Each number of leading literals
    // ends the stream at another bit of its last byte.
    std::vector<unsigned> lit(258, 0);
    // Both codes are complete: 1/2 + 1/4 + 1/4 here, and 1/2 down to 1/32 plus twice 1/64 for the
    // distances. Nothing but the end of input can therefore make these streams fail.
    lit['a'] = 1;
    lit[256] = 2;
    lit[257] = 2;
    std::vector<unsigned> dist = {1, 2, 3, 4, 5, 6, 6};
    kvt::HuffmanCode lc = kvt::canonical_code(lit), dc = kvt::canonical_code(dist);
    // 'a' is one bit long, so eight successive counts put the end of the stream at all eight
    // positions within a byte.
    for (int lead = 1; lead <= 8; lead++) {
        BitWriter w;
        w.block_header(true, 2).dynamic_header(lit, dist);
        for (int i = 0; i < lead; i++)
            w.literal(lc, 'a');
        // Length 3 is symbol 257 and distance 1 is symbol 0, so the stream closes with 2 + 1 + 2
        // bits after the literals.
        w.match(lc, dc, 3, 1).end_of_block(lc);
        // The outer % 8 turns a full byte's 8 into 0: a length of 13 bits leaves 8 - 5 = 3, one of
        // 16 bits leaves 0.
        SCOPED_TRACE("padding bits " + std::to_string((8 - w.bit_length() % 8) % 8));
        expect_decoded(run(w.bytes()), std::string(lead + 3, 'a'));
    }
}

TEST_F(Inflate, InputAfterTheFinalBlockIsLeftUnread)
{
    std::string data = text_data(50000, 3);
    std::string stream = kvt::raw_deflate(data, 6);
    // in_left has to be exact, so a decoder that loads bytes ahead into its bit buffer must hand
    // back the whole bytes it did not use. expect_decoded does not fit here, as it wants nothing
    // left.
    for (size_t extra : {1, 7, 8, 100}) {
        Outcome o = run(stream + std::string(extra, '\x55'));
        ASSERT_EQ(o.result, 0);
        EXPECT_TRUE(o.out == data);
        EXPECT_EQ(o.in_left, (int)extra);
    }
}

TEST_F(Inflate, EmptyMemberIsBadData)
{
    // The first refill already returns 0. The decoder asks once and reports bad data, since a
    // stream needs at least one block.
    Outcome o = run("");
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.past_end, 1);
}

// Pins down the exact list, last chunk included, which expect_whole_windows leaves open. An empty
// call after a full window would not show up, because keep does not record it.
TEST_F(Inflate, OutputLeavesInWholeWindows)
{
    struct {
        size_t size;
        std::vector<size_t> chunks;
    } cases[] = {
        {0, {}}, {5, {5}}, {32768, {32768}}, {32769, {32768, 1}}, {65536, {32768, 32768}},
    };
    for (const auto &c : cases) {
        std::string data = run_data(c.size, 1);
        Outcome o = run(kvt::raw_deflate(data, 6));
        ASSERT_EQ(o.result, 0);
        EXPECT_EQ(o.chunks, c.chunks) << "size " << c.size;
    }
}

TEST_F(Inflate, BlockTypeThreeIsRejectedAnywhere)
{
    BitWriter first;
    // The 16 bits after the header keep the input from running out, so the block type alone is to
    // blame.
    first.block_header(true, 3).bits(0, 16);
    EXPECT_EQ(run(first.bytes()).result, DECODE_BAD_DATA);

    BitWriter later;
    // The two sound blocks put out "abc" and "x". Four bytes are far less than a window, so they
    // would leave only in the flush at the end, which the error prevents.
    later.stored_block(false, "abc");
    later.block_header(false, 1).literal(FL, 'x').end_of_block(FL);
    later.block_header(true, 3).bits(0, 16);
    Outcome o = run(later.bytes());
    EXPECT_EQ(o.result, DECODE_BAD_DATA);
    EXPECT_EQ(o.out, "") << "the window is not flushed after an error";
}

TEST_F(Inflate, StoredBlockLengthCheck)
{
    // NLEN must be the one's complement of LEN: 5 is 0x0005, its complement 0xFFFA. The bad cases
    // are one bit off (0xFFFB), LEN repeated, and both zero. The last case is the longest stored
    // block, 65535 bytes, which runs across the end of the window.
    struct {
        uint16_t len;
        uint16_t nlen;
        std::string data;
        int result;
    } cases[] = {
        {0, 0xFFFF, "", 0},      {5, 0xFFFA, "hello", 0},
        {5, 0xFFFB, "hello", 1}, {5, 0x0005, "hello", 1},
        {0, 0x0000, "", 1},      {0xFFFF, 0x0000, std::string(65535, 'q'), 0},
    };
    for (const auto &c : cases) {
        BitWriter w;
        w.stored_header(true, c.len, c.nlen).raw(c.data);
        Outcome o = run(w.bytes());
        EXPECT_EQ(o.result, c.result) << "LEN " << c.len << " NLEN " << c.nlen;
        if (c.result == 0) {
            EXPECT_TRUE(o.out == c.data);
            EXPECT_EQ(o.past_end, 0);
        }
    }
}

TEST_F(Inflate, StoredBlockAfterBitsOfAnotherBlock)
{
    BitWriter w;
    // The fixed block takes 3 + 8 + 8 + 7 = 26 bits and the stored block's header 3 more, so LEN
    // starts only after 3 bits of padding. The decoder has to drop those, yet keep any whole bytes
    // it has already loaded.
    w.block_header(false, 1).literal(FL, 'a').literal(FL, 'b').end_of_block(FL);
    w.stored_block(false, "cd");
    w.block_header(true, 1).literal(FL, 'e').end_of_block(FL);
    Outcome o = run(w.bytes());
    ASSERT_EQ(o.result, 0);
    EXPECT_EQ(o.out, "abcde");
    EXPECT_EQ(o.in_left, 0);
    EXPECT_EQ(o.past_end, 0);
}

// Long enough after the bad code that running out of input cannot be the
// reason for the failure.
const std::string padding(40, '\0');

TEST_F(Inflate, InvalidLengthSymbolsAndDistanceCodes)
{
    // The fixed code gives 286 and 287 bit patterns although Deflate defines no length for them,
    // so they are read without trouble and must be refused by meaning.
    for (unsigned sym : {286u, 287u}) {
        BitWriter w;
        w.block_header(true, 1).literal(FL, 'a').code(FL, sym).raw(padding);
        Outcome o = run(w.bytes());
        EXPECT_EQ(o.result, 1) << "fixed length symbol " << sym;
        // Input left over shows that the decoder stopped at the bad symbol and did not run into
        // the end.
        EXPECT_GT(o.in_left, 0);
    }
    for (unsigned code : {30u, 31u}) {
        BitWriter w;
        // Symbol 257 is length 3 without extra bits, so the bad distance code is the very next
        // thing read.
        w.block_header(true, 1).literal(FL, 'a').code(FL, 257).code(FD, code).raw(padding);
        Outcome o = run(w.bytes());
        EXPECT_EQ(o.result, 1) << "fixed distance code " << code;
        EXPECT_GT(o.in_left, 0);
    }

    // The same in a dynamic block whose codes give them patterns.
    std::vector<unsigned> lit(288, 0), dist(32, 0);
    // Complete again: 1/4 + 1/4 + 1/8 + 1/8 + 1/4 for the literals, 1/2 + 1/4 + 1/4 for the
    // distances. The header is thus accepted and the failures below can come only from the symbols
    // used.
    lit['a'] = 2;
    lit[256] = 2;
    lit[257] = 3;
    lit[286] = 3;
    lit[287] = 2;
    dist[0] = 1;
    dist[31] = 2;
    dist[30] = 2;
    kvt::HuffmanCode lc = kvt::canonical_code(lit), dc = kvt::canonical_code(dist);
    {
        // The control case: the same header with valid symbols alone decodes, so merely giving
        // 286, 287, 30 and 31 a code is no error.
        BitWriter w;
        w.block_header(true, 2).dynamic_header(lit, dist);
        w.literal(lc, 'a').match(lc, dc, 3, 1).end_of_block(lc);
        expect_decoded(run(w.bytes()), "aaaa");
    }
    for (unsigned sym : {286u, 287u}) {
        BitWriter w;
        w.block_header(true, 2).dynamic_header(lit, dist);
        w.literal(lc, 'a').code(lc, sym).raw(padding);
        Outcome o = run(w.bytes());
        EXPECT_EQ(o.result, 1) << "dynamic length symbol " << sym;
        EXPECT_GT(o.in_left, 0);
    }
    for (unsigned code : {30u, 31u}) {
        BitWriter w;
        w.block_header(true, 2).dynamic_header(lit, dist);
        w.literal(lc, 'a').code(lc, 257).code(dc, code).raw(padding);
        Outcome o = run(w.bytes());
        EXPECT_EQ(o.result, 1) << "dynamic distance code " << code;
        EXPECT_GT(o.in_left, 0);
    }
}

// A small complete literal/length code: 'a', 'b', end of block, length
// symbols 257 (3) and 285 (258).
std::vector<unsigned> small_lit(unsigned n_lit = 286)
{
    // n_lit must be at least 257, because the end-of-block entry at index 256 is set in every
    // variant.
    std::vector<unsigned> lit(n_lit, 0);
    lit['a'] = 2;
    lit['b'] = 2;
    lit[256] = 2;
    // 'a', 'b' and end of block fill three quarters of the code. Each branch supplies the last
    // quarter: two 3-bit length symbols, one 2-bit length symbol, or the literal 'c'.
    if (n_lit > 285) {
        lit[257] = 3;
        lit[285] = 3;
    } else if (n_lit > 257) {
        lit[257] = 2;
    } else {
        lit['c'] = 2;  // complete without length symbols
    }
    return lit;
}

// The code-length code used unless a case says otherwise: complete, every
// symbol present.
std::vector<unsigned> default_cl()
{
    // Thirteen codes of 4 bits and six of 5 bits: 13/16 + 6/32 = 1, exactly complete.
    std::vector<unsigned> cl(19);
    for (unsigned s = 0; s < 19; s++)
        cl[s] = s < 13 ? 4 : 5;
    return cl;
}

TEST_F(Inflate, DynamicHeaderCodes)
{
    struct Case {
        const char *name;
        // Writes the header's codes once the loop has written the block's first three bits, so a
        // case can use either dynamic_header or dynamic_header_raw.
        std::function<void(BitWriter &)> header;  // after the block header
        int result;
        std::string note;
    };
    // The returned function holds copies of both vectors, since it runs only in the loop below,
    // when temporaries such as small_lit() are gone.
    auto lit_dist = [](std::vector<unsigned> lit, std::vector<unsigned> dist) {
        return [lit, dist](BitWriter &w) { w.dynamic_header(lit, dist); };
    };
    std::vector<unsigned> d2 = {1, 1};
    std::vector<unsigned> cl_over = default_cl();
    // Three 1-bit codes already claim 3/2 of the patterns. Next, three 2-bit codes claim only 3/4.
    // For the literals below, 'c' at one bit raises a full code to 3/2, and 1/2 + 1/4 leaves a
    // quarter free.
    cl_over[0] = cl_over[1] = cl_over[2] = 1;
    std::vector<unsigned> cl_incomplete(19, 0);
    cl_incomplete[0] = cl_incomplete[1] = cl_incomplete[2] = 2;
    std::vector<unsigned> lit_over = small_lit();
    lit_over['c'] = 1;
    std::vector<unsigned> lit_incomplete(286, 0);
    lit_incomplete['a'] = 1;
    lit_incomplete[256] = 2;

    // Over-subscribed codes fail without a note, incomplete or empty literal codes with LTree.
    // huft_build answers an empty code with HUFT_COMPLETE and a null table, so the decoder has to
    // catch that case apart from incomplete ones. An empty distance code is an error here because
    // the literal code contains a length symbol.
    const Case cases[] = {
        {"code-length code over-subscribed",
         [&](BitWriter &w) { w.dynamic_header_raw(257, 1, cl_over, {}); }, DECODE_BAD_DATA, ""},
        {"code-length code incomplete",
         [&](BitWriter &w) { w.dynamic_header_raw(257, 1, cl_incomplete, {}).raw(padding); }, 1,
         ""},
        {"code-length code empty",
         [&](BitWriter &w) {
             w.dynamic_header_raw(257, 1, std::vector<unsigned>(19, 0), {}, 4).raw(padding);
         },
         1, ""},
        {"literal/length code over-subscribed", lit_dist(lit_over, d2), 1, ""},
        {"literal/length code incomplete", lit_dist(lit_incomplete, d2), 1, LTree},
        {"literal/length code empty", lit_dist(std::vector<unsigned>(257, 0), d2), 1, LTree},
        {"distance code over-subscribed", lit_dist(small_lit(), {1, 1, 1}), 1, ""},
        {"distance code empty with length symbols", lit_dist(small_lit(258), {0}), 1, DTree},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BitWriter w;
        w.block_header(true, 2);
        c.header(w);
        w.raw(padding);
        Outcome o = run(w.bytes());
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.note, c.note);
    }
}

TEST_F(Inflate, DynamicBlocksThatAreAccepted)
{
    struct Case {
        const char *name;
        std::vector<unsigned> lit, dist;
        // Writes the block's symbols with the case's own two codes; the loop adds the end-of-block
        // code.
        std::function<void(BitWriter &, const kvt::HuffmanCode &, const kvt::HuffmanCode &)> body;
        std::string out;
    };
    auto ab = [](BitWriter &w, const kvt::HuffmanCode &l, const kvt::HuffmanCode &) {
        w.literal(l, 'a').literal(l, 'b');
    };
    auto with_matches = [](BitWriter &w, const kvt::HuffmanCode &l, const kvt::HuffmanCode &d) {
        w.literal(l, 'a').literal(l, 'b').match(l, d, 3, 2).match(l, d, 258, 1);
    };

    // 288 and 32 are the highest counts tried. The entries beyond the defined symbols have length
    // zero, so they take part in the header but get no code.
    std::vector<unsigned> full_lit = small_lit(288), full_dist(32, 0);
    full_dist[1] = 1;
    full_dist[0] = 1;
    std::vector<unsigned> incomplete_dist(30, 0);
    // Three 2-bit codes leave a quarter of the patterns free. That is accepted for distances,
    // whereas the same gap in the literal code is an error in DynamicHeaderCodes.
    incomplete_dist[0] = incomplete_dist[1] = incomplete_dist[2] = 2;
    // "ab" becomes "ababa" with the first match, and the second repeats its last 'a' 258 times: 2
    // + 3 + 258 = 263 bytes.
    const std::string matched = with_match(with_match("ab", 3, 2), 258, 1);
    const Case cases[] = {
        {"257 literal lengths and no distance code", small_lit(257), {0}, ab, "ab"},
        {"288 and 32 lengths", full_lit, full_dist, with_matches, matched},
        {"incomplete distance code", small_lit(), incomplete_dist, with_matches, matched},
        {"single distance code of one bit",
         small_lit(),
         {1},
         [](BitWriter &w, const kvt::HuffmanCode &l, const kvt::HuffmanCode &d) {
             w.literal(l, 'a').match(l, d, 258, 1);
         },
         std::string(259, 'a')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kvt::HuffmanCode lc = kvt::canonical_code(c.lit), dc = kvt::canonical_code(c.dist);
        // The same stream is decoded twice: once ending with its last block, under the strict
        // check, and once with 40 bytes behind it, all of which must be left unread.
        for (bool fast : {false, true}) {
            BitWriter w;
            w.block_header(true, 2).dynamic_header(c.lit, c.dist);
            c.body(w, lc, dc);
            w.end_of_block(lc);
            std::string stream = w.bytes();
            if (fast) {
                // Input after the block lets the fast loop take it.
                Outcome o = run(stream + padding);
                EXPECT_EQ(o.result, 0);
                EXPECT_EQ(o.out, c.out);
                EXPECT_EQ(o.in_left, (int)padding.size());
            } else {
                expect_decoded(run(stream), c.out);
            }
        }
    }
}

TEST_F(Inflate, SingleDistanceCodeRejectsItsOtherPattern)
{
    std::vector<unsigned> lit = small_lit();
    kvt::HuffmanCode lc = kvt::canonical_code(lit);
    BitWriter w;
    w.block_header(true, 2).dynamic_header(lit, {1});
    // The one code is the bit 0. The bit 1 is its unused partner, which huft_build marks invalid,
    // so the match has no distance. Contrast the code-length code, where a single one-bit code is
    // read alike from both bits.
    w.literal(lc, 'a').code(lc, 257).bits(1, 1).raw(padding);
    Outcome o = run(w.bytes());
    EXPECT_EQ(o.result, 1);
    EXPECT_GT(o.in_left, 0);
}

TEST_F(Inflate, CodeLengthRepeats)
{
    // Literal/length lengths: 'a' and 'b' (97, 98), 255 and 256 two bits
    // each, all others zero; the distance lengths follow in the same run.
    std::vector<unsigned> lit(257, 0);
    // Four 2-bit codes make the literal code complete, so the results depend on the repeat counts
    // alone.
    lit['a'] = lit['b'] = lit[255] = lit[256] = 2;
    kvt::HuffmanCode lc = kvt::canonical_code(lit);
    // Each entry is a symbol and its extra bits: 16 and 17 repeat 3 + extra times, 18 repeats 11 +
    // extra. The counts add up to 3 + 94 + 2 + 138 + 18 + 1 = 256, which leaves symbol 256 to each
    // case's tail.
    const std::vector<kvt::CodeLengthSymbol> lit_seq = {
        {16, 0},        // first symbol: three times the previous length, 0
        {18, 94 - 11},  // 3..96
        {2},
        {2},  // 97, 98
        {18, 138 - 11},
        {18, 18 - 11},  // 99..254
        {2},            // 255
    };
    // The lengths of both codes form one run of 257 + n_dist, and a repeat may cross from one into
    // the other but not pass the end. With n_dist 2 the run is 259 long, and 256 + 3 just fits;
    // with n_dist 1 it is 258, and the same repeat is one too many. The long zero repeat reaches
    // 257 + 11 = 268 of 267.
    struct Case {
        const char *name;
        unsigned n_dist;
        std::vector<kvt::CodeLengthSymbol> tail;  // from symbol 256 on
        int result;
    } cases[] = {
        {"lengths one by one", 2, {{2}, {1}, {1}}, 0},
        {"repeat crossing into the distance lengths", 2, {{16, 0}}, 0},
        {"zero repeat ending at the end", 3, {{2}, {17, 0}}, 0},
        {"previous-length repeat one past the end", 1, {{16, 0}}, 1},
        {"zero repeat one past the end", 2, {{2}, {17, 0}}, 1},
        {"long zero repeat one past the end", 10, {{2}, {18, 0}}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<kvt::CodeLengthSymbol> seq = lit_seq;
        seq.insert(seq.end(), c.tail.begin(), c.tail.end());
        BitWriter w;
        w.block_header(true, 2).dynamic_header_raw(257, c.n_dist, default_cl(), seq);
        // Used by the cases that succeed. No distance code is needed, so distance lengths that are
        // all zero or incomplete do not matter.
        w.literal(lc, 'a').literal(lc, 'b').end_of_block(lc);
        if (c.result == 0)
            expect_decoded(run(w.bytes()), "ab");
        else
            EXPECT_EQ(run(w.bytes() + padding).result, 1);
    }
}

TEST_F(Inflate, SingleOneBitCodeLengthCodeReadsBothPatternsAlike)
{
    // Only code-length symbol 9 has a code, so every length read is 9,
    // whichever bit is sent: 288 codes of nine bits leave the literal/length
    // code incomplete, which is reported after the whole header was read.
    std::vector<unsigned> cl(19, 0);
    cl[9] = 1;
    for (uint32_t pattern : {0u, 1u}) {
        BitWriter w;
        w.block_header(true, 2).dynamic_header_raw(288, 32, cl, {});
        // 288 + 32 = 320 lengths of one bit each. The bits alternate, and the second pass starts
        // with the other one, so each position is read as both 0 and 1.
        for (int i = 0; i < 320; i++)
            w.bits(pattern ^ (uint32_t)(i & 1), 1);
        size_t header_bits = w.bit_length();
        w.raw(padding);
        std::string member = w.bytes();
        Outcome o = run(member);
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.note, LTree);
        // Shows that the whole header was read before the error. The 7 allows for a last, partly
        // used byte that is counted as unread: with 403 header bits, 50 bytes are enough and 49
        // are not.
        EXPECT_GE((size_t)(member.size() - o.in_left) * 8, header_bits - 7);
    }
}

TEST_F(Inflate, MatchesAtEveryDistanceAndWindowPosition)
{
    // History from stored blocks puts the write position where a case wants
    // it; the matches then cover each way of copying, the wrap of the
    // source around the window's end and the window's end itself.
    const size_t histories[] = {300, 32758, 32768 + 10, 32768 + 40, 65536 - 3, 65536 + 32000};
    const unsigned distances[] = {1, 2, 3, 7, 8, 9, 15, 16, 17, 50, 258, 300, 32767, 32768};
    const unsigned lengths[] = {3, 4, 8, 15, 16, 17, 100, 258};
    for (size_t history : histories)
        for (bool trailing : {false, true}) {
            // Random bytes make a copy from a wrong place visible, which runs or text might hide.
            std::string data = random_data(history, (uint32_t)history);
            BitWriter w;
            // A stored block's length field has 16 bits, so longer histories are split into blocks
            // of at most 65535 bytes; substr shortens the last.
            for (size_t at = 0; at < history; at += 65535)
                w.stored_block(false, data.substr(at, 65535));
            w.block_header(true, 1);
            std::string expected = data;
            for (unsigned d : distances)
                for (unsigned len : lengths) {
                    // A match may not reach back before the member's first byte. This leaves out
                    // 32767 and 32768 for the history of 300.
                    if (d > expected.size())
                        continue;
                    w.match(FL, FD, len, d);
                    expected = with_match(expected, len, d);
                    // A literal right behind each copy lands in the wrong place if the copy left
                    // the write position off, and it starts the next match one byte further on.
                    w.literal(FL, 'z');
                    expected += 'z';
                }
            w.end_of_block(FL);
            SCOPED_TRACE("history " + std::to_string(history) + (trailing ? " trailing" : ""));
            Outcome o = run(w.bytes() + (trailing ? padding : ""));
            ASSERT_EQ(o.result, 0);
            ASSERT_TRUE(o.out == expected)
                << "first difference at "
                << std::mismatch(o.out.begin(), o.out.end(), expected.begin()).first -
                       o.out.begin();
            expect_whole_windows(o, expected.size());
        }
}

TEST_F(Inflate, DistanceOneAndDistance32768)
{
    BitWriter one;
    one.block_header(true, 1).literal(FL, 'x').match(FL, FD, 258, 1).end_of_block(FL);
    expect_decoded(run(one.bytes()), std::string(259, 'x'));

    std::string history = random_data(32768, 8);
    BitWriter far;
    far.stored_block(false, history);
    // The history fills the window exactly, so the write position is back at 0 and the source,
    // 32768 bytes earlier, is the same place in the window. The oldest bytes must still be there.
    far.block_header(true, 1).match(FL, FD, 258, 32768).end_of_block(FL);
    expect_decoded(run(far.bytes()), history + history.substr(0, 258));
}

TEST_F(Inflate, DistanceBeyondTheMembersOwnOutputIsBadData)
{
    // The window still holds the member before; a distance one past what
    // this member has put out would read it. The byte path and the fast
    // loop (with input behind the block) alike, before and after a window
    // has wrapped inside a stored block.
    ASSERT_EQ(run(kvt::raw_deflate(random_data(WSIZE, 1), 6)).result, 0);
    for (size_t history : {1, 100, 30000}) {
        std::string data = random_data(history, (uint32_t)history);
        for (bool trailing : {false, true}) {
            SCOPED_TRACE("history " + std::to_string(history) + (trailing ? " fast loop" : ""));
            // With 0 the distance reaches this member's first byte and is allowed; with 1 it
            // reaches one byte further and must fail.
            for (unsigned extra : {0u, 1u}) {
                BitWriter w;
                w.stored_block(false, data);
                w.block_header(true, 1).match(FL, FD, 10, (unsigned)history + extra);
                w.end_of_block(FL);
                Outcome o = run(w.bytes() + (trailing ? padding : ""));
                if (extra == 0) {
                    EXPECT_EQ(o.result, 0);
                    EXPECT_EQ(o.out, with_match(data, 10, (unsigned)history));
                } else {
                    EXPECT_EQ(o.result, DECODE_BAD_DATA);
                    EXPECT_EQ(o.out, "") << "nothing of the member before comes out";
                }
            }
        }
    }
    // Once a whole window is out, every distance is the member's own.
    std::string data = random_data(WSIZE + 5, 3);
    BitWriter w;
    w.stored_block(false, data);
    // The stored block has wrapped and left the write position at 5. A distance of WSIZE leads to
    // byte 5 of the member, the oldest one still in the window.
    w.block_header(true, 1).match(FL, FD, 20, WSIZE).end_of_block(FL);
    expect_decoded(run(w.bytes()), with_match(data, 20, WSIZE));
}

TEST_F(Inflate, DamagedStreamsFailCleanly)
{
    // Flipped bits, changed bytes, cuts and pure noise: every result is a
    // defined one, no table of a dynamic block stays allocated, and (under
    // the address checker) no byte outside the member is read.
    std::mt19937 rng(2024);
    std::vector<std::string> sound;
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY})
        sound.push_back(kvt::raw_deflate(text_data(20000, 17), 6, strategy));
    sound.push_back(kvt::raw_deflate(binary_data(50000, 18), 9));
    sound.push_back(kvt::raw_deflate(random_data(3000, 19), 6));
    int results[4] = {};
    for (int round = 0; round < 3000; round++) {
        // Five streams and four kinds of damage share no common factor, so each kind meets each
        // stream: 20 pairings, 150 times each.
        std::string s = sound[round % sound.size()];
        switch (round % 4) {
        case 0:
            // One to three flips. Two may hit the same bit and cancel out, one reason why a
            // damaged stream may still decode.
            for (int i = 1 + rng() % 3; i > 0; i--)
                s[rng() % s.size()] ^= (char)(1 << (rng() % 8));
            break;
        case 1:
            s[rng() % s.size()] = (char)rng();
            break;
        case 2:
            // The new length is below the old one and can be 0; the check that follows keeps the
            // modulo from dividing by zero.
            s.resize(rng() % s.size());
            if (!s.empty())
                s[rng() % s.size()] ^= 0x10;
            break;
        default:
            s = random_data(1 + rng() % 2000, rng());
            break;
        }
        Outcome o = run(s);
        // Also guards the line below, which uses the result as an index. NO_MEMORY is no valid
        // answer, as no allocation is set to fail here.
        ASSERT_TRUE(o.result == DECODE_OK || o.result == DECODE_BAD_DATA)
            << "round " << round << " result " << o.result;
        results[o.result]++;
        // Cached fixed tables would still count as live blocks, so the state goes before the
        // check. Clearing the pointer keeps the next run and TearDown from using a released state.
        inflate_release(state_);  // the fixed tables stay cached by design
        state_ = nullptr;
        ASSERT_TRUE(allocs.live.empty()) << "round " << round;
    }
    // Raw Deflate carries no checksum, so some damage merely yields other bytes with DECODE_OK.
    // The bound asks only that more than a third of the rounds be rejected.
    EXPECT_GT(results[DECODE_BAD_DATA], 1000);
}

TEST_F(Inflate, FixedTablesAreBuiltOncePerRun)
{
    BitWriter w;
    w.block_header(true, 1).literal(FL, 'q').end_of_block(FL);
    ASSERT_EQ(run(w.bytes()).result, 0);
    huff_entry *lit = state()->fixed_lit_table;
    ASSERT_NE(lit, nullptr);
    ASSERT_NE(state()->fixed_dist_table, nullptr);
    EXPECT_EQ(state()->fixed_lit_bits, 7u);
    EXPECT_EQ(state()->fixed_dist_bits, 5u);
    int calls = allocs.calls;
    // The second run must find the tables in the state: the pointer is the same and the allocator
    // has not been called again.
    expect_decoded(run(w.bytes()), "q");
    EXPECT_EQ(state()->fixed_lit_table, lit);
    EXPECT_EQ(allocs.calls, calls);

    inflate_release(state_);
    state_ = nullptr;
    EXPECT_TRUE(allocs.live.empty());
    inflate_release(nullptr);
}

TEST_F(Inflate, OutOfMemoryLeavesNothingAllocated)
{
    // Dynamic blocks: fail each table allocation of a run in turn.
    std::string data = text_data(40000, 4);
    std::string stream = kvt::raw_deflate(data, 6);
    expect_decoded(run(stream), data);
    // The sound run tells how many tables the stream needs, so the loop can fail each one in turn.
    // The decoder state is not counted, as live is checked for being empty while state_ is still
    // held.
    int total = allocs.calls;
    ASSERT_GE(total, 3);
    for (int fail = 1; fail <= total; fail++) {
        // Starts the call count afresh, so that fail_at means the nth table of this run. It also
        // forgets recorded blocks, so it fits only where none are live.
        allocs = Allocs{};
        allocs.fail_at = fail;
        Outcome o = run(stream);
        EXPECT_EQ(o.result, DECODE_NO_MEMORY) << "failing call " << fail;
        EXPECT_TRUE(allocs.live.empty()) << "failing call " << fail;
    }

    // Fixed tables: a failed build caches nothing, and the next fixed
    // block builds them afresh.
    BitWriter w;
    w.block_header(true, 1).literal(FL, 'q').end_of_block(FL);
    for (int fail : {1, 2}) {
        allocs = Allocs{};
        allocs.fail_at = fail;
        EXPECT_EQ(run(w.bytes()).result, DECODE_NO_MEMORY);
        // The state exists already from the runs above; what must be missing is the table pointer,
        // since a cached half-built pair would be used by the next fixed block.
        EXPECT_EQ(state()->fixed_lit_table, nullptr);
        EXPECT_TRUE(allocs.live.empty());
    }
    // Calls count from 1, so 0 matches none of them and allocation works again. The tables cached
    // by the last run are left for TearDown.
    allocs.fail_at = 0;
    expect_decoded(run(w.bytes()), "q");
}

TEST_F(Inflate, OutOfMemoryIsStatusSixForTheMember)
{
    std::string data = text_data(20000, 6);
    std::string stream = kvt::raw_deflate(data, 6);
    globalsCtor();
    G.msg_fn = kvt::capture;
    // Leaves only this test's messages to be searched below.
    kvt::captured.clear();
    G.crc_table = get_crc_table();
    std::vector<uint8_t> out_buf(WSIZE + 1);
    G.out_buf = out_buf.data();
    FILE *archive = tmpfile();
    ASSERT_EQ(fwrite(stream.data(), 1, stream.size(), archive), stream.size());
    // The member is read through the descriptor, which does not see bytes still held in the stdio
    // buffer.
    fflush(archive);
    G.in_fd = fileno(archive);
    G.opt_test = 1;
    G.opt_quiet = 1;
    // A hand-filled job takes the place of an archive's headers. Method 8 is Deflate, and the
    // checksum and size are those of the data, so the second extraction can succeed.
    member_job job = {};
    job.local.method = 8;
    job.local.crc = kvt::crc_of(data);
    job.local.uncompressed_size = data.size();
    job.info.file_mode = 0100644;
    job.csize = (int64_t)stream.size();
    job.out_fd = -1;
    snprintf(job.name, sizeof job.name, "%s", "member.txt");
    // The first table is built and the second refused, so there is something to clean up when the
    // failure comes.
    allocs.fail_at = 2;
    EXPECT_EQ(extract_one_member(&job), STATUS_MEM_DECOMP);
    EXPECT_NE(kvt::captured_messages().find("not enough memory to inflate"), std::string::npos)
        << kvt::captured_messages();
    allocs.fail_at = 0;
    // The same job once more, now with memory: the failed attempt must not have spoiled anything
    // the next member relies on.
    EXPECT_EQ(extract_one_member(&job), STATUS_OK) << kvt::captured_messages();
    // The extraction code keeps its own decoder state, apart from state_, so TearDown would not
    // release it. This has to happen while counting_free is still installed and before live is
    // checked.
    release_methods();
    fclose(archive);
    // fclose has closed the descriptor as well, so its number must not stay in G.
    G.in_fd = -1;
    EXPECT_TRUE(allocs.live.empty());
}

}  // namespace
