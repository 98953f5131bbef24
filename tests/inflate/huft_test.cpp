// Huffman decoding tables: results, first-level sizes, placeholders,
// sub-tables against the canonical codes, the end-of-block rule, and
// memory on every way out.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "support/bit_writer.h"
#include "inflate/deflate_tables.h"
#include "inflate/huft.h"
#include "counting_alloc.h"

namespace {

struct Decoded {
    bool invalid = false;
    unsigned tag = 0;
    unsigned value = 0;
    unsigned used = 0;    // bits consumed
    unsigned looked = 0;  // bits the lookups indexed with
};

// Walks the tables with the stream bits (first bit lowest), as the decoder
// does.
Decoded walk(const huff_entry *table, unsigned bits, uint32_t stream)
{
    Decoded d;
    const huff_entry *e = table + (stream & mask_bits[bits]);
    d.looked = bits;
    while (e->tag > TAG_LITERAL) {
        if (e->tag == TAG_INVALID) {
            d.invalid = true;
            d.value = e->value;
            return d;
        }
        unsigned sub = e->tag - TAG_LITERAL;
        d.used += e->used_bits;
        stream >>= e->used_bits;
        d.looked = d.used + sub;
        e = e->subtable + (stream & mask_bits[sub]);
    }
    d.tag = e->tag;
    d.value = e->value;
    d.used += e->used_bits;
    return d;
}

// The stream bits of a code sent most significant bit first.
uint32_t stream_of(uint32_t code, unsigned len)
{
    uint32_t s = 0;
    for (unsigned i = 0; i < len; i++)
        s |= ((code >> (len - 1 - i)) & 1) << i;
    return s;
}

std::vector<uint32_t> lengths_of(const std::vector<unsigned> &v)
{
    return std::vector<uint32_t>(v.begin(), v.end());
}

class Huft : public testing::Test {
protected:
    void SetUp() override
    {
        allocs = Allocs{};
        huft_set_allocator(counting_alloc, counting_free);
    }
    void TearDown() override
    {
        huft_set_allocator(nullptr, nullptr);
        EXPECT_TRUE(allocs.live.empty()) << allocs.live.size() << " blocks left";
    }

    int build(const std::vector<unsigned> &len, unsigned s, const uint16_t *base,
              const uint16_t *extra, unsigned *bits)
    {
        std::vector<uint32_t> l = lengths_of(len);
        return huft_build(l.data(), (unsigned)l.size(), s, base, extra, &table_, bits);
    }

    // Every stream pattern as long as the longest code decodes either to
    // the symbol whose canonical code it begins with, consuming exactly that
    // code's length, or, where no code begins it, as invalid; decoding the
    // end-of-block code never looks at bits past it.
    void expect_decodes(const std::vector<unsigned> &len, unsigned s, const uint16_t *base,
                        const uint16_t *extra, unsigned bits)
    {
        kvt::HuffmanCode c = kvt::canonical_code(len);
        unsigned longest = *std::max_element(len.begin(), len.end());
        std::map<std::pair<unsigned, uint32_t>, unsigned> by_code;
        uint64_t covered = 0;
        for (unsigned sym = 0; sym < len.size(); sym++)
            if (len[sym] != 0) {
                by_code[{len[sym], stream_of(c.code[sym], len[sym])}] = sym;
                covered += 1ull << (longest - len[sym]);
            }
        uint64_t invalid = 0;
        for (uint32_t p = 0; p < (1u << longest); p++) {
            Decoded d = walk(table_, bits, p);
            if (d.invalid) {
                invalid++;
                continue;
            }
            auto it = by_code.find({d.used, p & mask_bits[d.used]});
            ASSERT_NE(it, by_code.end()) << "pattern " << p << " consumed " << d.used;
            unsigned sym = it->second;
            unsigned want_tag = sym >= s ? extra[sym - s] : sym < 256 ? (unsigned)TAG_LITERAL : (unsigned)TAG_END;
            ASSERT_NE(want_tag, TAG_INVALID) << "symbol " << sym << " marked invalid decoded";
            ASSERT_EQ(d.tag, want_tag) << "symbol " << sym;
            ASSERT_EQ(d.value, sym < s ? sym : base[sym - s]) << "symbol " << sym;
            if (sym == 256) {
                ASSERT_EQ(d.looked, len[sym]) << "end-of-block lookups";
            }
        }
        // Symbols marked invalid by their extra bits count as invalid too.
        uint64_t marked = 0;
        for (unsigned sym = s; sym < len.size(); sym++)
            if (len[sym] != 0 && extra[sym - s] == TAG_INVALID)
                marked += 1ull << (longest - len[sym]);
        EXPECT_EQ(invalid, (1ull << longest) - covered + marked);
    }

