#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets.

    fuzz/make_seeds.py OUT-DIR

OUT-DIR/archive: small archives made here (stored, deflated, comment,
directories, links, descriptors, extra fields, encrypted and unsupported
members, ZIP64 records, a stub in front) and the real-world archives of the shared corpus
up to 256 KiB; OUT-DIR/inflate: raw Deflate streams, made here with every
block type and taken from the deflated members of those archives;
OUT-DIR/match: name/pattern pairs; OUT-DIR/recipe: archive recipes for
the one-CPU-against-all target (random bytes of several lengths);
OUT-DIR/lzma: raw LZMA streams of Python's lzma behind the LZMA target's
four bytes of settings, with and without an end marker;
OUT-DIR/zstd: Zstandard members, hand-made (raw, RLE and skippable
frames) and, where python3-zstandard is there, compressed at several
levels with and without checksum and content size.
"""
import lzma
import io
import os
import random
import struct
import sys
import warnings
import zipfile
import zlib


def _member_type():
    """zipfile's member record type, fetched from a scratch archive."""
    with zipfile.ZipFile(io.BytesIO(), "w") as z:
        z.writestr("m", b"")
        return type(z.infolist()[0])


Member = _member_type()

warnings.simplefilter("ignore")

HERE = os.path.dirname(os.path.abspath(__file__))
REALWORLD = next((p for p in (os.environ.get("KARVEX_CORPUS", ""),
                               os.path.join(HERE, "..", "..", "shared", "corpus", "realworld"),
                               "/work/shared/corpus/realworld") if p and os.path.isdir(p)), "")
MAX_ARCHIVE = 256 * 1024
MAX_STREAM = 64 * 1024


def info(name, mode=0o100644, method=zipfile.ZIP_DEFLATED):
    zi = Member(name, (2020, 5, 17, 12, 30, 0))
    zi.external_attr = mode << 16
    zi.create_system = 3
    zi.compress_type = method
    return zi


def archive(members, comment=b"", stream=False):
    buf = io.BytesIO()
    # Writing to a stream that cannot seek gives data descriptors.
    target = Unseekable(buf) if stream else buf
    with zipfile.ZipFile(target, "w") as z:
        for zi, data in members:
            z.writestr(zi, data)
        z.comment = comment
    return buf.getvalue()


class Unseekable(io.RawIOBase):
    def __init__(self, inner):
        self.inner = inner

    def writable(self):
        return True

    def write(self, b):
        return self.inner.write(b)

    def seekable(self):
        return False

    def tell(self):
        raise OSError("unseekable")


def patch_flag(data, bit):
    """Sets a general-purpose flag bit in every local and central header."""
    out = bytearray(data)
    for sig, off in ((b"PK\x03\x04", 6), (b"PK\x01\x02", 8)):
        i = out.find(sig)
        while i >= 0:
            v = struct.unpack_from("<H", out, i + off)[0] | bit
            struct.pack_into("<H", out, i + off, v)
            i = out.find(sig, i + 4)
    return bytes(out)


def patch_method(data, method):
    out = bytearray(data)
    for sig, off in ((b"PK\x03\x04", 8), (b"PK\x01\x02", 10)):
        i = out.find(sig)
        while i >= 0:
            struct.pack_into("<H", out, i + off, method)
            i = out.find(sig, i + 4)
    return bytes(out)


def zip64_archive(members):
    """Stored members with every ZIP64 record: both sizes in each local
    block, sizes and offset in each central block, a ZIP64 end record and
    locator, and an end record that saturates all its fields."""
    out = bytearray()
    central = bytearray()
    for name, data in members:
        name = name.encode()
        crc = zlib.crc32(data)
        offset = len(out)
        local_extra = struct.pack("<HHQQ", 1, 16, len(data), len(data))
        out += struct.pack("<4sBBHHHHIIIHH", b"PK\3\4", 45, 0, 0, 0, 0, 0x50B1, crc,
                           0xFFFFFFFF, 0xFFFFFFFF, len(name), len(local_extra))
        out += name + local_extra + data
        central_extra = struct.pack("<HHQQQ", 1, 24, len(data), len(data), offset)
        central += struct.pack("<4sBBBBHHHHIIIHHHHHII", b"PK\1\2", 45, 3, 45, 0, 0, 0, 0,
                               0x50B1, crc, 0xFFFFFFFF, 0xFFFFFFFF, len(name),
                               len(central_extra), 0, 0, 0, 0o100644 << 16, 0xFFFFFFFF)
        central += name + central_extra
    cd_offset = len(out)
    out += central
    record = len(out)
    out += struct.pack("<4sQHHIIQQQQ", b"PK\6\6", 44, 45, 45, 0, 0, len(members),
                       len(members), len(central), cd_offset)
    out += struct.pack("<4sIQI", b"PK\6\7", 0, record, 1)
    out += struct.pack("<4sHHHHIIH", b"PK\5\6", 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF,
                       0xFFFFFFFF, 0)
    return bytes(out)


