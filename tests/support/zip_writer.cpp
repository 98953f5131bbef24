/*
 * Assembles ZIP archives in memory, with computed fields that a test can override one by one.
 * ZipWriter::add() appends a ZipEntry whose chained setters just record choices; bytes() then does
 * the work, in one pass for local headers and data, a second for the central directory, and a last
 * step for the end records. The first pass saves an offset and a ZIP64 mask per entry, which the
 * second reads by the same index. An override left unset falls back to the computed value.
 */
#include "support/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace kvt {

// Keeps the low 16 bits of v, low byte first: 0x1234 gives 34 12. le32 and le64 build on it by
// halves.
std::string le16(uint32_t v)
{
    std::string s(2, '\0');
    s[0] = char(v & 0xff);
    s[1] = char((v >> 8) & 0xff);
    return s;
}

std::string le32(uint32_t v)
{
    return le16(v & 0xffff) + le16(v >> 16);
}

std::string le64(uint64_t v)
{
    return le32(uint32_t(v)) + le32(uint32_t(v >> 32));
}

uint32_t crc_of(const std::string &bytes)
{
    return uint32_t(::crc32(0L, reinterpret_cast<const Bytef *>(bytes.data()),
                            uInt(bytes.size())));
}

std::string raw_deflate(const std::string &bytes, int level, int strategy)
{
    z_stream z{};
    // Negative window bits (-15) select raw deflate with a 32 KiB window and no zlib header or
    // checksum, the form ZIP members use.
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 9, strategy) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // deflate is called once, so the buffer must have room for the whole stream; a result other
    // than Z_STREAM_END counts as failure.
    std::string out(deflateBound(&z, uLong(bytes.size())) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    z.avail_in = uInt(bytes.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    int r = ::deflate(&z, Z_FINISH);
    // Comes before the check of r so that the zlib state is released on the throwing path too;
    // total_out stays readable in z.
    deflateEnd(&z);
    if (r != Z_STREAM_END)
        throw std::runtime_error("deflate did not finish");
    out.resize(z.total_out);
    return out;
}

std::string extra_block(uint16_t id, const std::string &data)
{
    return le16(id) + le16(uint32_t(data.size())) + data;
}

// The caller keeps flags and times in step. Flags 1 with one time gives 5 data bytes, 9 with id
// and length.
std::string extra_timestamp(uint8_t flags, const std::vector<uint32_t> &times)
{
    std::string data(1, char(flags));
    for (uint32_t t : times)
        data += le32(t);
    return extra_block(0x5455, data);
}

std::string extra_unix_owner(uint16_t uid, uint16_t gid)
{
    return extra_block(0x7855, le16(uid) + le16(gid));
}

std::string extra_unix_owner_central()
{
    return extra_block(0x7855, "");
}

std::string extra_old_unix(uint32_t atime, uint32_t mtime)
{
    return extra_block(0x5855, le32(atime) + le32(mtime));
}

std::string extra_old_unix(uint32_t atime, uint32_t mtime, uint16_t uid, uint16_t gid)
{
    return extra_block(0x5855, le32(atime) + le32(mtime) + le16(uid) + le16(gid));
}

uint16_t dos_date(int year, int month, int day)
{
    // Years count from 1980 in the top 7 bits: 2024-03-15 is 44 << 9 | 3 << 5 | 15 = 0x586F.
    return uint16_t(((year - 1980) << 9) | (month << 5) | day);
}

uint16_t dos_time(int hour, int minute, int second)
{
    // Seconds are stored halved, so an odd one is lost: 13:45:31 gives 0x6DAF, which reads back as
    // 13:45:30.
    return uint16_t((hour << 11) | (minute << 5) | (second / 2));
}

ZipEntry &ZipEntry::deflate(int lvl, int strat)
{
    method = 8;
    level = lvl;
    strategy = strat;
    return *this;
}

ZipEntry &ZipEntry::stored()
{
    method = 0;
    return *this;
}

ZipEntry &ZipEntry::unix_mode(uint32_t mode)
{
    // Host 3 is Unix, which tells readers to look for a mode in the external attributes. A later
    // host() call changes the host and leaves the attributes.
    made_by_host = 3;
    external_attr = unix_attr(mode);
    return *this;
}

ZipEntry &ZipEntry::host(uint8_t h)
{
    made_by_host = h;
    return *this;
}

ZipEntry &ZipEntry::needs(uint8_t version, uint8_t host_system)
{
    needed_version = version;
    needed_host = host_system;
    return *this;
}

ZipEntry &ZipEntry::encrypted()
{
    // Sets the flag bit alone; the member's bytes are not encrypted.
    flags |= 1;
    return *this;
}

ZipEntry &ZipEntry::text()
{
    internal_attr |= 1;
    return *this;
}

ZipEntry &ZipEntry::time(int year, int month, int day, int hour, int minute, int second)
{
    mod_date = dos_date(year, month, day);
    mod_time = dos_time(hour, minute, second);
    return *this;
}

ZipEntry &ZipEntry::with_extra(const std::string &both)
{
    extra = both;
    return *this;
}

ZipEntry &ZipEntry::with_comment(const std::string &c)
{
    comment = c;
    return *this;
}

ZipEntry &ZipEntry::with_descriptor(bool signature)
{
    // From this, bytes() derives flag bit 3, puts zeros for CRC and sizes in the local header
    // unless overridden, and writes the values behind the data.
    descriptor = true;
    descriptor_signature = signature;
    return *this;
}

ZipEntry &ZipEntry::with_zip64(uint8_t mask)
{
    // Replaces the mask; bytes() still adds the bit of a value too large for 32 bits.
    zip64 = mask;
    return *this;
}

std::string ZipEntry::member_data() const
{
    // Explicit data is used unchanged, even with method 8, while crc() and the default
    // uncompressed size still come from content.
    if (data)
        return *data;
    if (method == 8)
        return raw_deflate(content, level, strategy);
    return content;
}

uint32_t ZipEntry::crc() const
{
    return crc_of(content);
}

ZipEntry &ZipWriter::add(const std::string &name, const std::string &content)
{
    // The reference returned is to the element inside entries, so setters chained on it change
    // what bytes() writes.
    entries.emplace_back();
    ZipEntry &e = entries.back();
    e.name = name;
    e.content = content;
    e.external_attr = unix_attr(0100644);
    return e;
}

ZipEntry &ZipWriter::add_dir(const std::string &name)
{
    // The empty test comes first because back() needs a character; "" becomes "/" and "a" becomes
    // "a/".
    ZipEntry &e = add(name.empty() || name.back() != '/' ? name + "/" : name);
    e.external_attr = unix_attr(040755);
    return e;
}

namespace {

const uint32_t kSaturated = 0xFFFFFFFF;

bool needs_64(uint64_t v)
{
    // 0xFFFFFFFF itself counts as too large, since in a 32-bit field it is the marker that sends
    // readers to the ZIP64 value.
    return v >= kSaturated;
}

// A 32-bit field, or the saturated marker when the mask bit says ZIP64.
std::string field32(uint64_t v, uint8_t mask, uint8_t bit)
{
    return le32((mask & bit) ? kSaturated : uint32_t(v));
}

}  // namespace

std::string ZipWriter::bytes(ZipLayout *layout) const
{
    std::string out = prefix;
    // Offsets in headers count from the end of the prefix, but layout positions from the start of
    // the output: after a 100-byte prefix, a first header with nothing before it and no bias has
    // offset 0 and position 100.
    const size_t base = prefix.size();
    std::vector<uint64_t> offsets;
    std::vector<uint8_t> masks;
    ZipLayout lay;

    for (const ZipEntry &e : entries) {
        const std::string data = e.member_data();
        // A central CRC override reaches the local header and descriptor too, unless e.local sets
        // its own CRC for the header.
        const uint32_t crc = e.central.crc.value_or(e.crc());
        const uint64_t csize = e.csize.value_or(data.size());
        const uint64_t usize = e.usize.value_or(e.content.size());
        out += e.before;
        const uint64_t offset = uint64_t(int64_t(out.size() - base) + offset_bias);
        offsets.push_back(offset);
        uint8_t mask = e.zip64;
        if (needs_64(usize))
            mask |= ZIP64_USIZE;
        if (needs_64(csize))
            mask |= ZIP64_CSIZE;
        if (needs_64(offset))
            mask |= ZIP64_OFFSET;
        // Saved before the write_local test, as the offset is, so both vectors keep one element
        // per entry for the central loop.
        masks.push_back(mask);
        if (!e.write_local)
            continue;
        // Entries without a local header add nothing here, so these indexes can differ from those
        // of entries.
        lay.local.push_back(out.size());
        const LocalFields &l = e.local;
        // A large offset concerns the central directory alone: it raises the version needed
        // through wide, but adds no local ZIP64 block.
        const bool local64 = (mask & (ZIP64_USIZE | ZIP64_CSIZE)) || e.zip64_local_only;
        const bool wide = mask || e.zip64_local_only;
        const std::string lname = l.name.value_or(e.name);
        std::string lextra = e.extra;
        // Both sizes go in even when one alone is large, uncompressed first.
        if (local64)
            lextra = extra_block(0x0001, e.descriptor ? le64(0) + le64(0)
                                                      : le64(usize) + le64(csize)) +
                     lextra;
        // An explicit local extra replaces the ZIP64 block as well.
        lextra = l.extra.value_or(lextra);
        const uint16_t lflags = l.flags.value_or(uint16_t(e.flags | (e.descriptor ? 8 : 0)));
        const uint8_t version = wide ? std::max<uint8_t>(e.needed_version, 45) : e.needed_version;
        out += l.signature.value_or(std::string("PK\3\4", 4));
        out += char(l.needed_version.value_or(version));
        out += char(l.needed_host.value_or(e.needed_host));
        out += le16(lflags);
        out += le16(l.method.value_or(e.method));
        out += le16(l.mod_time.value_or(e.mod_time));
        out += le16(l.mod_date.value_or(e.mod_date));
        out += le32(l.crc.value_or(e.descriptor ? 0 : crc));
        const uint8_t both = local64 ? ZIP64_USIZE | ZIP64_CSIZE : 0;
        out += l.compressed_size ? le32(*l.compressed_size)
                                 : field32(e.descriptor ? 0 : csize, both, ZIP64_CSIZE);
        out += l.uncompressed_size ? le32(*l.uncompressed_size)
                                   : field32(e.descriptor ? 0 : usize, both, ZIP64_USIZE);
        out += le16(l.name_length.value_or(uint16_t(lname.size())));
        out += le16(l.extra_length.value_or(uint16_t(lextra.size())));
        out += lname;
        out += lextra;
        out += data;
        if (e.descriptor) {
            if (e.descriptor_signature)
                out += std::string("PK\7\10", 4);
            out += le32(crc);
            // The descriptor has 8-byte sizes exactly when local64 holds, compressed first, the
            // reverse of the ZIP64 block.
            out += local64 ? le64(csize) + le64(usize)
                           : le32(uint32_t(csize)) + le32(uint32_t(usize));
        }
    }
    out += before_central;

    const size_t cd_start = out.size();
    lay.central = cd_start;
    uint64_t count = 0;
    for (size_t i = 0; i < entries.size(); i++) {
        const ZipEntry &e = entries[i];
        if (!e.write_central)
            continue;
        count++;
        const CentralFields &c = e.central;
        const std::string data = e.member_data();
        const uint64_t csize = e.csize.value_or(data.size());
        const uint64_t usize = e.usize.value_or(e.content.size());
        const uint8_t mask = masks[i];
        std::string block;
        // The block holds just the values whose mask bit is set, in this fixed order, because
        // readers tell from the saturated fields which are present. Uncompressed size and offset
        // alone make 16 bytes.
        if (mask & ZIP64_USIZE)
            block += le64(usize);
        if (mask & ZIP64_CSIZE)
            block += le64(csize);
        if (mask & ZIP64_OFFSET)
            block += le64(offsets[i]);
        const std::string extra = (mask ? extra_block(0x0001, block) : "") + e.extra;
        const bool wide = mask || e.zip64_local_only;
        out += c.signature.value_or(std::string("PK\1\2", 4));
        out += char(wide ? std::max<uint8_t>(e.made_by_version, 45) : e.made_by_version);
        out += char(e.made_by_host);
        out += char(wide ? std::max<uint8_t>(e.needed_version, 45) : e.needed_version);
        out += char(e.needed_host);
        out += le16(uint16_t(e.flags | (e.descriptor ? 8 : 0)));
        out += le16(e.method);
        out += le16(e.mod_time);
        out += le16(e.mod_date);
        out += le32(c.crc.value_or(e.crc()));
        out += c.compressed_size ? le32(*c.compressed_size) : field32(csize, mask, ZIP64_CSIZE);
        out += c.uncompressed_size ? le32(*c.uncompressed_size) : field32(usize, mask, ZIP64_USIZE);
        out += le16(c.name_length.value_or(uint16_t(e.name.size())));
        out += le16(c.extra_length.value_or(uint16_t(extra.size())));
        out += le16(c.comment_length.value_or(uint16_t(e.comment.size())));
        out += le16(e.disk_start);
        out += le16(e.internal_attr);
        out += le32(e.external_attr);
        out += c.local_offset ? le32(*c.local_offset) : field32(offsets[i], mask, ZIP64_OFFSET);
        out += e.name;
        out += extra;
        out += e.comment;
    }
    const uint64_t cd_len = out.size() - cd_start;
    const uint64_t cd_at = uint64_t(int64_t(cd_start - base) + cd_offset_bias);
    out += before_end;

    if (zip64_end) {
        lay.zip64_end = out.size();
        const uint64_t record_at = uint64_t(int64_t(out.size() - base) + cd_offset_bias);
        // 44 counts what follows the 8-byte size field: 2 + 2 + 4 + 4 + 4 * 8.
        out += std::string("PK\6\6", 4) + le64(44) + le16(0x032D) + le16(45) + le32(0) + le32(0);
        out += le64(count) + le64(count) + le64(cd_len) + le64(cd_at);
        lay.zip64_locator = out.size();
        out += std::string("PK\6\7", 4) + le32(0) + le64(record_at) + le32(1);
    }
    const bool all = zip64_end && saturate_end;
    // Without zip64_end the count keeps its low 16 bits: 70000 entries give 4464.
    const uint16_t count16 = zip64_end && (all || count > 0xFFFF) ? 0xFFFF : uint16_t(count);
    const auto end_field = [&](uint64_t v) {
        return le32(all || (zip64_end && needs_64(v)) ? kSaturated : uint32_t(v));
    };

    lay.end = out.size();
    if (write_end) {
        out += end_signature.value_or(std::string("PK\5\6", 4));
        out += le16(disk_number.value_or(0));
        out += le16(cd_start_disk.value_or(0));
        out += le16(entries_this_disk.value_or(count16));
        out += le16(entries_total.value_or(count16));
        out += cd_size ? le32(*cd_size) : end_field(cd_len);
        out += cd_offset ? le32(*cd_offset) : end_field(cd_at);
        out += le16(comment_length.value_or(uint16_t(comment.size())));
        out += comment;
    }
    // The trailer is appended even when write_end is false.
    out += trailer;
    if (layout)
        *layout = lay;
    return out;
}

std::string empty_archive()
{
    return ZipWriter().bytes();
}

}  // namespace kvt
