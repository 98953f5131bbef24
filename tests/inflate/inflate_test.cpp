// The Deflate decoder: agreement with zlib's raw deflate at every level and
// strategy, the input bound at the member's end, whole-window output, and
// hand-made streams for every error and edge of the block formats.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "support/bit_writer.h"
#include "support/capture.h"
#include "support/test_data.h"
#include "extract/extract.h"
#include "inflate/huft.h"
#include "counting_alloc.h"
#include "inflate/inflate.h"
#include "support/zip_writer.h"

namespace {

using kvt::BitWriter;
using kvt::binary_data;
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

const kvt::HuffmanCode &FL = kvt::fixed_literal_code();
const kvt::HuffmanCode &FD = kvt::fixed_distance_code();

const char LTree[] = "(incomplete l-tree)  ";
const char DTree[] = "(incomplete d-tree)  ";

struct Outcome {
    int result;
    std::string out;
    std::vector<size_t> chunks;
    std::string messages;
    uint32_t crc;
    int in_left;          // member bytes the decoder left unread
    int64_t csize_left;   // below 0 once a byte past the member was asked for
};

// Forward byte copy of a match, the way Deflate defines it.
std::string with_match(std::string s, unsigned len, unsigned dist)
{
    size_t from = s.size() - dist;
    for (unsigned i = 0; i < len; i++)
        s += s[from + i];
    return s;
}

class Inflate : public testing::Test {
protected:
    void SetUp() override
    {
        inflate_free();
        globalsCtor();
        G.msg_fn = kvt::capture;
        G.crc_table = get_crc_table();
        out_buf_.assign(WSIZE + 1, 0);
        G.out_buf = out_buf_.data();
        member_ = member_info{};
        G.cur_member = &member_;
        G.opt_to_stdout = 1;
        G.in_fd = -1;
        kvt::captured.clear();
        allocs = Allocs{};
        huft_set_allocator(counting_alloc, counting_free);
    }
    void TearDown() override
    {
        inflate_free();
        huft_set_allocator(nullptr, nullptr);
        EXPECT_TRUE(allocs.live.empty()) << allocs.live.size() << " table blocks left";
    }

    Outcome finish(int r)
    {
        // Member data reaches the message function with flags 0, as with
        // -c; the decoder's own messages have flags.
        return Outcome{r, kvt::captured_data(), kvt::captured_data_chunks(),
                       kvt::captured_messages(), G.crc_value, G.in_count, G.csize_left};
    }

    // The member's bytes wholly in the buffer, in a block of exactly their
    // size so that reading past them is caught by the address checker.
    Outcome run(const std::string &member)
    {
        kvt::captured.clear();
        input_.assign(member.begin(), member.end());
        G.in_ptr = input_.data();
        G.in_count = (int)input_.size();
        G.csize_left = 0;
        G.crc_value = 0;
        return finish(inflate());
    }

    // The member read from a file in 8192-byte blocks, starting `skip`
    // bytes into the first block, with other bytes behind it.
    Outcome run_from_file(const std::string &member, size_t skip)
    {
        kvt::captured.clear();
        char path[] = "/tmp/karvex_inflate_XXXXXX";
        int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        unlink(path);
        std::string file = std::string(skip, 'S') + member + std::string(9000, 'T');
        EXPECT_EQ(write(fd, file.data(), file.size()), (ssize_t)file.size());
        lseek(fd, 0, SEEK_SET);
        block_.assign(INBUFSIZ + 4, 0);
        G.in_buf = block_.data();
        G.in_fd = fd;
        ssize_t n = read(fd, G.in_buf, INBUFSIZ);
        G.in_ptr = G.in_buf + skip;
        G.in_count = (int)(n - (ssize_t)skip);
        G.csize_left = (int64_t)member.size();
        G.crc_value = 0;
        defer_leftover_input();
        int r = inflate();
        undefer_input();
        close(fd);
        G.in_fd = -1;
        return finish(r);
    }

