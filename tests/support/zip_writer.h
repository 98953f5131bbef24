// Fixture writer: builds ZIP archives field by field so that tests can make
// both sound archives and archives damaged in one chosen place.
//
//   ZipWriter zip;
//   zip.add("a.txt", "hello\n").unix_mode(0100644);
//   zip.add("b.bin", big).deflate();
//   zip.comment = "hi";
//   std::string archive = zip.bytes();
//
// Every value a header carries is computed by default and can be overridden.
#ifndef KARVEX_TESTS_ZIP_WRITER_H
#define KARVEX_TESTS_ZIP_WRITER_H

#include <stdint.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace kvt {

// Little-endian field encoders.
std::string le16(uint32_t v);
std::string le32(uint32_t v);
std::string le64(uint64_t v);

uint32_t crc_of(const std::string &bytes);

// Raw Deflate (no zlib header) through zlib.
std::string raw_deflate(const std::string &bytes, int level = 6, int strategy = 0);

// Extra-field blocks: a 4-byte header (ID, data size) and the data.
std::string extra_block(uint16_t id, const std::string &data);
// 0x5455: the flag byte, then the times given, in order (mod, acc, cre).
std::string extra_timestamp(uint8_t flags, const std::vector<uint32_t> &times);
// 0x7855: UID and GID (the local form); the central form has no data.
std::string extra_unix_owner(uint16_t uid, uint16_t gid);
std::string extra_unix_owner_central();
// 0x5855: access and modification time, optionally UID and GID.
std::string extra_old_unix(uint32_t atime, uint32_t mtime);
std::string extra_old_unix(uint32_t atime, uint32_t mtime, uint16_t uid, uint16_t gid);

// External attributes holding a Unix mode (upper 16 bits).
constexpr uint32_t unix_attr(uint32_t mode) { return mode << 16; }

// DOS date and time words.
uint16_t dos_date(int year, int month, int day);
uint16_t dos_time(int hour, int minute, int second);

// Header fields that exist in the local header only, or that a test wants
// to differ from the central entry. Unset means: same as the central entry
// (or computed).
struct LocalFields {
    std::optional<std::string> name;
    std::optional<std::string> extra;
    std::optional<uint8_t> needed_version;
    std::optional<uint8_t> needed_host;
    std::optional<uint16_t> flags;
    std::optional<uint16_t> method;
    std::optional<uint16_t> mod_time;
    std::optional<uint16_t> mod_date;
    std::optional<uint32_t> crc;
    std::optional<uint32_t> compressed_size;
    std::optional<uint32_t> uncompressed_size;
    std::optional<uint16_t> name_length;
    std::optional<uint16_t> extra_length;
    std::optional<std::string> signature;  // 4 bytes; default PK 3 4
};

// Fields of the central entry whose computed value a test may override.
struct CentralFields {
    std::optional<uint32_t> crc;
    std::optional<uint32_t> compressed_size;
    std::optional<uint32_t> uncompressed_size;
    std::optional<uint16_t> name_length;
    std::optional<uint16_t> extra_length;
    std::optional<uint16_t> comment_length;
    std::optional<uint32_t> local_offset;
    std::optional<std::string> signature;  // 4 bytes; default PK 1 2
};

struct ZipEntry {
    std::string name;
    std::string content;               // uncompressed bytes
    uint16_t method = 0;               // written in both headers
    int level = 6;                     // Deflate level, for method 8
    int strategy = 0;                  // zlib strategy, for method 8
    std::optional<std::string> data;   // member data as written, instead of
                                       // compressing content

    uint8_t made_by_version = 20;
    uint8_t made_by_host = 3;
    uint8_t needed_version = 20;
    uint8_t needed_host = 0;
    uint16_t flags = 0;
    uint16_t mod_time = 0;
    uint16_t mod_date = 0x21;          // 1980-01-01
    uint16_t disk_start = 0;
    uint16_t internal_attr = 0;
    uint32_t external_attr = 0;
    std::string extra;                 // central extra field, also the local
                                       // one unless local.extra is set
    std::string comment;               // member comment (central only)

