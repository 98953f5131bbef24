// The ZIP64 extended-information block: which fields it replaces, in which
// order, and what a short, missing or overrunning block gives.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "archive/archive.h"
#include "support/zip_writer.h"

using namespace kvt;

namespace {

// Feeds hand-built extra fields to ef_scan_for_zip64 and checks its result code together with the
// variables it writes through pointers. The main test is a table: a row sets the sizes and offset
// as a header would state them, runs the scan and compares the three values, so it also shows
// which of them stayed untouched. The later tests cover null pointers and the byte order of
// makeint64.
const uint64_t S = 0xFFFFFFFF;  // a saturated 32-bit field

// The pointer borrows the string's buffer, so the string must outlive the call. Its length has to
// be passed separately, as the fields contain zero bytes.
const uint8_t *bytes_of(const std::string &s)
{
    return reinterpret_cast<const uint8_t *>(s.data());
}

TEST(Zip64Extra, ReplacesOnlyTheSaturatedFieldsInTheFormatsOrder)
{
    // High and low halves are both set and differ from value to value, so a value from the wrong
    // slot or one cut to 32 bits shows: 0x200000002 would come out as 2.
    const std::string three = le64(0x100000001) + le64(0x200000002) + le64(0x300000003);
    const std::string two = le64(0x100000001) + le64(0x200000002);
    const std::string one = le64(0x100000001);
    const struct {
        const char *what;
        std::string field;
        uint64_t usize, csize, offset;  // before the scan
        int result;
        uint64_t want_usize, want_csize, want_offset;
    } cases[] = {
        {"all three", extra_block(1, three), S, S, S, ZIP64_FOUND, 0x100000001, 0x200000002,
         0x300000003},
        {"compressed size and offset", extra_block(1, two), 5, S, S, ZIP64_FOUND, 5, 0x100000001,
         0x200000002},
        {"offset alone", extra_block(1, one), 5, 6, S, ZIP64_FOUND, 5, 6, 0x100000001},
        {"uncompressed size alone", extra_block(1, one), S, 6, 7, ZIP64_FOUND, 0x100000001, 6, 7},
        {"nothing saturated: the block is only noted", extra_block(1, three), 5, 6, 7,
         ZIP64_FOUND, 5, 6, 7},
        {"block behind another one",
         extra_timestamp(1, {77}) + extra_block(1, two), S, S, 7, ZIP64_FOUND, 0x100000001,
         0x200000002, 7},
        {"block longer than needed", extra_block(1, three + "ab"), 5, S, 7, ZIP64_FOUND, 5,
         0x100000001, 7},
        {"no block", extra_timestamp(1, {77}), S, S, S, ZIP64_NONE, S, S, S},
        {"empty field", "", S, S, S, ZIP64_NONE, S, S, S},
        {"short block: second value missing", extra_block(1, one), S, S, 7, ZIP64_SHORT,
         0x100000001, S, 7},
        {"short block: 7 bytes", extra_block(1, one.substr(0, 7)), S, 6, 7, ZIP64_SHORT, S, 6, 7},
        // The stated size runs past the field: what is there is used.
        {"overrunning block, enough there", le16(1) + le16(40) + one, 5, S, 7, ZIP64_FOUND, 5,
         0x100000001, 7},
        {"overrunning block, too little there", le16(1) + le16(40) + one, S, S, 7, ZIP64_SHORT,
         0x100000001, S, 7},
        // Another block that overruns the field hides nothing behind it.
        {"other block overrunning", le16(0x5455) + le16(200) + extra_block(1, three), S, S, S,
         ZIP64_NONE, S, S, S},
        {"three bytes", std::string("\1\0\0", 3), S, S, S, ZIP64_NONE, S, S, S},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The scan writes through the pointers, so it gets copies and the row stays as it was.
        uint64_t usize = c.usize, csize = c.csize, offset = c.offset;
        EXPECT_EQ(ef_scan_for_zip64(bytes_of(c.field), (unsigned)c.field.size(), &usize, &csize,
                                    &offset),
                  c.result);
        // Compared for ZIP64_SHORT too: with both sizes saturated and one value present, the first
        // becomes 0x100000001 and the second stays S.
        EXPECT_EQ(usize, c.want_usize);
        EXPECT_EQ(csize, c.want_csize);
        EXPECT_EQ(offset, c.want_offset);
    }
}

// A local header has no offset field: its block holds the two sizes only.
TEST(Zip64Extra, LocalBlockHasNoOffset)
{
    // 0x40 would fit a 32-bit field; it is taken because csize is saturated, not because the value
    // is large.
    const std::string field = extra_block(1, le64(0x500000000) + le64(0x40));
    uint64_t usize = S, csize = S;
    EXPECT_EQ(ef_scan_for_zip64(bytes_of(field), (unsigned)field.size(), &usize, &csize, nullptr),
              ZIP64_FOUND);
    EXPECT_EQ(usize, 0x500000000u);
    EXPECT_EQ(csize, 0x40u);
}

TEST(Zip64Extra, NullFieldIsNoBlock)
{
    uint64_t usize = S;
    // The length of 20 must not lead to a read when the pointer is null.
    EXPECT_EQ(ef_scan_for_zip64(nullptr, 20, &usize, nullptr, nullptr), ZIP64_NONE);
    EXPECT_EQ(usize, S);
}

TEST(Zip64Extra, MakeInt64IsLittleEndian)
{
    // The last byte has its top bit set and must land in bits 56 to 63.
    const uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 0x88};
    EXPECT_EQ(makeint64(b), 0x8807060504030201u);
}

}  // namespace