    std::vector<uint8_t> input_;
    std::vector<uint8_t> block_;
    std::vector<uint8_t> out_buf_;
    member_info member_{};
};

void expect_whole_windows(const Outcome &o, size_t size)
{
    ASSERT_EQ(o.chunks.size(), (size + WSIZE - 1) / WSIZE);
    for (size_t i = 0; i + 1 < o.chunks.size(); i++)
        ASSERT_EQ(o.chunks[i], (size_t)WSIZE) << "chunk " << i;
}

void expect_decoded(const Outcome &o, const std::string &data)
{
    ASSERT_EQ(o.result, 0);
    ASSERT_EQ(o.out.size(), data.size());
    ASSERT_TRUE(o.out == data) << "first difference at "
                               << std::mismatch(o.out.begin(), o.out.end(), data.begin()).first -
                                      o.out.begin();
    EXPECT_EQ(o.crc, kvt::crc_of(data));
    EXPECT_EQ(o.in_left, 0) << "bytes of the member left unread";
    EXPECT_EQ(o.csize_left, 0) << "asked for a byte past the member";
    expect_whole_windows(o, data.size());
    EXPECT_EQ(o.messages, "");
}

struct Kind {
    const char *name;
    std::string (*make)(size_t, uint32_t);
};
const Kind kinds[] = {
    {"text", text_data}, {"random", random_data}, {"runs", run_data}, {"binary", binary_data}};

TEST_F(Inflate, MatchesZlibAtEveryLevel)
{
    const size_t sizes[] = {0, 1, 3, 100, 4000, 32767, 32768, 32769, 65536, 100001};
    for (const Kind &k : kinds)
        for (size_t size : sizes) {
            std::string data = k.make(size, (uint32_t)size);
            for (int level = 0; level <= 9; level++) {
                SCOPED_TRACE(std::string(k.name) + " size " + std::to_string(size) + " level " +
                             std::to_string(level));
                expect_decoded(run(kvt::raw_deflate(data, level)), data);
            }
        }
}

TEST_F(Inflate, MatchesZlibWithEveryStrategy)
{
    const size_t sizes[] = {0, 1, 3, 100, 4000, 32768, 32769, 65536, 100001};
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
    struct {
        const Kind &kind;
        size_t size;
        int level;
        int strategy;
    } cases[] = {
        {kinds[0], 3 << 20, 6, Z_DEFAULT_STRATEGY}, {kinds[1], 1 << 20, 6, Z_DEFAULT_STRATEGY},
        {kinds[2], 2 << 20, 9, Z_RLE},              {kinds[3], 3 << 20, 1, Z_DEFAULT_STRATEGY},
        {kinds[0], 1 << 20, 6, Z_FIXED},            {kinds[3], 1 << 20, 0, Z_DEFAULT_STRATEGY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.kind.name) + " size " + std::to_string(c.size));
        std::string data = c.kind.make(c.size, 99);
        std::string stream = kvt::raw_deflate(data, c.level, c.strategy);
        expect_decoded(run(stream), data);
        for (size_t skip : {0, 1, 4093, 8191}) {
            SCOPED_TRACE("from file, skip " + std::to_string(skip));
            Outcome o = run_from_file(stream, skip);
            ASSERT_EQ(o.result, 0);
            ASSERT_TRUE(o.out == data);
            EXPECT_EQ(o.csize_left, 0);
            expect_whole_windows(o, data.size());
        }
    }
}

TEST_F(Inflate, StreamEndsExactlyWithItsLastBlock)
{
    struct {
        const Kind &kind;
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
            Outcome o = run(stream.substr(0, len));
            ASSERT_EQ(o.result, 1) << "cut to " << len << " of " << stream.size();
        }
        Outcome o = run_from_file(stream.substr(0, stream.size() - 1), 8000);
        EXPECT_EQ(o.result, 1);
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
    lit['a'] = 1;
    lit[256] = 2;
    lit[257] = 2;
    std::vector<unsigned> dist = {1, 2, 3, 4, 5, 6, 6};
    kvt::HuffmanCode lc = kvt::canonical_code(lit), dc = kvt::canonical_code(dist);
    for (int lead = 1; lead <= 8; lead++) {
        BitWriter w;
        w.block_header(true, 2).dynamic_header(lit, dist);
        for (int i = 0; i < lead; i++)
            w.literal(lc, 'a');
        w.match(lc, dc, 3, 1).end_of_block(lc);
        SCOPED_TRACE("padding bits " + std::to_string((8 - w.bit_length() % 8) % 8));
        expect_decoded(run(w.bytes()), std::string(lead + 3, 'a'));
    }
}

