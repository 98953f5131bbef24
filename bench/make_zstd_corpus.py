#!/usr/bin/env python3
"""Builds the Zstandard benchmark archives: every regular file under the
given trees compressed alone as a ZIP member of method 93, once per level.

    make_zstd_corpus.py OUTDIR [LEVEL ...] [-- TREE ...]

Levels default to 19 and -9, trees to /usr/share/doc, /usr/lib/python3.11
and /usr/lib/gcc. Writes OUTDIR/zstd<LEVEL>.zip; an existing archive is
kept. Needs Debian's python3-zstandard (run with /usr/bin/python3). The
ZIP records are written with struct: zipfile writes no method 93.
"""
import multiprocessing
import os
import struct
import sys
import zlib

TREES = ['/usr/share/doc', '/usr/lib/python3.11', '/usr/lib/gcc']
METHOD_ZSTD = 93
VERSION_ZSTD = 63
STAMP_DOS = (12 << 11, (2024 - 1980) << 9 | 5 << 5 | 17)  # time, date


def files_under(top):
    out = []
    for root, dirs, names in os.walk(top):
        dirs.sort()
        for n in sorted(names):
            p = os.path.join(root, n)
            if not os.path.islink(p) and os.path.isfile(p):
                out.append(p)
    return out


def compress(job):
    path, level = job
    import zstandard
    with open(path, 'rb') as f:
        data = f.read()
    z = zstandard.ZstdCompressor(level=level).compress(data)
    return path, zlib.crc32(data), len(data), z


def write_zip(out, members):
    central = []
    with open(out + '.tmp', 'wb') as f:
        for path, crc, size, data in members:
            name = path.lstrip('/').encode()
            offset = f.tell()
            f.write(struct.pack('<IHHHHHIIIHH', 0x04034B50, VERSION_ZSTD, 0, METHOD_ZSTD,
                                STAMP_DOS[0], STAMP_DOS[1], crc, len(data), size, len(name), 0))
            f.write(name)
            f.write(data)
            central.append(struct.pack('<IHHHHHHIIIHHHHHII', 0x02014B50, 3 << 8 | VERSION_ZSTD,
                                       VERSION_ZSTD, 0, METHOD_ZSTD, STAMP_DOS[0], STAMP_DOS[1],
                                       crc, len(data), size, len(name), 0, 0, 0, 0,
                                       0o100644 << 16, offset) + name)
        cd_offset = f.tell()
        for c in central:
            f.write(c)
        f.write(struct.pack('<IHHHHIIH', 0x06054B50, 0, 0, len(central), len(central),
                            f.tell() - cd_offset, cd_offset, 0))
    os.replace(out + '.tmp', out)


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit(__doc__)
    outdir = args.pop(0)
    trees = TREES
    if '--' in args:
        trees = args[args.index('--') + 1:]
        args = args[:args.index('--')]
    levels = [int(a) for a in args] or [19, -9]
    os.makedirs(outdir, exist_ok=True)
    paths = [p for t in trees for p in files_under(t)]
    for level in levels:
        out = os.path.join(outdir, 'zstd%d.zip' % level)
        if os.path.exists(out):
            continue
        with multiprocessing.Pool(min(8, os.cpu_count() or 1)) as pool:
            members = pool.map(compress, [(p, level) for p in paths], chunksize=16)
        write_zip(out, members)
        print('%s: %d members, %.1f MB, %.1f MB compressed'
              % (out, len(members), sum(m[2] for m in members) / 1e6,
                 sum(len(m[3]) for m in members) / 1e6))


if __name__ == '__main__':
    main()
