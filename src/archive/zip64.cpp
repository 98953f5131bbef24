// ZIP64 records: the end record found through its locator, and the
// extended-information block that carries 64-bit sizes and offsets.
#include <string.h>

#include "archive/archive.h"
#include "archive/zip_format.h"
#include "console/console.h"

uint64_t makeint64(const uint8_t *p)
{
    return (uint64_t)makelong(p) | ((uint64_t)makelong(p + 4) << 32);
}

// Reads n bytes at an absolute file position; true when all of them came.
static bool read_at(int64_t pos, uint8_t *buf, unsigned n)
{
    if (pos < 0 || pos > G.archive_size - (int64_t)n)
        return false;
    return seek_archive(pos) == STATUS_OK && readbuf(buf, n) == n;
}

static bool record_at(int64_t pos, uint8_t *rec)
{
    return read_at(pos, rec, ZIP64_END_SIZE) && memcmp(rec, G.zip64_end_sig, SIG_SIZE) == 0;
}

static int damaged(const char *what)
{
    Info(OUT_ERROR | OUT_TO_STDERR,
         "error [%s]:  ZIP64 end-of-central-directory record damaged (%s)\n", G.archive_path, what);
    return STATUS_BADERR;
}

int zip64_end_record()
{
    end_central *e = &G.end_record;
    if (e->entries_this_disk != ZIP64_SATURATED16 && e->entries_total != ZIP64_SATURATED16 &&
        e->cd_size != ZIP64_SATURATED32 && e->cd_offset != ZIP64_SATURATED32)
        return STATUS_OK;
    uint8_t loc[ZIP64_LOCATOR_SIZE];
    int64_t loc_pos = G.end_record_offset - ZIP64_LOCATOR_SIZE;
    if (!read_at(loc_pos, loc, ZIP64_LOCATOR_SIZE) ||
        memcmp(loc, G.zip64_locator_sig, SIG_SIZE) != 0)
        return STATUS_OK;

    // The stored offset counts from the archive's start; a stub in front
    // shifts the record, which then stands right before the locator. An
    // archive whose offsets count the stub has it at the stored offset.
    uint64_t stored = makeint64(loc + 8);
    if (stored > (uint64_t)(loc_pos - ZIP64_END_SIZE) || loc_pos < ZIP64_END_SIZE) {
        Info(OUT_ERROR | OUT_TO_STDERR,
             "error [%s]:  ZIP64 end-of-central-directory locator points outside the zipfile\n",
             G.archive_path);
        return STATUS_BADERR;
    }
    uint8_t rec[ZIP64_END_SIZE];
    int64_t pos = loc_pos - ZIP64_END_SIZE;
    if (!record_at(pos, rec)) {
        pos = (int64_t)stored;
        if (!record_at(pos, rec)) {
            Info(OUT_ERROR | OUT_TO_STDERR,
                 "error [%s]:  ZIP64 end-of-central-directory record not found\n", G.archive_path);
            return STATUS_ERR;
        }
    }

    if (makeint64(rec + 4) < ZIP64_END_SIZE - 12)
        return damaged("record size");
    uint64_t this_disk = makeint64(rec + 24);
    uint64_t total = makeint64(rec + 32);
    uint64_t cd_size = makeint64(rec + 40);
    uint64_t cd_offset = makeint64(rec + 48);
    // The directory stands in front of the record, and each of its entries
    // takes at least a signature and a fixed part: this also bounds what
    // the driver allocates per entry.
    if (cd_size > (uint64_t)pos)
        return damaged("central directory size");
    if (cd_offset > (uint64_t)pos)
        return damaged("central directory offset");
    if (total > cd_size / (SIG_SIZE + CREC_SIZE) ||
        (e->entries_total != ZIP64_SATURATED16 && e->entries_total != total))
        return damaged("entry count");

    G.zip64_end = 1;
    e->entries_this_disk = this_disk;
    e->entries_total = total;
    e->cd_size = cd_size;
    e->cd_offset = cd_offset;
    // Where the end record would stand with nothing in front of the
    // archive: the ZIP64 record and the locator lie between.
    G.expected_end_offset = (int64_t)(cd_offset + cd_size) + (G.end_record_offset - pos);
    return STATUS_OK;
}

int ef_scan_for_zip64(const uint8_t *ef, unsigned len, uint64_t *usize, uint64_t *csize,
                      uint64_t *offset)
{
    if (!ef)
        len = 0;
    while (len >= 4) {
        unsigned id = makeword(ef);
        unsigned n = makeword(ef + 2);
        if (id == EF_ID_ZIP64) {
            // The saturated fields, in the format's order, 8 bytes each.
            if (n > len - 4)
                n = len - 4;
            unsigned at = 0;
            uint64_t *fields[3] = {usize, csize, offset};
            for (uint64_t *f : fields) {
                if (!f || *f != ZIP64_SATURATED32)
                    continue;
                if (at + 8 > n)
                    return ZIP64_SHORT;
                *f = makeint64(ef + 4 + at);
                at += 8;
            }
            return ZIP64_FOUND;
        }
        if (n > len - 4)
            break;
        ef += 4 + n;
        len -= 4 + n;
    }
    return ZIP64_NONE;
}