TEST_F(Inflate, InputAfterTheFinalBlockIsLeftUnread)
{
    std::string data = text_data(50000, 3);
    std::string stream = kvt::raw_deflate(data, 6);
    for (size_t extra : {1, 7, 8, 100}) {
        Outcome o = run(stream + std::string(extra, '\x55'));
        ASSERT_EQ(o.result, 0);
        EXPECT_TRUE(o.out == data);
        EXPECT_EQ(o.in_left, (int)extra);
        EXPECT_EQ(G.in_ptr, input_.data() + stream.size());
    }
}

TEST_F(Inflate, EmptyMemberIsBadData)
{
    Outcome o = run("");
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.csize_left, -1);
}

TEST_F(Inflate, OutputLeavesInWholeWindows)
{
    struct {
        size_t size;
        std::vector<size_t> chunks;
    } cases[] = {
        {0, {}},
        {5, {5}},
        {32768, {32768}},
        {32769, {32768, 1}},
        {65536, {32768, 32768}},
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
    first.block_header(true, 3).bits(0, 16);
    EXPECT_EQ(run(first.bytes()).result, 2);

    BitWriter later;
    later.stored_block(false, "abc");
    later.block_header(false, 1).literal(FL, 'x').end_of_block(FL);
    later.block_header(true, 3).bits(0, 16);
    Outcome o = run(later.bytes());
    EXPECT_EQ(o.result, 2);
    EXPECT_EQ(o.out, "") << "the window is not flushed after an error";
}

TEST_F(Inflate, StoredBlockLengthCheck)
{
    struct {
        uint16_t len;
        uint16_t nlen;
        std::string data;
        int result;
    } cases[] = {
        {0, 0xFFFF, "", 0},
        {5, 0xFFFA, "hello", 0},
        {5, 0xFFFB, "hello", 1},
        {5, 0x0005, "hello", 1},
        {0, 0x0000, "", 1},
        {0xFFFF, 0x0000, std::string(65535, 'q'), 0},
    };
    for (const auto &c : cases) {
        BitWriter w;
        w.stored_header(true, c.len, c.nlen).raw(c.data);
        Outcome o = run(w.bytes());
        EXPECT_EQ(o.result, c.result) << "LEN " << c.len << " NLEN " << c.nlen;
        if (c.result == 0) {
            EXPECT_TRUE(o.out == c.data);
            EXPECT_EQ(o.csize_left, 0);
        }
    }
}

TEST_F(Inflate, StoredBlockAfterBitsOfAnotherBlock)
{
    BitWriter w;
    w.block_header(false, 1).literal(FL, 'a').literal(FL, 'b').end_of_block(FL);
    w.stored_block(false, "cd");
    w.block_header(true, 1).literal(FL, 'e').end_of_block(FL);
    Outcome o = run(w.bytes());
    ASSERT_EQ(o.result, 0);
    EXPECT_EQ(o.out, "abcde");
    EXPECT_EQ(o.in_left, 0);
    EXPECT_EQ(o.csize_left, 0);
}

// Long enough after the bad code that running out of input cannot be the
// reason for the failure.
const std::string padding(40, '\0');

TEST_F(Inflate, InvalidLengthSymbolsAndDistanceCodes)
{
    for (unsigned sym : {286u, 287u}) {
        BitWriter w;
        w.block_header(true, 1).literal(FL, 'a').code(FL, sym).raw(padding);
        Outcome o = run(w.bytes());
        EXPECT_EQ(o.result, 1) << "fixed length symbol " << sym;
        EXPECT_GT(o.in_left, 0);
    }
    for (unsigned code : {30u, 31u}) {
        BitWriter w;
        w.block_header(true, 1).literal(FL, 'a').code(FL, 257).code(FD, code).raw(padding);
        Outcome o = run(w.bytes());
        EXPECT_EQ(o.result, 1) << "fixed distance code " << code;
        EXPECT_GT(o.in_left, 0);
    }

    // The same in a dynamic block whose codes give them patterns.
    std::vector<unsigned> lit(288, 0), dist(32, 0);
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
    std::vector<unsigned> lit(n_lit, 0);
    lit['a'] = 2;
    lit['b'] = 2;
    lit[256] = 2;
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
    std::vector<unsigned> cl(19);
    for (unsigned s = 0; s < 19; s++)
        cl[s] = s < 13 ? 4 : 5;
    return cl;
}

TEST_F(Inflate, DynamicHeaderCodes)
{
    struct Case {
        const char *name;
        std::function<void(BitWriter &)> header;  // after the block header
        int result;
        std::string messages;
    };
    auto lit_dist = [](std::vector<unsigned> lit, std::vector<unsigned> dist) {
        return [lit, dist](BitWriter &w) { w.dynamic_header(lit, dist); };
    };
    std::vector<unsigned> d2 = {1, 1};
    std::vector<unsigned> cl_over = default_cl();
    cl_over[0] = cl_over[1] = cl_over[2] = 1;
    std::vector<unsigned> cl_incomplete(19, 0);
    cl_incomplete[0] = cl_incomplete[1] = cl_incomplete[2] = 2;
    std::vector<unsigned> lit_over = small_lit();
    lit_over['c'] = 1;
    std::vector<unsigned> lit_incomplete(286, 0);
    lit_incomplete['a'] = 1;
    lit_incomplete[256] = 2;

    const Case cases[] = {
        {"code-length code over-subscribed",
         [&](BitWriter &w) {
             w.dynamic_header_raw(257, 1, cl_over, {});
         },
         2, ""},
        {"code-length code incomplete",
         [&](BitWriter &w) {
             w.dynamic_header_raw(257, 1, cl_incomplete, {}).raw(padding);
         },
         1, ""},
        {"code-length code empty",
         [&](BitWriter &w) {
             w.dynamic_header_raw(257, 1, std::vector<unsigned>(19, 0), {}, 4).raw(padding);
         },
         1, ""},
        {"literal/length code over-subscribed", lit_dist(lit_over, d2), 2, ""},
        {"literal/length code incomplete", lit_dist(lit_incomplete, d2), 1, LTree},
        {"literal/length code empty", lit_dist(std::vector<unsigned>(257, 0), d2), 1, LTree},
        {"distance code over-subscribed", lit_dist(small_lit(), {1, 1, 1}), 2, ""},
        {"distance code empty with length symbols", lit_dist(small_lit(258), {0}), 1, DTree},
    };
    for (const Case &c : cases) {
        for (int quiet : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + (quiet ? " quiet" : ""));
            G.opt_quiet = quiet;
            BitWriter w;
            w.block_header(true, 2);
            c.header(w);
            w.raw(padding);
            Outcome o = run(w.bytes());
            EXPECT_EQ(o.result, c.result);
            EXPECT_EQ(o.messages, quiet ? "" : c.messages);
            for (const kvt::Message &m : kvt::captured) {
                if (m.flags != 0) {
                    EXPECT_EQ(m.flags, (unsigned)OUT_TO_STDERR);
                }
            }
        }
    }
}

