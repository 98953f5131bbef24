#!/usr/bin/python3
"""The three methods on one tree of this machine: sizes, speed and memory.

    methods_tree.py --stub KARVEX --work DIR [--runs N] [--cpu C] [--cpus 8] [TREE ...]

Builds (or reuses) in DIR, every regular file of the trees compressed alone:
deflate9.zip (method 8, level 9), lzma.zip (method 14, preset 9 extreme,
the dictionary fitted to the file, an end marker) and zstd19.zip (method
93, level 19), and tree.tar.xz (the whole tree as one xz stream, xz -9, one
thread). Then prints the payload sizes and, in paired runs alternating the
two contenders (median, min, max, ratio of the medians):
  - -t of the Zstandard archive against -t of the Deflate archive, on CPU C;
  - extraction of the LZMA archive on CPUS CPUs (from C on) against
    xz -dc | tar -x, and of the Zstandard archive against the Deflate one;
and the peak resident memory of each case (/usr/bin/time -v: the largest
process, the driver or one worker). Default trees: /usr/share/doc,
/usr/lib/python3.11, /usr/lib/gcc. Needs python3-zstandard: run it with
the system Python.
"""
import argparse
import multiprocessing
import os
import shutil
import struct
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_lzma_corpus  # noqa: E402
import make_zstd_corpus  # noqa: E402
from measure import compare, peak_rss_kb  # noqa: E402

TREES = ['/usr/share/doc', '/usr/lib/python3.11', '/usr/lib/gcc']
DOS_TIME, DOS_DATE = 6 << 11, (44 << 9) | (5 << 5) | 17
MB = 1e6


def deflate(path):
    with open(path, 'rb') as f:
        data = f.read()
    c = zlib.compressobj(9, zlib.DEFLATED, -15, 9)
    return path, zlib.crc32(data), len(data), c.compress(data) + c.flush()


def write_deflate(out, paths):
    central = bytearray()
    count = 0
    with open(out + '.part', 'wb') as z, multiprocessing.Pool(min(8, os.cpu_count() or 1)) as pool:
        for path, crc, size, member in pool.imap(deflate, paths, chunksize=8):
            name = path.lstrip('/').encode()
            offset = z.tell()
            z.write(struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 2, 8, DOS_TIME, DOS_DATE, crc,
                                len(member), size, len(name), 0) + name + member)
            central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 3 << 8 | 20, 20, 2, 8,
                                   DOS_TIME, DOS_DATE, crc, len(member), size, len(name), 0, 0,
                                   0, 0, 0o100644 << 16, offset) + name
            count += 1
        cd_offset = z.tell()
        z.write(central)
        z.write(struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, count, count, len(central),
                            cd_offset, 0))
    os.rename(out + '.part', out)


def build(work, trees):
    paths = [p for t in trees for p in make_zstd_corpus.files_under(t)]
    deflated = os.path.join(work, 'deflate9.zip')
    if not os.path.exists(deflated):
        write_deflate(deflated, paths)
    lzma_zip = os.path.join(work, 'lzma.zip')
    if not os.path.exists(lzma_zip):
        subprocess.run([sys.executable, make_lzma_corpus.__file__, lzma_zip] + trees, check=True)
    zstd_zip = os.path.join(work, 'zstd19.zip')
    if not os.path.exists(zstd_zip):
        subprocess.run([sys.executable, make_zstd_corpus.__file__, work, '19', '--'] + trees,
                       check=True)
    txz = os.path.join(work, 'tree.tar.xz')
    if not os.path.exists(txz):
        names = [p.lstrip('/') for p in paths]
        lst = os.path.join(work, 'tree.list')
        with open(lst, 'w') as f:
            f.write('\n'.join(names) + '\n')
        subprocess.run(['sh', '-c', 'tar -C / -cf - -T "$1" | xz -9 -T1 > "$2.part" && '
                        'mv "$2.part" "$2"', 'sh', lst, txz], check=True)
    return paths, deflated, lzma_zip, zstd_zip, txz


