// The numbers of the ZIP format that the program reads: signatures,
// record sizes, host systems, methods, flag and attribute bits. One name
// for each; the decoders and their users say the name.
#ifndef KARVEX_ZIP_FORMAT_H
#define KARVEX_ZIP_FORMAT_H

#include <stdint.h>
#include <sys/stat.h>

// Signatures: "PK" and two bytes that tell the record. Only the tails are
// spelled where the signatures are assembled (see locate.cpp).
enum : unsigned {
    SIG_LEAD_0 = 0x50,  // 'P'
    SIG_LEAD_1 = 0x4B,  // 'K'
    LOCAL_SIG_TAIL_0 = 3,
    LOCAL_SIG_TAIL_1 = 4,
    CENTRAL_SIG_TAIL_0 = 1,
    CENTRAL_SIG_TAIL_1 = 2,
    END_SIG_TAIL_0 = 5,
    END_SIG_TAIL_1 = 6,
    ZIP64_END_SIG_TAIL_0 = 6,
    ZIP64_END_SIG_TAIL_1 = 6,
    ZIP64_LOCATOR_SIG_TAIL_0 = 6,
    ZIP64_LOCATOR_SIG_TAIL_1 = 7,
};

// Record sizes in bytes. The central and local sizes count the fixed part
// behind the signature; the end record's counts its signature too.
enum : unsigned {
    SIG_SIZE = 4,
    CREC_SIZE = 42,
    LREC_SIZE = 26,
    END_RECORD_SIZE = 22,
    ZIP64_END_SIZE = 56,  // without extensible data; its size field counts 12 fewer
    ZIP64_LOCATOR_SIZE = 20,
};

// ZIP64: the value that sends a reader to the 64-bit one, per field
// width, and the version the format gives ZIP64 members.
enum : uint32_t {
    ZIP64_SATURATED16 = 0xFFFF,
    ZIP64_SATURATED32 = 0xFFFFFFFF,
};
enum : unsigned { ZIP64_VERSION = 45 };

// Host systems of the version-made-by and version-needed fields.
enum : unsigned {
    HOST_FAT = 0,  // MS-DOS, OS/2 FAT, Windows FAT
    HOST_AMIGA = 1,
    HOST_VMS = 2,
    HOST_UNIX = 3,
    HOST_VM_CMS = 4,
    HOST_ATARI = 5,
    HOST_HPFS = 6,  // OS/2 HPFS
    HOST_MAC = 7,
    HOST_Z_SYSTEM = 8,
    HOST_CPM = 9,
    HOST_TOPS20 = 10,
    HOST_NTFS = 11,
    HOST_QDOS = 12,
    HOST_ACORN = 13,
    HOST_VFAT = 14,
    HOST_MVS = 15,
    HOST_BEOS = 16,
    HOST_TANDEM = 17,
    HOST_OTHER = 18,  // every value from here up
};

// A version made by NTFS with this value wrote its names in the DOS code
// page, as FAT and HPFS hosts do.
enum : unsigned { NTFS_OEM_NAMES_VERSION = 50 };

// Compression methods: extract/methods.h names those the program decodes.

// General purpose flag bits.
enum : unsigned {
    FLAG_ENCRYPTED = 0x0001,
    FLAG_LZMA_END_MARKER = 0x0002,  // method 14: the stream ends with an end marker
    FLAG_DATA_DESCRIPTOR = 0x0008,  // CRC and sizes follow the data
};

// Internal attribute bits.
enum : unsigned { IATTR_TEXT = 0x0001 };

// MS-DOS attribute bits in the low byte of the external attributes.
enum : unsigned {
    DOS_ATTR_READ_ONLY = 0x01,
    DOS_ATTR_VOLUME_LABEL = 0x08,
    DOS_ATTR_DIRECTORY = 0x10,
};

// Unix and VMS hosts keep a Unix mode word, file type bits (S_IFMT,
// S_IFLNK, ...) and permissions, in the upper half of the external
// attributes; Amiga hosts keep their protection bits from bit 17.
enum : unsigned {
    UNIX_MODE_SHIFT = 16,
    UNIX_MODE_MASK = 0xFFFF,
    AMIGA_PROT_SHIFT = 17,
};
static_assert(S_IFMT <= UNIX_MODE_MASK && S_IFLNK <= UNIX_MODE_MASK,
              "the file type bits lie inside the stored mode word");

#endif