TEST_F(Inflate, DynamicBlocksThatAreAccepted)
{
    struct Case {
        const char *name;
        std::vector<unsigned> lit, dist;
        std::function<void(BitWriter &, const kvt::HuffmanCode &, const kvt::HuffmanCode &)> body;
        std::string out;
    };
    auto ab = [](BitWriter &w, const kvt::HuffmanCode &l, const kvt::HuffmanCode &) {
        w.literal(l, 'a').literal(l, 'b');
    };
    auto with_matches = [](BitWriter &w, const kvt::HuffmanCode &l, const kvt::HuffmanCode &d) {
        w.literal(l, 'a').literal(l, 'b').match(l, d, 3, 2).match(l, d, 258, 1);
    };

    std::vector<unsigned> full_lit = small_lit(288), full_dist(32, 0);
    full_dist[1] = 1;
    full_dist[0] = 1;
    std::vector<unsigned> incomplete_dist(30, 0);
    incomplete_dist[0] = incomplete_dist[1] = incomplete_dist[2] = 2;
    const std::string matched = with_match(with_match("ab", 3, 2), 258, 1);
    const Case cases[] = {
        {"257 literal lengths and no distance code", small_lit(257), {0}, ab, "ab"},
        {"288 and 32 lengths", full_lit, full_dist, with_matches, matched},
        {"incomplete distance code", small_lit(), incomplete_dist, with_matches, matched},
        {"single distance code of one bit", small_lit(), {1},
         [](BitWriter &w, const kvt::HuffmanCode &l, const kvt::HuffmanCode &d) {
             w.literal(l, 'a').match(l, d, 258, 1);
         },
         std::string(259, 'a')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kvt::HuffmanCode lc = kvt::canonical_code(c.lit), dc = kvt::canonical_code(c.dist);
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
    lit['a'] = lit['b'] = lit[255] = lit[256] = 2;
    kvt::HuffmanCode lc = kvt::canonical_code(lit);
    const std::vector<kvt::CodeLengthSymbol> lit_seq = {
        {16, 0},        // first symbol: three times the previous length, 0
        {18, 94 - 11},  // 3..96
        {2},
        {2},            // 97, 98
        {18, 138 - 11},
        {18, 18 - 11},  // 99..254
        {2},            // 255
    };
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
        for (int i = 0; i < 320; i++)
            w.bits(pattern ^ (uint32_t)(i & 1), 1);
        size_t header_bits = w.bit_length();
        w.raw(padding);
        Outcome o = run(w.bytes());
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.messages, LTree);
        EXPECT_GE((size_t)(input_.size() - o.in_left) * 8, header_bits - 7);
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
            std::string data = random_data(history, (uint32_t)history);
            BitWriter w;
            for (size_t at = 0; at < history; at += 65535)
                w.stored_block(false, data.substr(at, 65535));
            w.block_header(true, 1);
            std::string expected = data;
            for (unsigned d : distances)
                for (unsigned len : lengths) {
                    if (d > expected.size())
                        continue;
                    w.match(FL, FD, len, d);
                    expected = with_match(expected, len, d);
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
    far.block_header(true, 1).match(FL, FD, 258, 32768).end_of_block(FL);
    expect_decoded(run(far.bytes()), history + history.substr(0, 258));
}

TEST_F(Inflate, DistanceBeyondTheMemberReadsWhatTheWindowHolds)
{
    for (bool trailing : {false, true}) {
        for (unsigned i = 0; i < WSIZE; i++)
            G.window[i] = (uint8_t)(i * 7 + 3);
        std::string expected = "a";
        for (unsigned i = 0; i < 10; i++)
            expected += (char)(uint8_t)(((1 - 100 + WSIZE + i) & (WSIZE - 1)) * 7 + 3);
        BitWriter w;
        w.block_header(true, 1).literal(FL, 'a').match(FL, FD, 10, 100).end_of_block(FL);
        Outcome o = run(w.bytes() + (trailing ? padding : ""));
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.out, expected) << (trailing ? "fast loop" : "byte path");
    }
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
        std::string s = sound[round % sound.size()];
        switch (round % 4) {
        case 0:
            for (int i = 1 + rng() % 3; i > 0; i--)
                s[rng() % s.size()] ^= (char)(1 << (rng() % 8));
            break;
        case 1:
            s[rng() % s.size()] = (char)rng();
            break;
        case 2:
            s.resize(rng() % s.size());
            if (!s.empty())
                s[rng() % s.size()] ^= 0x10;
            break;
        default:
            s = random_data(1 + rng() % 2000, rng());
            break;
        }
        Outcome o = run(s);
        ASSERT_TRUE(o.result >= 0 && o.result <= 2) << "round " << round << " result " << o.result;
        results[o.result]++;
        inflate_free();  // the fixed tables stay cached by design
        ASSERT_TRUE(allocs.live.empty()) << "round " << round;
    }
    EXPECT_GT(results[1], 1000);
    EXPECT_GT(results[2], 10);
}