def sfx(stub, archive):
    path = archive[:-4] + '.sfx'
    with open(path, 'wb') as out:
        with open(stub, 'rb') as f:
            shutil.copyfileobj(f, out)
        with open(archive, 'rb') as f:
            shutil.copyfileobj(f, out)
    os.chmod(path, 0o755)
    return path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--stub', required=True)
    ap.add_argument('--work', required=True)
    ap.add_argument('--runs', type=int, default=7)
    ap.add_argument('--cpu', type=int, default=0)
    ap.add_argument('--cpus', type=int, default=8)
    ap.add_argument('trees', nargs='*')
    args = ap.parse_args()
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    paths, deflated, lzma_zip, zstd_zip, txz = build(work, args.trees or TREES)
    total = sum(os.path.getsize(p) for p in paths)
    print('tree: %d files, %.1f MB' % (len(paths), total / MB))
    d = os.path.getsize(deflated)
    for label, z in (('Deflate 9', deflated), ('LZMA 9e', lzma_zip), ('Zstandard 19', zstd_zip),
                     ('tar.xz (one stream)', txz)):
        print('  %-20s %7.1f MB  %.3fx Deflate' % (label, os.path.getsize(z) / MB,
                                                   os.path.getsize(z) / d))

    stub = os.path.abspath(args.stub)
    one = ['taskset', '-c', str(args.cpu)]
    many = ['taskset', '-c', '%d-%d' % (args.cpu, args.cpu + args.cpus - 1)]
    fresh = os.path.join(work, 'out')
    z_sfx, d_sfx, l_sfx = sfx(stub, zstd_zip), sfx(stub, deflated), sfx(stub, lzma_zip)
    ratios = {}
    ratios['-t Zstandard/Deflate, 1 CPU'] = compare(
        'test mode on one CPU: Zstandard archive against Deflate archive',
        [('zstd', one + [z_sfx, '-t', '-qq']), ('deflate', one + [d_sfx, '-t', '-qq'])],
        args.runs, fresh, total / (1 << 20))
    untar = 'xz -dc "$1" | tar -xf -'
    ratios['extract LZMA/xz|tar, %d CPUs' % args.cpus] = compare(
        'extraction on %d CPUs: LZMA archive against xz -dc | tar -x' % args.cpus,
        [('lzma', many + [l_sfx, '-qq']), ('xz|tar', many + ['sh', '-c', untar, 'sh', txz])],
        args.runs, fresh, total / (1 << 20))
    ratios['extract Zstandard/Deflate, %d CPUs' % args.cpus] = compare(
        'extraction on %d CPUs: Zstandard archive against Deflate archive' % args.cpus,
        [('zstd', many + [z_sfx, '-qq']), ('deflate', many + [d_sfx, '-qq'])],
        args.runs, fresh, total / (1 << 20))

    os.makedirs(fresh, exist_ok=True)
    print('peak resident memory (KiB, the largest process):')
    for label, cmd in (('-t Deflate, 1 CPU', one + [d_sfx, '-t', '-qq']),
                       ('-t Zstandard, 1 CPU', one + [z_sfx, '-t', '-qq']),
                       ('-t LZMA, 1 CPU', one + [l_sfx, '-t', '-qq']),
                       ('extract LZMA, %d CPUs' % args.cpus, many + [l_sfx, '-qq', '-o']),
                       ('extract Zstandard, %d CPUs' % args.cpus, many + [z_sfx, '-qq', '-o']),
                       ('xz -dc | tar -x', ['sh', '-c', untar, 'sh', txz])):
        print('  %-28s %8d' % (label, peak_rss_kb(cmd, fresh)))
    shutil.rmtree(fresh, ignore_errors=True)
    print('summary: ' + ', '.join('%s %.2fx' % kv for kv in ratios.items()))


if __name__ == '__main__':
    main()
