// The extra-field scanner: Unix time stamps and owners from a member's
// extra-field blocks.
#include <stdint.h>

#include "archive/archive.h"

// Walks an extra field, a chain of blocks with a two-byte id, a two-byte length and data, and
// returns flags for the times and owners found. A time-stamp or owner block discards the times of
// an old-style block before it and bars any old-style block after it. Callers must go by the
// flags, since discarded values stay behind in times. A null times or uid_gid means that kind is
// not stored.
unsigned ef_scan_for_izux(const uint8_t *ef, unsigned len, int central, iztimes *times,
                          uint16_t *uid_gid)
{
    unsigned flags = 0;
    int seen_new = 0;  // a time-stamp or owner block came first

    if (ef == nullptr)
        return flags;
    while (len >= 4) {
        unsigned id = makeword(ef);
        unsigned n = makeword(ef + 2);
        ef += 4;
        len -= 4;
        if (n > len)
            break;  // damaged: keep what was found before it

        if (id == EF_ID_TIMESTAMP) {
            // An owner found earlier survives, as OWNER_VALID lies outside the flag byte.
            flags &= ~TIME_FLAGS;
            seen_new = 1;
            if (n > 0 && times != nullptr) {
                flags |= ef[0];
                // p is where the next value starts, and only values present move it. With n = 9
                // and flags 0x07, modification is at 1, access at 5, and creation would need 13
                // bytes, so its bit is cleared.
                unsigned p = 1;
                if (flags & TIME_MOD_VALID) {
                    if (n < 5) {
                        flags &= ~TIME_MOD_VALID;
                    } else {
                        // The signed cast keeps times before 1970: 0xFFFFFFFF becomes -1.
                        times->mtime = (int32_t)makelong(ef + 1);
                        p = 5;
                    }
                }
                // A central block holds the modification time only.
                if (!central) {
                    if (flags & TIME_ACC_VALID) {
                        if (p + 4 > n) {
                            flags &= ~TIME_ACC_VALID;
                        } else {
                            times->atime = (int32_t)makelong(ef + p);
                            p += 4;
                        }
                    }
                    if (flags & TIME_CRE_VALID) {
                        if (p + 4 > n)
                            flags &= ~TIME_CRE_VALID;
                        else
                            times->ctime = (int32_t)makelong(ef + p);
                    }
                }
            }
        } else if (id == EF_ID_UNIX_OWNER) {
            if (!seen_new) {
                flags &= ~TIME_FLAGS;  // drops times of an earlier old-style block
                seen_new = 1;
            }
            if (n >= 4 && uid_gid != nullptr) {
                uid_gid[0] = makeword(ef);
                uid_gid[1] = makeword(ef + 2);
                flags |= OWNER_VALID;
            }
        } else if (id == EF_ID_UNIX_OLD && n >= 8 && !seen_new) {
            if (times != nullptr) {
                // Access comes first here, unlike in a time-stamp block.
                times->atime = (int32_t)makelong(ef);
                times->mtime = (int32_t)makelong(ef + 4);
                flags |= TIME_MOD_VALID | TIME_ACC_VALID;
            }
            if (n >= 12 && uid_gid != nullptr) {
                uid_gid[0] = makeword(ef + 8);
                uid_gid[1] = makeword(ef + 10);
                flags |= OWNER_VALID;
            }
        }
        ef += n;
        len -= n;
    }
    return flags;
}