TEST_F(Inflate, FixedTablesAreBuiltOncePerRun)
{
    BitWriter w;
    w.block_header(true, 1).literal(FL, 'q').end_of_block(FL);
    ASSERT_EQ(run(w.bytes()).result, 0);
    huff_entry *lit = G.fixed_lit_table;
    ASSERT_NE(lit, nullptr);
    ASSERT_NE(G.fixed_dist_table, nullptr);
    EXPECT_EQ(G.fixed_lit_bits, 7u);
    EXPECT_EQ(G.fixed_dist_bits, 5u);
    int calls = allocs.calls;
    expect_decoded(run(w.bytes()), "q");
    EXPECT_EQ(G.fixed_lit_table, lit);
    EXPECT_EQ(allocs.calls, calls);

    EXPECT_EQ(inflate_free(), 0);
    EXPECT_EQ(G.fixed_lit_table, nullptr);
    EXPECT_EQ(G.fixed_dist_table, nullptr);
    EXPECT_TRUE(allocs.live.empty());
    EXPECT_EQ(inflate_free(), 0);
}

TEST_F(Inflate, OutOfMemoryLeavesNothingAllocated)
{
    // Dynamic blocks: fail each table allocation of a run in turn.
    std::string data = text_data(40000, 4);
    std::string stream = kvt::raw_deflate(data, 6);
    expect_decoded(run(stream), data);
    int total = allocs.calls;
    ASSERT_GE(total, 3);
    for (int fail = 1; fail <= total; fail++) {
        allocs = Allocs{};
        allocs.fail_at = fail;
        Outcome o = run(stream);
        EXPECT_EQ(o.result, 3) << "failing call " << fail;
        EXPECT_TRUE(allocs.live.empty()) << "failing call " << fail;
    }

    // Fixed tables: a failed build caches nothing, and the next fixed
    // block builds them afresh.
    BitWriter w;
    w.block_header(true, 1).literal(FL, 'q').end_of_block(FL);
    for (int fail : {1, 2}) {
        allocs = Allocs{};
        allocs.fail_at = fail;
        EXPECT_EQ(run(w.bytes()).result, 3);
        EXPECT_EQ(G.fixed_lit_table, nullptr);
        EXPECT_TRUE(allocs.live.empty());
    }
    allocs.fail_at = 0;
    expect_decoded(run(w.bytes()), "q");
}

TEST_F(Inflate, OutOfMemoryIsStatusSixForTheMember)
{
    std::string data = text_data(20000, 6);
    std::string stream = kvt::raw_deflate(data, 6);
    input_.assign(stream.begin(), stream.end());
    G.opt_test = 1;
    G.opt_quiet = 1;
    G.cur_local.method = 8;
    G.cur_local.crc = kvt::crc_of(data);
    G.cur_local.uncompressed_size = (uint32_t)data.size();
    member_.file_mode = 0100644;
    snprintf(G.filename, sizeof G.filename, "%s", "member.txt");
    G.in_ptr = input_.data();
    G.in_count = (int)input_.size();
    G.csize_left = (int64_t)input_.size();
    allocs.fail_at = 2;
    EXPECT_EQ(extract_one_member(), STATUS_MEM_DECOMP);
    EXPECT_NE(kvt::captured_messages().find("not enough memory to inflate"), std::string::npos)
        << kvt::captured_messages();
    EXPECT_TRUE(allocs.live.empty());
}

}  // namespace
