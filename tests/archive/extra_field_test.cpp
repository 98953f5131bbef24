/*
 * Tests the scan of an extra field for times and owner IDs. Small builders assemble fields byte by
 * byte, little-endian, and a table pairs each field with the flags, times and IDs expected from
 * ef_scan_for_izux. The outputs are filled with marker values before a scan, so a check also shows
 * which of them the scan left untouched. Two further tests cover absent input and absent outputs.
 */
#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "archive/archive.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Low byte first; bits above the low 16 are dropped.
void put16(Bytes &b, unsigned v)
{
    b.push_back(v & 0xFF);
    b.push_back((v >> 8) & 0xFF);
}

// The low half goes first, so the four bytes come out little-endian as well.
void put32(Bytes &b, uint32_t v)
{
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// One block: ID, stated size (the data length unless given), data.
Bytes block(unsigned id, const Bytes &data, int stated = -1)
{
    Bytes b;
    put16(b, id);
    // A stated size may disagree with the data: 100 over 4 bytes makes a block that claims to run
    // past the field's end.
    put16(b, stated < 0 ? (unsigned)data.size() : (unsigned)stated);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// The flags and the number of times are independent, so a block can promise more than it holds:
// flags 0x03 with one time gives 5 bytes, with the access time missing.
Bytes stamp(uint8_t flags, std::vector<uint32_t> times)
{
    Bytes d{flags};
    for (uint32_t t : times)
        put32(d, t);
    return d;
}

// Access time comes first here, while in a stamp the modification time does. Without a uid the
// block is 8 bytes long, with uid and gid 12.
Bytes old_unix(uint32_t atime, uint32_t mtime, int uid = -1, int gid = -1)
{
    Bytes d;
    put32(d, atime);
    put32(d, mtime);
    if (uid >= 0) {
        put16(d, uid);
        put16(d, gid);
    }
    return d;
}

Bytes owner(unsigned uid, unsigned gid)
{
    Bytes d;
    put16(d, uid);
    put16(d, gid);
    return d;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (const Bytes &p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

// Differs from -1, which one case expects as a real time, and from the other times used in the
// table.
const int32_t kUnset = -7;  // what the times block holds before the scan
const uint16_t kNoId = 0xEEEE;

// One field and what its scan must leave behind: want is the returned flags, and the times and IDs
// hold the marker where nothing may be written. A nonzero central passes the field as one from the
// central directory.
struct EfCase {
    const char *what;
    Bytes field;
    int central;
    unsigned want;
    int32_t atime, mtime, ctime;
    uint16_t uid, gid;
};

TEST(ExtraFieldTest, Cases)
{
    // In want, bit 0 stands for the modification time, bit 1 for access, bit 2 for creation and
    // 0x100 for the IDs. The times in a stamp follow that bit order, but the expected columns
    // start with access: stamp(0x03, {1000, 2000}) expects atime 2000 and mtime 1000. Flags and
    // written values can differ: an old Unix block followed by an owner block leaves times 11 and
    // 22 written but returns only 0x100.
    const EfCase cases[] = {
        {"stamp, both times", block(EF_ID_TIMESTAMP, stamp(0x03, {1000, 2000})), 0, 0x03, 2000, 1000, kUnset, kNoId, kNoId},
        {"stamp, size 5 drops access", block(EF_ID_TIMESTAMP, stamp(0x03, {1000})), 0, 0x01, kUnset, 1000, kUnset, kNoId, kNoId},
        {"stamp, all three", block(EF_ID_TIMESTAMP, stamp(0x07, {1, 2, 3})), 0, 0x07, 2, 1, 3, kNoId, kNoId},
        {"stamp, central reads mtime only", block(EF_ID_TIMESTAMP, stamp(0x07, {1})), 1, 0x07, kUnset, 1, kUnset, kNoId, kNoId},
        {"stamp, creation only", block(EF_ID_TIMESTAMP, stamp(0x04, {9})), 0, 0x04, kUnset, kUnset, 9, kNoId, kNoId},
        {"stamp, access too short", block(EF_ID_TIMESTAMP, Bytes{0x02, 1, 2, 3}), 0, 0x00, kUnset, kUnset, kUnset, kNoId, kNoId},
        {"stamp, mtime too short", block(EF_ID_TIMESTAMP, Bytes{0x01, 1, 2}), 0, 0x00, kUnset, kUnset, kUnset, kNoId, kNoId},
        {"stamp, high flag bits kept", block(EF_ID_TIMESTAMP, stamp(0x83, {5, 6})), 0, 0x83, 6, 5, kUnset, kNoId, kNoId},
        {"stamp, negative time", block(EF_ID_TIMESTAMP, stamp(0x01, {0xFFFFFFFF})), 0, 0x01, kUnset, -1, kUnset, kNoId, kNoId},
        {"old unix with owner", block(EF_ID_UNIX_OLD, old_unix(11, 22, 33, 44)), 0, 0x103, 11, 22, kUnset, 33, 44},
        {"old unix without owner", block(EF_ID_UNIX_OLD, old_unix(11, 22)), 0, 0x03, 11, 22, kUnset, kNoId, kNoId},
        {"old unix too short", block(EF_ID_UNIX_OLD, Bytes{1, 2, 3, 4, 5, 6, 7}), 0, 0x00, kUnset, kUnset, kUnset, kNoId, kNoId},
        {"old unix after stamp ignored",
         cat({block(EF_ID_TIMESTAMP, stamp(0x01, {100})), block(EF_ID_UNIX_OLD, old_unix(11, 22, 33, 44))}), 0, 0x01,
         kUnset, 100, kUnset, kNoId, kNoId},
        {"owner", block(EF_ID_UNIX_OWNER, owner(0x01F4, 0x0064)), 0, 0x100, kUnset, kUnset, kUnset, 500, 100},
        {"owner too short", block(EF_ID_UNIX_OWNER, Bytes{1, 2, 3}), 0, 0x00, kUnset, kUnset, kUnset, kNoId, kNoId},
        {"old unix then owner",
         cat({block(EF_ID_UNIX_OLD, old_unix(11, 22, 33, 44)), block(EF_ID_UNIX_OWNER, owner(500, 100))}), 0, 0x100,
         11, 22, kUnset, 500, 100},
        {"owner then old unix ignored",
         cat({block(EF_ID_UNIX_OWNER, owner(500, 100)), block(EF_ID_UNIX_OLD, old_unix(11, 22, 33, 44))}), 0, 0x100,
         kUnset, kUnset, kUnset, 500, 100},
        {"stamp then owner keeps times",
         cat({block(EF_ID_TIMESTAMP, stamp(0x03, {1, 2})), block(EF_ID_UNIX_OWNER, owner(7, 8))}), 0, 0x103, 2, 1,
         kUnset, 7, 8},
        {"last stamp decides",
         cat({block(EF_ID_TIMESTAMP, stamp(0x03, {1, 2})), block(EF_ID_TIMESTAMP, stamp(0x01, {3}))}), 0, 0x01, 2, 3,
         kUnset, kNoId, kNoId},
        {"empty stamp clears old unix times",
         cat({block(EF_ID_UNIX_OLD, old_unix(11, 22)), block(EF_ID_TIMESTAMP, Bytes{})}), 0, 0x00, 11, 22, kUnset,
         kNoId, kNoId},
        {"other id skipped", cat({block(0x0001, Bytes(16, 0xAA)), block(EF_ID_TIMESTAMP, stamp(0x01, {77}))}), 0, 0x01,
         kUnset, 77, kUnset, kNoId, kNoId},
        {"oversized block stops the scan",
         cat({block(EF_ID_TIMESTAMP, stamp(0x01, {77})), block(0x0001, Bytes(4, 0), 100),
              block(EF_ID_UNIX_OWNER, owner(1, 2))}),
         0, 0x01, kUnset, 77, kUnset, kNoId, kNoId},
        {"oversized first block", block(EF_ID_TIMESTAMP, stamp(0x01, {77}), 6), 0, 0x00, kUnset, kUnset, kUnset, kNoId,
         kNoId},
        {"three bytes", Bytes{0x55, 0x54, 0x00}, 0, 0x00, kUnset, kUnset, kUnset, kNoId, kNoId},
        {"trailing bytes after a block", cat({block(EF_ID_UNIX_OWNER, owner(3, 4)), Bytes{1, 2, 3}}), 0, 0x100, kUnset,
         kUnset, kUnset, 3, 4},
    };
    for (const EfCase &c : cases) {
        // Fresh markers for every case, so that no value from an earlier scan can pass for a
        // result.
        iztimes t = {kUnset, kUnset, kUnset};
        uint16_t ids[2] = {kNoId, kNoId};
        unsigned got = ef_scan_for_izux(c.field.data(), (unsigned)c.field.size(), c.central, &t, ids);
        EXPECT_EQ(got, c.want) << c.what;
        EXPECT_EQ(t.atime, c.atime) << c.what;
        EXPECT_EQ(t.mtime, c.mtime) << c.what;
        EXPECT_EQ(t.ctime, c.ctime) << c.what;
        EXPECT_EQ(ids[0], c.uid) << c.what;
        EXPECT_EQ(ids[1], c.gid) << c.what;
    }
}

TEST(ExtraFieldTest, EmptyOrAbsentFieldGivesNothing)
{
    iztimes t = {kUnset, kUnset, kUnset};
    uint16_t ids[2] = {kNoId, kNoId};
    Bytes f = block(EF_ID_TIMESTAMP, stamp(0x01, {5}));
    // The length is nonzero here, so the null pointer alone must end the scan; the next call has a
    // valid field and only its length is zero.
    EXPECT_EQ(ef_scan_for_izux(nullptr, 9, 0, &t, ids), 0u);
    EXPECT_EQ(ef_scan_for_izux(f.data(), 0, 0, &t, ids), 0u);
    EXPECT_EQ(t.mtime, kUnset);
}

// A null output also removes its flags from the result, so a caller is not told of values it did
// not receive.
TEST(ExtraFieldTest, MissingOutputsAreNotWritten)
{
    Bytes stamp_field = block(EF_ID_TIMESTAMP, stamp(0x03, {1, 2}));
    EXPECT_EQ(ef_scan_for_izux(stamp_field.data(), (unsigned)stamp_field.size(), 0, nullptr, nullptr), 0u);

    Bytes old_field = block(EF_ID_UNIX_OLD, old_unix(11, 22, 33, 44));
    iztimes t = {kUnset, kUnset, kUnset};
    // The same 12-byte block gives 0x03 when only times are wanted and 0x100 when only IDs are,
    // against 0x103 with both outputs.
    EXPECT_EQ(ef_scan_for_izux(old_field.data(), (unsigned)old_field.size(), 0, &t, nullptr), 0x03u);
    uint16_t ids[2] = {kNoId, kNoId};
    EXPECT_EQ(ef_scan_for_izux(old_field.data(), (unsigned)old_field.size(), 0, nullptr, ids), 0x100u);
    EXPECT_EQ(ids[0], 33);

    Bytes owner_field = block(EF_ID_UNIX_OWNER, owner(5, 6));
    // The times output is present, but an owner block has no times to put there, and its IDs have
    // nowhere to go: the result is 0.
    EXPECT_EQ(ef_scan_for_izux(owner_field.data(), (unsigned)owner_field.size(), 0, &t, nullptr), 0u);
}

}  // namespace