    huff_entry *table_ = nullptr;
};

std::vector<unsigned> fixed_lengths()
{
    std::vector<unsigned> len(288);
    for (unsigned i = 0; i < 288; i++)
        len[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    return len;
}

TEST_F(Huft, FixedLiteralCodeKeepsSevenBits)
{
    unsigned bits = 7;
    ASSERT_EQ(build(fixed_lengths(), 257, length_base, length_extra, &bits), HUFT_COMPLETE);
    EXPECT_EQ(bits, 7u);
    expect_decodes(fixed_lengths(), 257, length_base, length_extra, bits);
    huft_free(table_);
}

TEST_F(Huft, ThirtyFiveBitCodesLeaveTwoInvalidPatterns)
{
    std::vector<unsigned> len(30, 5);
    unsigned bits = 5;
    ASSERT_EQ(build(len, 0, dist_base, dist_extra, &bits), HUFT_INCOMPLETE);
    EXPECT_EQ(bits, 5u);
    expect_decodes(len, 0, dist_base, dist_extra, bits);
    EXPECT_EQ(table_[stream_of(30, 5)].tag, TAG_INVALID);
    EXPECT_EQ(table_[stream_of(31, 5)].tag, TAG_INVALID);
    EXPECT_EQ(table_[stream_of(29, 5)].tag, 13);
    EXPECT_EQ(table_[stream_of(29, 5)].value, 24577);
    huft_free(table_);
}

TEST_F(Huft, OverSubscribedCodeBuildsNothing)
{
    huff_entry sentinel;
    table_ = &sentinel;
    unsigned bits = 7;
    EXPECT_EQ(build({1, 1, 1}, 19, nullptr, nullptr, &bits), HUFT_OVERSUBSCRIBED);
    EXPECT_EQ(table_, &sentinel);
    EXPECT_EQ(allocs.calls, 0);
    // Over-subscribed only at a longer length.
    EXPECT_EQ(build({1, 2, 3, 3, 3}, 19, nullptr, nullptr, &bits), HUFT_OVERSUBSCRIBED);
    EXPECT_EQ(table_, &sentinel);
    EXPECT_EQ(allocs.calls, 0);
}

TEST_F(Huft, FirstLevelBitsFollowTheLengths)
{
    struct {
        std::vector<unsigned> len;
        unsigned requested;
        unsigned expected;
    } cases[] = {
        {{1, 2, 3, 4, 5, 6, 6}, 9, 6},   // lowered to the longest length
        {{3, 3, 3, 3, 3, 3, 3, 3}, 1, 3},  // raised to the shortest length
        // Three 2-bit codes leave room in a 2-bit table, so the table grows
        // a bit; the limit is checked only after that step.
        {{2, 2, 2, 3, 3}, 2, 3},
        {{2, 2, 2, 2}, 1, 2},
    };
    for (const auto &c : cases) {
        unsigned bits = c.requested;
        ASSERT_EQ(build(c.len, 19, nullptr, nullptr, &bits), HUFT_COMPLETE);
        EXPECT_EQ(bits, c.expected) << "requested " << c.requested;
        expect_decodes(c.len, 19, nullptr, nullptr, bits);
        huft_free(table_);
    }
}

TEST_F(Huft, EmptyCodeAndSingleOneBitCode)
{
    unsigned bits = 9;
    table_ = (huff_entry *)&bits;
    EXPECT_EQ(build(std::vector<unsigned>(30, 0), 0, dist_base, dist_extra, &bits), HUFT_COMPLETE);
    EXPECT_EQ(table_, nullptr);
    EXPECT_EQ(bits, 0u);
    EXPECT_EQ(allocs.calls, 0);
    EXPECT_EQ(huft_free(nullptr), 0);

    std::vector<unsigned> one(19, 0);
    one[5] = 1;
    bits = 7;
    ASSERT_EQ(build(one, 19, nullptr, nullptr, &bits), HUFT_COMPLETE);
    EXPECT_EQ(bits, 1u);
    EXPECT_EQ(table_[0].tag, TAG_LITERAL);
    EXPECT_EQ(table_[0].value, 5);
    EXPECT_EQ(table_[1].tag, TAG_INVALID);
    EXPECT_EQ(table_[1].value, 5);  // the placeholder keeps the real symbol
    huft_free(table_);
}

// A complete code of n symbols with lengths up to max_len, made by
// splitting random leaves of a code tree.
std::vector<unsigned> random_complete_code(std::mt19937 &rng, unsigned n, unsigned max_len)
{
    std::vector<unsigned> leaves = {0};
    while (leaves.size() < n) {
        size_t i = rng() % leaves.size();
        if (leaves[i] >= max_len)
            continue;
        unsigned d = ++leaves[i];
        leaves.push_back(d);
    }
    return leaves;
}

TEST_F(Huft, LongCodesDecodeThroughSubTables)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 40; round++) {
        bool literal_code = round % 2 == 0;
        unsigned n = literal_code ? 286 : 30;
        std::vector<unsigned> leaves = random_complete_code(rng, literal_code ? 240 : 24, 15);
        // Spread the code lengths over random symbols; the rest get none.
        std::vector<unsigned> len(n, 0);
        std::vector<unsigned> syms(n);
        for (unsigned i = 0; i < n; i++)
            syms[i] = i;
        std::shuffle(syms.begin(), syms.end(), rng);
        for (size_t i = 0; i < leaves.size(); i++)
            len[syms[i]] = leaves[i];
        bool drop_one = round % 4 == 1;
        unsigned dropped = syms[0];
        if (drop_one)
            len[dropped] = 0;

        unsigned bits = literal_code ? lit_first_bits : dist_first_bits;
        const uint16_t *base = literal_code ? length_base : dist_base;
        const uint16_t *extra = literal_code ? length_extra : dist_extra;
        int r = build(len, literal_code ? 257 : 0, base, extra, &bits);
        unsigned longest = *std::max_element(len.begin(), len.end());
        EXPECT_EQ(r, drop_one && longest > 1 ? HUFT_INCOMPLETE : HUFT_COMPLETE) << "round " << round;
        expect_decodes(len, literal_code ? 257 : 0, base, extra, bits);
        bool has_link = false;
        for (unsigned i = 0; i < (1u << bits); i++)
            has_link |= table_[i].tag > TAG_LITERAL && table_[i].tag != TAG_INVALID;
        if (longest > bits) {
            EXPECT_TRUE(has_link) << "round " << round;
        }
        huft_free(table_);
        table_ = nullptr;
    }
}

