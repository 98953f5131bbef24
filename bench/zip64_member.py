#!/usr/bin/env python3
"""Times testing a deflated member of more than 4 GiB against testing the
large files of the benchmark corpus, and measures the peak memory of the
first.

    zip64_member.py --stub KARVEX --corpus DIR --work DIR [--gib 5] [--runs N] [--keep]

The big member is the corpus's large files (payload/large/) deflated at
level 6 with a full flush and repeated until the member holds GIB GiB, so
that its data inflates like theirs; only the compressed form is written
(about a third of a GiB per GiB of member). Its archive carries the ZIP64
block that a member of that size needs. Both runs are "-t -qq"; MB/s count
uncompressed bytes. Medians of N rounds after one warm-up round.
"""
import argparse
import os
import statistics
import struct
import subprocess
import sys
import time
import zipfile
import zlib

MB = 1 << 20
LARGE_PREFIX = 'payload/large/'


def large_files(corpus_zip):
    with zipfile.ZipFile(corpus_zip) as z:
        return [(i.filename, z.read(i)) for i in z.infolist()
                if i.filename.startswith(LARGE_PREFIX) and not i.is_dir()]


def write_big_sfx(stub, chunk, total, path):
    """stub + an archive of one deflated member of total bytes."""
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    flushed = c.compress(chunk) + c.flush(zlib.Z_FULL_FLUSH)
    copies, rest = divmod(total, len(chunk))
    t = zlib.compressobj(6, zlib.DEFLATED, -15)
    tail = t.compress(chunk[:rest]) + t.flush(zlib.Z_FINISH)
    crc = 0
    for _ in range(copies):
        crc = zlib.crc32(chunk, crc)
    crc = zlib.crc32(chunk[:rest], crc)
    csize = len(flushed) * copies + len(tail)
    name = b'big.bin'
    local_extra = struct.pack('<HHQQ', 1, 16, total, csize)
    central_extra = struct.pack('<HHQ', 1, 8, total)
    with open(path, 'wb') as f:
        f.write(stub)
        f.write(struct.pack('<4sBBHHHHIIIHH', b'PK\3\4', 45, 0, 0, 8, 0, 0x5921, crc,
                            0xFFFFFFFF, 0xFFFFFFFF, len(name), len(local_extra)))
        f.write(name + local_extra)
        for _ in range(copies):
            f.write(flushed)
        f.write(tail)
        cd_offset = f.tell() - len(stub)
        central = struct.pack('<4sBBBBHHHHIIIHHHHHII', b'PK\1\2', 45, 3, 45, 0, 0, 8, 0,
                              0x5921, crc, csize, 0xFFFFFFFF, len(name), len(central_extra),
                              0, 0, 0, 0o100644 << 16, 0) + name + central_extra
        f.write(central)
        f.write(struct.pack('<4sHHHHIIH', b'PK\5\6', 0, 0, 1, 1, len(central), cd_offset, 0))
    os.chmod(path, 0o755)
    return csize


def timed(cmd):
    t = time.perf_counter()
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - t
    if r.returncode != 0:
        sys.exit('%s failed with status %d: %s' % (' '.join(cmd), r.returncode,
                                                  r.stderr.decode(errors='replace')[-500:]))
    return elapsed


def peak_rss_kb(cmd):
    r = subprocess.run(['/usr/bin/time', '-v'] + cmd, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
    for line in r.stderr.splitlines():
        if 'Maximum resident set size' in line:
            return int(line.split(':')[1])
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--stub', required=True)
    ap.add_argument('--corpus', required=True, help='directory holding deflated.zip')
    ap.add_argument('--work', required=True)
    ap.add_argument('--gib', type=float, default=5)
    ap.add_argument('--runs', type=int, default=5)
    ap.add_argument('--keep', action='store_true', help='keep WORK/big.sfx')
    args = ap.parse_args()

    stub = open(args.stub, 'rb').read()
    corpus_zip = os.path.join(args.corpus, 'deflated.zip')
    os.makedirs(args.work, exist_ok=True)
    corpus_sfx = os.path.join(args.work, 'corpus.sfx')
    with open(corpus_sfx, 'wb') as f:
        f.write(stub + open(corpus_zip, 'rb').read())
    os.chmod(corpus_sfx, 0o755)

    large = large_files(corpus_zip)
    large_mb = sum(len(d) for _, d in large) / MB
    total = int(args.gib * (1 << 30))
    big_sfx = os.path.join(args.work, 'big.sfx')
    csize = write_big_sfx(stub, b''.join(d for _, d in large), total, big_sfx)
    print('large files: %s, %.1f MB; big member %.2f GiB, %.0f MB compressed'
          % (', '.join(n for n, _ in large), large_mb, total / (1 << 30), csize / MB))

    contenders = [('large files', [corpus_sfx, '-t', '-qq', LARGE_PREFIX + '*'], large_mb),
                  ('big member', [big_sfx, '-t', '-qq'], total / MB)]
    times = {label: [] for label, _, _ in contenders}
    for rnd in range(args.runs + 1):
        for label, cmd, _ in contenders:
            t = timed(cmd)
            if rnd > 0:
                times[label].append(t)
    for label, cmd, mb in contenders:
        med = statistics.median(times[label])
        print('  %-12s median %7.3f s (min %.3f, max %.3f)  %7.1f MB/s  peak RSS %s KiB'
              % (label, med, min(times[label]), max(times[label]), mb / med, peak_rss_kb(cmd)))
    if not args.keep:
        os.unlink(big_sfx)


if __name__ == '__main__':
    main()
