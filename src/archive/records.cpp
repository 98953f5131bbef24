// Fixed parts of central directory entries and local headers.
#include <iterator>

#include "archive/archive.h"
#include "archive/zip_format.h"

uint16_t makeword(const uint8_t *p)
{
    return (uint16_t)(p[0] | (p[1] << 8));
}

uint32_t makelong(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

int get_cdir_ent()
{
    // A record cut by the end of the file ends the archive early: the bytes
    // it lacks are not there to decode.
    uint8_t b[CREC_SIZE];
    if (readbuf(b, CREC_SIZE) != CREC_SIZE)
        return STATUS_EOF;
    central_entry *c = &G.cur_central;
    c->made_by_version = b[0];
    c->made_by_host = b[1];
    c->needed_version = b[2];
    c->needed_host = b[3];
    c->flags = makeword(b + 4);
    c->method = makeword(b + 6);
    c->mod_time = makeword(b + 8);
    c->mod_date = makeword(b + 10);
    c->crc = makelong(b + 12);
    c->compressed_size = makelong(b + 16);
    c->uncompressed_size = makelong(b + 20);
    c->name_length = makeword(b + 24);
    c->extra_length = makeword(b + 26);
    c->comment_length = makeword(b + 28);
    c->disk_start = makeword(b + 30);
    c->internal_attr = makeword(b + 32);
    c->external_attr = makelong(b + 34);
    c->local_offset = makelong(b + 38);
    return STATUS_OK;
}

static bool host_in(int host, const int *list, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (list[i] == host)
            return true;
    return false;
}

int process_cdir_file_hdr()
{
    int r = get_cdir_ent();
    if (r != STATUS_OK)
        return r;
    member_info *m = G.cur_member;
    m->host_system =
        G.cur_central.made_by_host < HOST_OTHER ? G.cur_central.made_by_host : (int)HOST_OTHER;

    // Hosts whose file systems store names in upper case only.
    static const int upper_case_hosts[] = {
        HOST_FAT, HOST_VMS, HOST_VM_CMS, HOST_CPM, HOST_TOPS20, HOST_MVS,
    };
    // Hosts with MS-DOS attributes, where one bit marks a volume label.
    static const int label_hosts[] = {HOST_FAT, HOST_ATARI, HOST_HPFS, HOST_NTFS};
    m->lowercase_name =
        G.opt_lowercase && host_in(m->host_system, upper_case_hosts, std::size(upper_case_hosts));
    if ((G.cur_central.external_attr & DOS_ATTR_VOLUME_LABEL) &&
        host_in(m->host_system, label_hosts, std::size(label_hosts))) {
        m->volume_label = 1;
        m->lowercase_name = 0;
    } else {
        m->volume_label = 0;
    }
    return STATUS_OK;
}

int process_local_file_hdr()
{
    uint8_t b[LREC_SIZE];
    if (readbuf(b, LREC_SIZE) != LREC_SIZE)
        return STATUS_EOF;
    local_entry *l = &G.cur_local;
    l->needed_version = b[0];
    l->needed_host = b[1];
    l->flags = makeword(b + 2);
    l->method = makeword(b + 4);
    l->mod_time = makeword(b + 6);
    l->mod_date = makeword(b + 8);
    l->crc = makelong(b + 10);
    l->compressed_size = makelong(b + 14);
    l->uncompressed_size = makelong(b + 18);
    l->name_length = makeword(b + 22);
    l->extra_length = makeword(b + 24);
    G.csize_left = l->compressed_size;
    // Bit 3: CRC and sizes were written after the data; the central
    // directory has the real ones. The uncompressed size matters too: a
    // streamed symbolic link would otherwise look empty.
    if (l->flags & FLAG_DATA_DESCRIPTOR) {
        l->crc = G.cur_member->crc;
        l->compressed_size = G.cur_member->compressed_size;
        l->uncompressed_size = G.cur_member->uncompressed_size;
        G.csize_left = l->compressed_size;
    }
    return STATUS_OK;
}

static bool saturated(uint64_t v)
{
    return v == ZIP64_SATURATED32;
}

// The extra field just read for a record of extra_length bytes (a zero
// length leaves the one before in place).
static const uint8_t *extra_of(unsigned extra_length)
{
    return extra_length ? G.extra_field : nullptr;
}

bool central_zip64()
{
    central_entry *c = &G.cur_central;
    int r = ef_scan_for_zip64(extra_of(c->extra_length), c->extra_length, &c->uncompressed_size,
                              &c->compressed_size, &c->local_offset);
    c->zip64_block = r != ZIP64_NONE;
    if (r == ZIP64_SHORT)
        return true;
    // Inside a ZIP64 archive a saturated field means "see the block".
    return r == ZIP64_NONE && G.zip64_end &&
           (saturated(c->uncompressed_size) || saturated(c->compressed_size) ||
            saturated(c->local_offset));
}

bool local_zip64()
{
    local_entry *l = &G.cur_local;
    if ((l->flags & FLAG_DATA_DESCRIPTOR) ||
        (!saturated(l->compressed_size) && !saturated(l->uncompressed_size)))
        return false;
    int r = ef_scan_for_zip64(extra_of(l->extra_length), l->extra_length, &l->uncompressed_size,
                              &l->compressed_size, nullptr);
    if (r == ZIP64_SHORT || (r == ZIP64_NONE && G.cur_member->zip64))
        return true;
    G.csize_left = (int64_t)l->compressed_size;
    return false;
}