    // Data descriptor after the data: sets flag bit 3 and, unless
    // overridden, zeros in the local CRC and sizes.
    bool descriptor = false;
    bool descriptor_signature = true;

    // ZIP64. The central fields named in the mask are saturated and carried
    // in a 0x0001 block at the start of the central extra field; the local
    // header then saturates both sizes and carries both in its own block
    // (zeros with a descriptor, which then has 8-byte sizes). The writer
    // adds to the mask what a value needs. Both versions needed become at
    // least 45.
    uint8_t zip64 = 0;
    // The streamed form of Python's zipfile: the local block only, the
    // central entry classic apart from version 45 (use with a descriptor).
    bool zip64_local_only = false;
    // Sizes as written, for content or data that the test does not hold.
    std::optional<uint64_t> usize;
    std::optional<uint64_t> csize;

    bool write_local = true;           // false: central entry only
    bool write_central = true;         // false: local header and data only
    std::string before;                // bytes in front of the local header

    LocalFields local;
    CentralFields central;

    // Chaining setters for the common tweaks.
    ZipEntry &deflate(int lvl = 6, int strat = 0);
    ZipEntry &stored();
    ZipEntry &unix_mode(uint32_t mode);   // host 3, mode in the upper half
    ZipEntry &host(uint8_t h);
    ZipEntry &needs(uint8_t version, uint8_t host_system = 0);
    ZipEntry &encrypted();
    ZipEntry &text();
    ZipEntry &time(int year, int month, int day, int hour, int minute, int second);
    ZipEntry &with_extra(const std::string &both);
    ZipEntry &with_comment(const std::string &c);
    ZipEntry &with_descriptor(bool signature = true);
    ZipEntry &with_zip64(uint8_t mask = 7);

    // Computed values, as written unless overridden.
    std::string member_data() const;
    uint32_t crc() const;
};

enum : uint8_t { ZIP64_USIZE = 1, ZIP64_CSIZE = 2, ZIP64_OFFSET = 4 };

// Where bytes() put the records, as offsets into its result.
struct ZipLayout {
    std::vector<size_t> local;   // local header of each entry (written ones)
    size_t central = 0;          // first central entry
    size_t end = 0;              // end record signature
    size_t zip64_end = 0;        // ZIP64 end record and locator, when written
    size_t zip64_locator = 0;
};

class ZipWriter {
public:
    // Entries stay at a fixed address, so the returned reference may be kept
    // while more entries are added.
    ZipEntry &add(const std::string &name, const std::string &content = "");
    ZipEntry &add_dir(const std::string &name);  // mode 040755, name ends in '/'
    ZipEntry &operator[](size_t i) { return entries[i]; }
    size_t size() const { return entries.size(); }

    std::deque<ZipEntry> entries;

    std::string prefix;            // bytes in front; no stored offset counts them
    int64_t offset_bias = 0;       // added to every stored local offset
    int64_t cd_offset_bias = 0;    // added to the stored central offset
    std::string before_central;    // bytes between the last member and the directory
    std::string before_end;        // bytes between the directory and the end record
    std::string comment;           // archive comment
    std::string trailer;           // bytes behind the comment
    bool write_end = true;
    // A ZIP64 end record and locator in front of the end record, which then
    // saturates its counts, size and offset; with saturate_end false, only
    // those that do not fit (as Python's zipfile does).
    bool zip64_end = false;
    bool saturate_end = true;

    // End record overrides.
    std::optional<std::string> end_signature;
    std::optional<uint16_t> disk_number;
    std::optional<uint16_t> cd_start_disk;
    std::optional<uint16_t> entries_this_disk;
    std::optional<uint16_t> entries_total;
    std::optional<uint32_t> cd_size;
    std::optional<uint32_t> cd_offset;
    std::optional<uint16_t> comment_length;

    std::string bytes(ZipLayout *layout = nullptr) const;
};

// The 22-byte end record of an archive without members or comment.
std::string empty_archive();

}  // namespace kvt

#endif
