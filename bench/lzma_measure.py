#!/usr/bin/env python3
"""Times karvex's LZMA decoder against liblzma on one CPU, over the same
archive of method-14 members, and prints peak memory.

    lzma_measure.py --karvex LZMA_KARVEX --baseline LZMA_BASELINE --archive ZIP
                    --work DIR [--runs N] [--cpu N]

Both programs read the archive whole, then decode every member: 'decode'
drops the output, 'test' checks each member's CRC-32 as well (zlib's, in
both). Rounds alternate the two, as measure.py does.
"""
import argparse
import os
import shutil
import sys
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from measure import MB, compare, peak_rss_kb  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--karvex', required=True)
    ap.add_argument('--baseline', required=True)
    ap.add_argument('--archive', required=True)
    ap.add_argument('--work', required=True)
    ap.add_argument('--runs', type=int, default=7)
    ap.add_argument('--cpu', type=int, default=0)
    args = ap.parse_args()

    zip_path = os.path.abspath(args.archive)
    with zipfile.ZipFile(zip_path) as z:
        infos = z.infolist()
    megabytes = sum(i.file_size for i in infos) / MB
    print('archive: %d members, %.1f MB uncompressed, %.1f MB compressed; %d rounds on CPU %d'
          % (len(infos), megabytes, sum(i.compress_size for i in infos) / MB, args.runs,
             args.cpu))
    pin = ['taskset', '-c', str(args.cpu)] if shutil.which('taskset') else []
    fresh = os.path.join(os.path.abspath(args.work), 'lzma-run')
    ratios = {}
    for mode in ('decode', 'test'):
        ratios[mode] = compare(
            '%s every member (%s)' % (mode, 'output dropped' if mode == 'decode' else 'CRC-32 checked'),
            [('karvex', pin + [os.path.abspath(args.karvex), mode, zip_path]),
             ('liblzma', pin + [os.path.abspath(args.baseline), mode, zip_path])],
            args.runs, fresh, megabytes)
    os.makedirs(fresh, exist_ok=True)
    rss = {name: peak_rss_kb([prog, 'test', zip_path], fresh)
           for name, prog in (('karvex', args.karvex), ('liblzma', args.baseline))}
    shutil.rmtree(fresh, ignore_errors=True)
    largest = max(infos, key=lambda i: i.file_size)
    print('peak resident memory (the archive itself held in memory, %.1f MiB; largest member '
          '%.1f MiB): karvex %d KiB, liblzma %d KiB'
          % (os.path.getsize(zip_path) / MB, largest.file_size / MB, rss['karvex'],
             rss['liblzma']))
    print('summary (karvex / liblzma time, lower is better): '
          + ', '.join('%s %.2fx' % kv for kv in ratios.items()))


if __name__ == '__main__':
    main()