TEST_F(Huft, IncompleteCodeMarksEveryFreePattern)
{
    // Symbols 0..3 take the codes 00, 010, 011 and 1000: every pattern from
    // 1001 on is free and must decode as invalid, wherever the first level
    // ends.
    std::vector<unsigned> len = {2, 3, 3, 4, 0, 0, 0};
    for (unsigned requested : {1u, 2u, 3u, 4u}) {
        unsigned bits = requested;
        ASSERT_EQ(build(len, 19, nullptr, nullptr, &bits), HUFT_INCOMPLETE);
        expect_decodes(len, 19, nullptr, nullptr, bits);
        EXPECT_TRUE(walk(table_, bits, stream_of(0xF, 4)).invalid);
        EXPECT_TRUE(walk(table_, bits, stream_of(0x9, 4)).invalid);
        huft_free(table_);
    }
}

TEST_F(Huft, EndOfBlockCodeEndsItsTable)
{
    // End-of-block 7 bits long, the longest codes 10 bits: a 9-bit first
    // level would make decoding it look at two bits past its end.
    std::vector<unsigned> len(277, 0);
    for (unsigned sym = 0; sym < 240; sym++)
        len[sym] = 8;
    for (unsigned sym = 240; sym < 256; sym++)
        len[sym] = 9;
    len[256] = 7;
    for (unsigned sym = 257; sym < 261; sym++)
        len[sym] = 9;
    for (unsigned sym = 261; sym < 277; sym++)
        len[sym] = 10;
    unsigned bits = 9;
    ASSERT_EQ(build(len, 257, length_base, length_extra, &bits), HUFT_COMPLETE);
    EXPECT_EQ(bits, 7u);
    expect_decodes(len, 257, length_base, length_extra, bits);
    huft_free(table_);
}

TEST_F(Huft, FailedAllocationAtAnyTableLeavesNothing)
{
    std::mt19937 rng(5);
    std::vector<unsigned> len = random_complete_code(rng, 286, 15);
    len.resize(286, 0);
    unsigned bits = lit_first_bits;
    ASSERT_EQ(build(len, 257, length_base, length_extra, &bits), HUFT_COMPLETE);
    int tables = allocs.calls;
    ASSERT_GE(tables, 3) << "the code should need sub-tables";
    EXPECT_EQ(huft_free(table_), 0);
    EXPECT_TRUE(allocs.live.empty());

    for (int fail = 1; fail <= tables; fail++) {
        allocs = Allocs{};
        allocs.fail_at = fail;
        bits = lit_first_bits;
        EXPECT_EQ(build(len, 257, length_base, length_extra, &bits), HUFT_NO_MEMORY)
            << "failing call " << fail;
        EXPECT_TRUE(allocs.live.empty()) << "failing call " << fail;
    }
}

TEST_F(Huft, FreeFollowsTheWholeChain)
{
    std::vector<unsigned> len = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15};
    unsigned bits = 3;
    ASSERT_EQ(build(len, 19, nullptr, nullptr, &bits), HUFT_COMPLETE);
    EXPECT_GE(allocs.live.size(), 5u);
    expect_decodes(len, 19, nullptr, nullptr, bits);
    huft_free(table_);
    EXPECT_TRUE(allocs.live.empty());
}

}  // namespace
