// Unix modes from host attributes, DOS times as Unix times, and the age of
// an existing file against the member.
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

#include "archive/archive.h"
#include "archive/zip_format.h"
#include "unix/unix.h"

// Days before each month of a common year.
static const uint16_t ydays[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

int mapattr()
{
    member_info *m = G.cur_member;
    uint32_t attr = G.cur_central.external_attr;
    int mode;

    switch (m->host_system) {
    case HOST_VMS:
    case HOST_UNIX:  // the high half is the mode word, kept as it is
        m->file_mode = (int)(attr >> UNIX_MODE_SHIFT);
        return STATUS_OK;
    case HOST_AMIGA: {  // its protection bits for all three classes
        int x = (int)((attr >> AMIGA_PROT_SHIFT) & 7);
        mode = x * 0100 + x * 010 + x;
        break;
    }
    default:  // MS-DOS attributes: read-only and directory
        mode = 0444;
        if (!(attr & DOS_ATTR_READ_ONLY))
            mode |= 0222;
        if (attr & DOS_ATTR_DIRECTORY)
            mode |= 0111;
        break;
    }
    mode_t mask = umask(0);
    umask(mask);
    m->file_mode = mode & ~(int)mask;
    return STATUS_OK;
}

time_t dos_to_unix_time(unsigned dosdate, unsigned dostime)
{
    int year = 1980 + (int)((dosdate >> 9) & 0x7F);
    int month = (int)((dosdate >> 5) & 0x0F);
    int day = (int)(dosdate & 0x1F);
    int hour = (int)((dostime >> 11) & 0x1F);
    int minute = (int)((dostime >> 5) & 0x3F);
    int second = 2 * (int)(dostime & 0x1F);

    // Months 0 and 13..15 only occur in damaged archives; pin them to the
    // nearest real month so that the table is never left.
    if (month < 1)
        month = 1;
    else if (month > 12)
        month = 12;

    int leap = year % 4 == 0 && year != 2100;
    int leaps_before = (year - 1) / 4 - 492;
    if (year > 2100)
        leaps_before--;
    int64_t days = 365 * (int64_t)(year - 1970) + leaps_before + ydays[month - 1] + (day - 1);
    if (month >= 3 && leap)
        days++;

    time_t t = (time_t)(days * 86400 + hour * 3600 + minute * 60 + second);

    // The DOS time is local time: move it to UTC, then out of summer time.
    // The zone is read once; localtime_r does not look at it again, where
    // localtime would examine the zone file for every member.
    static int zone_read;
    if (!zone_read) {
        tzset();
        zone_read = 1;
    }
    t += timezone;
    struct tm tm;
    if (localtime_r(&t, &tm) != nullptr && tm.tm_isdst)
        t -= 3600;
    return t;
}

int check_for_newer(const char *name)
{
    // A link stands there as itself, whether or not its target exists.
    if (fstatat(G.out_dirfd, name, &G.stat_buf, AT_SYMLINK_NOFOLLOW) != 0)
        return EXISTING_NONE;

    iztimes z = {};
    if (G.extra_field != nullptr &&
        (ef_scan_for_izux(G.extra_field, G.cur_local.extra_length, 0, &z, nullptr) &
         TIME_MOD_VALID))
        return G.stat_buf.st_mtime >= (time_t)z.mtime ? EXISTING_NEWER : EXISTING_OLDER;

    // DOS times have even seconds only.
    time_t existing = G.stat_buf.st_mtime;
    if (existing & 1)
        existing++;
    time_t member = dos_to_unix_time(G.cur_local.mod_date, G.cur_local.mod_time);
    return existing >= member ? EXISTING_NEWER : EXISTING_OLDER;
}