def zip64_streamed(members):
    """Python's streamed ZIP64 form: local blocks, 8-byte descriptors."""
    buf = io.BytesIO()
    with zipfile.ZipFile(Unseekable(buf), "w") as z:
        for zi, data in members:
            with z.open(zi, "w", force_zip64=True) as m:
                m.write(data)
    return buf.getvalue()


def generated_archives():
    text = b"".join(b"line %d of a text member\r\n" % i for i in range(60))
    binary = bytes(range(256)) * 8
    ts = struct.pack("<HHBI", 0x5455, 5, 1, 1589718600)
    owner = struct.pack("<HHBBIBI", 0x7875, 11, 1, 4, 1000, 4, 1000)
    a = {}
    a["stored"] = archive([(info("a.txt", method=zipfile.ZIP_STORED), b"hello\n")])
    a["deflated"] = archive([(info("text.txt"), text), (info("bin.dat"), binary)])
    a["comment"] = archive([(info("c.txt"), b"with a comment\n")], comment=b"archive comment\n")
    a["tree"] = archive([
        (info("docs/", 0o40755, zipfile.ZIP_STORED), b""),
        (info("docs/a/", 0o40700, zipfile.ZIP_STORED), b""),
        (info("docs/a/readme.txt"), text),
        (info("docs/link", 0o120777, zipfile.ZIP_STORED), b"a/readme.txt"),
        (info("docs/up", 0o120777, zipfile.ZIP_STORED), b".."),
        (info("docs/up/x.txt", method=zipfile.ZIP_STORED), b"through a link\n"),
        (info("../escape.txt", method=zipfile.ZIP_STORED), b"dotdot\n"),
        (info("run.sh", 0o104755), b"#!/bin/sh\necho hi\n"),
    ])
    a["descriptor"] = archive([(info("s1.txt"), text), (info("s2.txt", method=zipfile.ZIP_STORED), b"x" * 100)],
                              stream=True)
    extra_member = info("t.txt")
    extra_member.extra = ts + owner
    a["extras"] = archive([(extra_member, b"times and owner\n")])
    a["encrypted"] = patch_flag(archive([(info("secret.txt", method=zipfile.ZIP_STORED), b"not really\n")]), 1)
    a["method12"] = patch_method(archive([(info("b.bz2", method=zipfile.ZIP_STORED), b"BZh9")]), 12)
    a["duplicate"] = archive([(info("d.txt", method=zipfile.ZIP_STORED), b"one\n"),
                              (info("d.txt", method=zipfile.ZIP_STORED), b"two\n")])
    a["empty"] = archive([])
    a["stub"] = b"\x7fELF" + b"\0" * 60 + a["deflated"]
    a["zip64"] = zip64_archive([("z/a.txt", b"hello\n"), ("z/b.bin", binary)])
    a["zip64_streamed"] = zip64_streamed([(info("s1.txt"), text),
                                          (info("s2.txt", method=zipfile.ZIP_STORED), b"y" * 90)])
    a["many"] = archive([(info("m/%03d" % i, method=zipfile.ZIP_STORED), b"%d\n" % i) for i in range(70)])
    return a


def local_streams(data):
    """Raw compressed data of each deflated member, found through the
    central directory."""
    try:
        z = zipfile.ZipFile(io.BytesIO(data))
    except Exception:
        return []
    out = []
    for zi in z.infolist():
        if zi.compress_type != 8 or zi.flag_bits & 1:
            continue
        off = zi.header_offset
        if data[off:off + 4] != b"PK\x03\x04":
            continue
        n, m = struct.unpack_from("<HH", data, off + 26)
        start = off + 30 + n + m
        chunk = data[start:start + zi.compress_size]
        if 0 < len(chunk) <= MAX_STREAM:
            out.append(chunk)
    return out


def generated_streams():
    text = b"".join(b"the quick brown fox %d jumps\n" % (i % 7) for i in range(400))
    s = {}
    for level in (0, 1, 6, 9):
        c = zlib.compressobj(level, zlib.DEFLATED, -15)
        s["level%d" % level] = c.compress(text) + c.flush()
    for name, strategy in (("fixed", zlib.Z_FIXED), ("huffman", zlib.Z_HUFFMAN_ONLY), ("rle", zlib.Z_RLE)):
        c = zlib.compressobj(6, zlib.DEFLATED, -15, 8, strategy)
        s[name] = c.compress(text) + c.flush()
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    s["blocks"] = c.compress(text[:3000]) + c.flush(zlib.Z_FULL_FLUSH) + c.compress(text[3000:]) + c.flush()
    # Matches that reach near the far end of the 32 KiB window, in a
    # stream that still fits the target's input limit.
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    s["window"] = c.compress(random.Random(7).randbytes(30000) * 2) + c.flush()
    s["empty"] = b"\x03\x00"
    return s


