#!/usr/bin/env python3
"""Builds the LZMA benchmark archive: every regular file under the given
trees of this machine, each compressed alone as a ZIP member of method 14
(Python's lzma, raw LZMA1 at preset 9 extreme, the dictionary fitted to the
file, an end marker), in sorted order with fixed time stamps.

    make_lzma_corpus.py OUT.zip [TREE ...]

(default trees: /usr/share/doc /usr/lib/python3.11 /usr/lib/gcc). An
existing archive is kept.
"""
import lzma
import multiprocessing
import os
import struct
import sys
import zlib

from make_zstd_corpus import files_under  # the same walk of the same trees

TREES = ['/usr/share/doc', '/usr/lib/python3.11', '/usr/lib/gcc']
DOS_TIME, DOS_DATE = 6 << 11, (44 << 9) | (5 << 5) | 17
LZMA_METHOD, LZMA_VERSION, END_MARKER_FLAG = 14, 63, 2
DICT_MIN, DICT_MAX = 1 << 12, 64 << 20


def compress(path):
    with open(path, 'rb') as f:
        data = f.read()
    dict_size = min(max(len(data), DICT_MIN), DICT_MAX)
    filt = {'id': lzma.FILTER_LZMA1, 'preset': 9 | lzma.PRESET_EXTREME, 'dict_size': dict_size}
    c = lzma.LZMACompressor(format=lzma.FORMAT_RAW, filters=[filt])
    stream = c.compress(data) + c.flush()
    props = lzma._encode_filter_properties(filt)
    member = struct.pack('<BBH', 9, 4, len(props)) + props + stream
    return path, zlib.crc32(data), len(data), member


def main():
    out = sys.argv[1]
    if os.path.exists(out):
        print('%s kept' % out)
        return
    paths = [p for t in sys.argv[2:] or TREES for p in files_under(t)]
    central = bytearray()
    tmp = out + '.part'
    count = 0
    with open(tmp, 'wb') as z, multiprocessing.Pool(min(8, os.cpu_count() or 1)) as pool:
        for path, crc, size, member in pool.imap(compress, paths, chunksize=4):
            name = path.lstrip('/').encode()
            offset = z.tell()
            z.write(struct.pack('<IHHHHHIIIHH', 0x04034b50, LZMA_VERSION, END_MARKER_FLAG,
                                LZMA_METHOD, DOS_TIME, DOS_DATE, crc, len(member), size,
                                len(name), 0) + name + member)
            central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 3 << 8 | LZMA_VERSION,
                                   LZMA_VERSION, END_MARKER_FLAG, LZMA_METHOD, DOS_TIME,
                                   DOS_DATE, crc, len(member), size, len(name), 0, 0, 0, 0,
                                   0o100644 << 16, offset) + name
            count += 1
        cd_offset = z.tell()
        z.write(central)
        z.write(struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, count, count, len(central),
                            cd_offset, 0))
    os.rename(tmp, out)
    print('%s: %d members' % (out, count))


if __name__ == '__main__':
    main()
