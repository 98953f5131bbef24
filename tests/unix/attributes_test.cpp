/*
 * Checks, against fixed tables and one dated file, how external attributes become a file mode, how
 * DOS date and time words become Unix time, and whether a file on disk is at least as new as a
 * member. mapattr() and check_for_newer() take the member's data from the global G, so a test
 * fills it before the call. Umask and time zone are process-wide inputs to these results and are
 * pinned first.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>
#include <utime.h>

#include <vector>

#include "archive/archive.h"
#include "unix/unix.h"
#include "unix/unix_fixture.h"

namespace {

using unix_test::ScratchDirTest;
using unix_test::TzGuard;

struct AttrCase {
    int host;
    uint32_t external_attr;
    mode_t mask;
    int want;
};

TEST(MapattrTest, HostsAndUmasks)
{
    // Amiga row with umask 027: in 5 << 17, bits 17 and 19 give 5 to each class, 0555, and
    // clearing the umask bits leaves 0550.
    const AttrCase cases[] = {
        // MS-DOS attributes: read-only, directory, plain; then with umask 022.
        {0, 0x01, 0, 0444},
        {0, 0x10, 0, 0777},
        {0, 0x00, 0, 0666},
        {0, 0x11, 0, 0555},
        {0, 0x01, 022, 0444},
        {0, 0x10, 022, 0755},
        {0, 0x00, 022, 0644},
        {6, 0x20, 027, 0640},   // OS/2 HPFS: archive bit means nothing
        {18, 0x10, 077, 0700},  // any later host
        // Unix and VMS: the high half as it is, whatever the umask.
        {3, 0x81EDu << 16, 0, 0x81ED},
        {3, 0x81EDu << 16, 077, 0x81ED},
        {3, 0xA1FFu << 16 | 0x20, 022, 0xA1FF},
        {3, 0x41C0u << 16, 022, 0x41C0},
        {2, 0x81A4u << 16, 077, 0x81A4},
        // Amiga protection bits 17-19 for all three classes.
        {1, 5u << 17, 0, 0555},
        {1, 5u << 17, 027, 0550},
        {1, 7u << 17 | 0xFFFF, 0, 0777},
    };
    // The mask belongs to the process, so the old one is kept here and put back after the last row
    // for the tests that follow.
    mode_t saved = umask(0);
    for (const AttrCase &c : cases) {
        globalsCtor();
        G.cur_member->host_system = c.host;
        G.cur_central.external_attr = c.external_attr;
        umask(c.mask);
        EXPECT_EQ(mapattr(), 0);
        EXPECT_EQ(G.cur_member->file_mode, c.want)
            << "host " << c.host << " attr 0x" << std::hex << c.external_attr << " umask 0" << std::oct << c.mask;
        // The mask is read without being changed.
        EXPECT_EQ(umask(c.mask), c.mask);
    }
    umask(saved);
}

struct DosCase {
    unsigned date, time;
    int64_t want;
};

TEST(DosTimeTest, TableInUtc)
{
    TzGuard tz("UTC0");
    // 0x24EE splits into 7, 4 and 5 bits: year 1980 + 18, month 7, day 14. 0x4D32 is hour 9,
    // minute 41 and 18 units of two seconds.
    const DosCase cases[] = {
        {0x0021, 0x0000, 315532800},   // 1980-01-01 00:00:00
        {0x2821, 0x0000, 946684800},   // 2000-01-01 00:00:00
        {0x2861, 0x0000, 951868800},   // 2000-03-01, a leap year
        {0x24EE, 0x4D32, 900409296},   // 1998-07-14 09:41:36
        {0xF061, 0x0000, 4107542400},  // 2100-03-01, 2100 is no leap year
        {0xF221, 0x0000, 4133980800},  // 2101-01-01
        {0xFF9F, 0xBF7D, 4354819198},  // 2107-12-31 23:59:58, the last DOS time
        {0x0021, 0x0001, 315532802},   // one unit of DOS seconds is 2 s
    };
    for (const DosCase &c : cases)
        EXPECT_EQ((int64_t)dos_to_unix_time(c.date, c.time), c.want) << std::hex << c.date << " " << c.time;
}

TEST(DosTimeTest, DamagedMonthsArePinnedToTheNearestMonth)
{
    TzGuard tz("UTC0");
    // Month 0 reads as January, 13 to 15 as December.
    EXPECT_EQ(dos_to_unix_time(0x0001, 0), dos_to_unix_time(0x0021, 0));
    // The month field has four bits, so 0 and these three are all the values that name no month.
    for (unsigned month = 13; month <= 15; month++)
        EXPECT_EQ(dos_to_unix_time(month << 5 | 1, 0), dos_to_unix_time(12 << 5 | 1, 0)) << month;
}

TEST(DosTimeTest, LocalTimeWithDaylightSaving)
{
    // POSIX zone strings count west as positive, so CET-1 is one hour ahead of UTC and CEST two.
    // Noon is then 10:00 UTC in July and 11:00 UTC in January, the hours set below.
    TzGuard tz("CET-1CEST,M3.5.0,M10.5.0/3");
    struct tm summer = {};
    summer.tm_year = 120;
    summer.tm_mon = 6;
    summer.tm_mday = 1;
    summer.tm_hour = 10;
    struct tm winter = {};
    winter.tm_year = 120;
    winter.tm_mon = 0;
    winter.tm_mday = 15;
    winter.tm_hour = 11;
    // 2020-07-01 and 2020-01-15, both 12:00 local time.
    EXPECT_EQ(dos_to_unix_time(0x50E1, 0x6000), timegm(&summer));
    EXPECT_EQ(dos_to_unix_time(0x502F, 0x6000), timegm(&winter));
}

class CheckForNewerTest : public ScratchDirTest {
protected:
    TzGuard tz_{"UTC0"};

    // 2000-01-01 10:00:01 UTC, an odd second.
    const time_t kFileTime = 946684800 + 36001;

    void make_file()
    {
        unix_test::write_file("f", "x");
        struct utimbuf ut = {kFileTime, kFileTime};
        ASSERT_EQ(utime("f", &ut), 0);
        G.cur_local.mod_date = 0x2821;
    }

    // Builds a 0x5455 block: ID low byte first, 5 data bytes, flag 1 for the modification time
    // alone, then the time in little-endian order. G.extra_field points into field_, so it is set
    // after the last push_back, which may move the bytes.
    void set_stamp(uint32_t mtime)
    {
        field_ = {0x55, 0x54, 5, 0, 0x01};
        for (int i = 0; i < 4; i++)
            field_.push_back((mtime >> (8 * i)) & 0xFF);
        G.extra_field = field_.data();
        G.cur_local.extra_length = (uint16_t)field_.size();
    }

    std::vector<uint8_t> field_;
};

TEST_F(CheckForNewerTest, MissingFile)
{
    EXPECT_EQ(check_for_newer("nothing-here"), -1);
}

TEST_F(CheckForNewerTest, DosTimeWithEvenSecondRounding)
{
    make_file();
    // The file's 10:00:01 counts as 10:00:02, the next time a DOS field can hold. That is a tie,
    // and a tie returns 1; 0 means the member is newer.
    G.cur_local.mod_time = 0x5001;  // 10:00:02
    EXPECT_EQ(check_for_newer("f"), 1);
    EXPECT_EQ(G.stat_buf.st_mtime, kFileTime);
    G.cur_local.mod_time = 0x5002;  // 10:00:04
    EXPECT_EQ(check_for_newer("f"), 0);
    G.cur_local.mod_time = 0x5000;  // 10:00:00
    EXPECT_EQ(check_for_newer("f"), 1);
}

TEST_F(CheckForNewerTest, TimeStampBlockComparesExactly)
{
    make_file();
    G.cur_local.mod_time = 0x5000;  // would say newer
    // The DOS time alone would give 1; a 0 shows that the block is used and that a single second
    // decides.
    set_stamp((uint32_t)kFileTime + 1);
    EXPECT_EQ(check_for_newer("f"), 0);
    set_stamp((uint32_t)kFileTime);
    EXPECT_EQ(check_for_newer("f"), 1);
    set_stamp((uint32_t)kFileTime - 1);
    EXPECT_EQ(check_for_newer("f"), 1);
}

TEST_F(CheckForNewerTest, ExtraFieldWithoutTimesFallsBackToDosTime)
{
    make_file();
    field_ = {0x55, 0x78, 4, 0, 1, 0, 2, 0};  // owner block only
    G.extra_field = field_.data();
    G.cur_local.extra_length = (uint16_t)field_.size();
    G.cur_local.mod_time = 0x5002;
    EXPECT_EQ(check_for_newer("f"), 0);
    G.cur_local.mod_time = 0x5001;
    EXPECT_EQ(check_for_newer("f"), 1);
}

}  // namespace
