// CRC-32: known values, agreement of the wide and the byte-wise loops at
// every split, the null and empty cases, and the table's lifetime.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "front/run_state.h"
#include "inflate/crc32.h"
#include "inflate/crc32_clmul.h"
#include "support/zip_writer.h"

namespace {

// The definition, one bit at a time.
uint32_t bitwise_crc(const uint8_t *p, size_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    while (n--) {
        c ^= *p++;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

uint32_t crc_str(uint32_t crc, const std::string &s)
{
    return crc32(crc, (const uint8_t *)s.data(), s.size());
}

class Crc : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(get_crc_table(), nullptr); }
    void TearDown() override { G.crc_table = get_crc_table(); }
};

TEST_F(Crc, KnownValues)
{
    struct {
        std::string data;
        uint32_t crc;
    } cases[] = {
        {"", 0x00000000u},
        {"a", 0xE8B7BE43u},
        {"abc", 0x352441C2u},
        {"123456789", 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
        {std::string(32, '\0'), 0x190A55ADu},
        {std::string(32, '\xff'), 0xFF6CAB0Bu},
    };
    for (const auto &c : cases)
        EXPECT_EQ(crc_str(0, c.data), c.crc) << '"' << c.data << '"';
}

// Folding is taken where the processor has carry-less multiplication and
// nowhere else, and never in a build kept to the portable table loop: off
// x86, and on an x86 without it (CI runs these tests under an emulated one,
// with KARVEX_TEST_CRC_PATH=portable to make sure the setting holds), the
// table loops alone must give every value here.
TEST_F(Crc, FoldingOnlyWhereTheProcessorHasIt)
{
#ifdef KARVEX_PORTABLE
    const bool portable = true;
#else
    const bool portable = false;
#endif
#if defined(__x86_64__) || defined(__i386__)
    const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
#else
    const bool has = false;
#endif
    EXPECT_EQ(crc32_can_fold() != 0, has && !portable);
    if (const char *want = getenv("KARVEX_TEST_CRC_PATH")) {
        EXPECT_EQ(crc32_can_fold() != 0, std::string(want) == "fold")
            << "KARVEX_TEST_CRC_PATH=" << want;
    }
    std::mt19937 rng(11);
    std::vector<uint8_t> buf(1 << 16);
    for (auto &b : buf)
        b = (uint8_t)rng();
    for (size_t n : {64u, 65u, 127u, 128u, 4096u, 65536u})
        EXPECT_EQ(crc32(0, buf.data(), n), bitwise_crc(buf.data(), n)) << n;
}

TEST_F(Crc, EverySplitOfUpTo17Bytes)
{
    const std::string text = "123456789abcdefghXYZ";
    for (size_t n = 0; n <= 17; n++) {
        std::string d = text.substr(0, n);
        uint32_t whole = bitwise_crc((const uint8_t *)d.data(), n);
        ASSERT_EQ(kvt::crc_of(d), whole);
        for (size_t s = 0; s <= n; s++) {
            uint32_t c = crc_str(crc_str(0, d.substr(0, s)), d.substr(s));
            EXPECT_EQ(c, whole) << "length " << n << " split " << s;
        }
    }
}

TEST_F(Crc, PiecesAtEveryAlignmentMatchTheDefinition)
{
    std::mt19937 rng(7);
    std::vector<uint8_t> buf(4099);
    for (auto &b : buf)
        b = (uint8_t)rng();
    uint32_t whole = bitwise_crc(buf.data(), buf.size());
    EXPECT_EQ(crc32(0, buf.data(), buf.size()), whole);
    // Start the wide loop at every offset into a 16-byte block and cut the
    // rest into pieces of every size up to 40 bytes.
    for (size_t piece = 1; piece <= 40; piece++) {
        uint32_t c = 0;
        for (size_t at = 0; at < buf.size(); at += piece)
            c = crc32(c, buf.data() + at, std::min(piece, buf.size() - at));
        EXPECT_EQ(c, whole) << "pieces of " << piece;
    }
    for (size_t off = 0; off < 16; off++)
        EXPECT_EQ(crc32(0, buf.data() + off, 1000), bitwise_crc(buf.data() + off, 1000))
            << "offset " << off;
}

// Long runs take the folding path where the processor has it: every
// length across its thresholds, and pieces that start it mid-stream.
TEST_F(Crc, LongRunsMatchTheDefinition)
{
    std::mt19937 rng(11);
    std::vector<uint8_t> buf(70000);
    for (auto &b : buf)
        b = (uint8_t)rng();
    for (size_t n = 0; n <= 300; n++)
        ASSERT_EQ(crc32(0, buf.data() + 3, n), bitwise_crc(buf.data() + 3, n)) << "length " << n;
    uint32_t whole = bitwise_crc(buf.data(), buf.size());
    EXPECT_EQ(crc32(0, buf.data(), buf.size()), whole);
    for (size_t piece : {63, 64, 65, 127, 128, 200, 4096, 32768}) {
        uint32_t c = 0;
        for (size_t at = 0; at < buf.size(); at += piece)
            c = crc32(c, buf.data() + at, std::min(piece, buf.size() - at));
        EXPECT_EQ(c, whole) << "pieces of " << piece;
    }
}

TEST_F(Crc, NullBufferAndZeroLength)
{
    const uint8_t byte = 'x';
    for (uint32_t crc : {0u, 1u, 0xCBF43926u, 0xFFFFFFFFu}) {
        EXPECT_EQ(crc32(crc, nullptr, 0), 0u);
        EXPECT_EQ(crc32(crc, nullptr, 17), 0u);
        EXPECT_EQ(crc32(crc, &byte, 0), crc);
    }
}

TEST_F(Crc, TableIsBuiltOnceAndAgainAfterFree)
{
    const uint32_t *t = get_crc_table();
    EXPECT_EQ(get_crc_table(), t);
    for (uint32_t i = 0; i < 256; i++) {
        uint8_t b = (uint8_t)i;
        // The entry is the register after shifting the byte through: the
        // CRC of that byte with the preset and the final inversion undone.
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        ASSERT_EQ(t[i], c) << i;
        ASSERT_EQ(crc32(0, &b, 1), bitwise_crc(&b, 1));
    }
    EXPECT_EQ(t[1], 0x77073096u);
    EXPECT_EQ(t[255], 0x2D02EF8Du);

    free_crc_table();
    free_crc_table();  // a second free finds nothing to do
    const uint32_t *again = get_crc_table();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again[1], 0x77073096u);
    EXPECT_EQ(crc_str(0, "123456789"), 0xCBF43926u);
}

}  // namespace