MATCH_PAIRS = [
    (0, b"dir/x.c", b"*.c"), (0, b"a", b"a**"), (0, b"ab", b"a**"), (0, b"", b"**"),
    (0, b"abcd", b"abc"), (0, b"]", b"[\\]]"), (0, b"-", b"[-a]"), (0, b"-", b"[a\\-z]"),
    (0, b"q", b"[!z-a]"), (0, b"[abc", b"[abc"), (0, b"*", b"\\*"), (1, b"readme", b"README"),
    (1, b"BX", b"[a-c]x"), (0, b"a]", b"[]a]"), (0, b"x", b"[!]"), (0, b"9", b"[a-z-9]"),
    (0, b"src/main.cpp", b"*/*.[ch]*"), (1, b"Docs/Read.ME", b"d*/?ead.[mM]*"),
    (0, b"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", b"*a*a*a*a*a*a*a*a*c"),
]


def lzma_seeds():
    """Streams behind fuzz_lzma's settings: flags (bit 0 end marker, bits
    1-3 the dictionary 4 KiB << n), the properties byte, the size."""
    r = random.Random(14)
    texts = [b"", b"a", b"abracadabra " * 50, bytes(r.randrange(4) for _ in range(3000)),
             bytes(r.randrange(256) for _ in range(700)),
             b"".join(b"line %d of the seed\n" % i for i in range(400))]
    seeds = {}
    for i, text in enumerate(texts):
        for lc, lp, pb in ((3, 0, 2), (0, 2, 0), (4, 0, 4), (1, 3, 1)):
            # Without the flag, the marker stands right at the declared size.
            for marker in (True, False):
                f = {"id": lzma.FILTER_LZMA1, "dict_size": 1 << 14, "lc": lc, "lp": lp, "pb": pb}
                c = lzma.LZMACompressor(format=lzma.FORMAT_RAW, filters=[f])
                stream = c.compress(text) + c.flush()
                head = bytes([int(marker) | 2 << 1, (pb * 5 + lp) * 9 + lc, len(text) & 0xFF,
                              len(text) >> 8])
                seeds["t%d-%d%d%d-%d" % (i, lc, lp, pb, marker)] = head + stream
    return seeds


def zstd_members():
    """Zstandard members: frames made here, and libzstd's where it is."""
    def frame(descriptor, window, blocks):
        return struct.pack("<IBB", 0xFD2FB528, descriptor, window) + b"".join(blocks)

    def block(kind, size, last, payload):
        v = size << 3 | kind << 1 | last
        return struct.pack("<I", v)[:3] + payload

    members = {
        "raw": frame(0, 0, [block(0, 5, 0, b"hello"), block(1, 7, 1, b"!")]),
        "skippable": struct.pack("<II", 0x184D2A53, 3) + b"abc" + frame(0, 8, [block(0, 0, 1, b"")]),
    }
    try:
        import zstandard
    except ImportError:
        return members
    r = random.Random(21)
    words = b"the member frame block literal sequence offset window table".split()
    for i, level in enumerate((-5, -1, 1, 3, 9, 19)):
        for size in (10, 300, 5000, 40000):
            data = b" ".join(r.choice(words) for _ in range(size // 6))
            c = zstandard.ZstdCompressor(level=level, write_checksum=size % 2 == 0,
                                         write_content_size=i % 2 == 0)
            members["l%d-%d" % (level, size)] = c.compress(data)
    binary = bytes(r.randrange(256) for _ in range(3000)) * 3
    members["binary"] = zstandard.ZstdCompressor(level=7).compress(binary)
    return members


def write(dirname, name, data):
    os.makedirs(dirname, exist_ok=True)
    with open(os.path.join(dirname, name), "wb") as f:
        f.write(data)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    archives = generated_archives()
    streams = generated_streams()
    if os.path.isdir(REALWORLD):
        for name in sorted(os.listdir(REALWORLD)):
            if not name.endswith(".zip"):
                continue
            with open(os.path.join(REALWORLD, name), "rb") as f:
                data = f.read()
            if len(data) <= MAX_ARCHIVE:
                archives["rw-" + name] = data
            for i, chunk in enumerate(local_streams(data)):
                streams["rw-%s-%d" % (name, i)] = chunk
    for name, data in archives.items():
        write(os.path.join(out, "archive"), name, data)
    for name, data in streams.items():
        write(os.path.join(out, "inflate"), name, data)
    for i, (fold, name, pattern) in enumerate(MATCH_PAIRS):
        write(os.path.join(out, "match"), "pair%02d" % i, bytes([fold]) + name + b"\0" + pattern)
    for name, data in lzma_seeds().items():
        write(os.path.join(out, "lzma"), name, data)
    zstd = zstd_members()
    for name, data in zstd.items():
        write(os.path.join(out, "zstd"), name, data)
    r = random.Random(12)
    for i in range(24):
        write(os.path.join(out, "recipe"), "recipe%02d" % i,
              bytes(r.randrange(256) for _ in range(16 + 20 * i)))
    print("seeds: %d archives, %d streams, %d pairs, %d Zstandard members in %s"
          % (len(archives), len(streams), len(MATCH_PAIRS), len(zstd), out))


if __name__ == "__main__":
    main()
