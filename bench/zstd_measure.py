#!/usr/bin/env python3
"""Times karvex's Zstandard decoder against libzstd on the same members.

    zstd_measure.py --ours ZSTD_BENCH --baseline ZSTD_BASELINE [--runs N] [--cpu C] ARCHIVE...

For each archive the two harnesses run alternately, N times each after one
untimed checking run; both decode on one CPU (with --cpu, that one). Each run
decodes every member from memory and prints its decoding speed; the
figures are the medians, the median of the paired ratios (ours / libzstd,
higher is better) and each harness's peak resident memory.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys

from measure import peak_rss_kb


def run(cmd):
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit('%s failed (%d): %s' % (' '.join(cmd), r.returncode, r.stderr[-500:]))
    return float(re.search(r'([0-9.]+) MB/s', r.stdout).group(1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--ours', required=True)
    ap.add_argument('--baseline', required=True)
    ap.add_argument('--runs', type=int, default=9)
    ap.add_argument('--cpu', type=int)
    ap.add_argument('archives', nargs='+')
    args = ap.parse_args()
    pin = ['taskset', '-c', str(args.cpu)] if args.cpu is not None else []
    for archive in args.archives:
        ours_cmd = pin + [args.ours, archive]
        base_cmd = pin + [args.baseline, archive]
        for cmd in (ours_cmd, base_cmd):
            subprocess.run(cmd[:-1] + [archive, '1', 'check'], check=True, stdout=subprocess.DEVNULL)
        ours, base = [], []
        for _ in range(args.runs):
            base.append(run(base_cmd))
            ours.append(run(ours_cmd))
        ratios = [o / b for o, b in zip(ours, base)]
        where = 'CPU %d' % args.cpu if args.cpu is not None else 'one CPU'
        print('%s (%s, %d pairs)' % (os.path.basename(archive), where, args.runs))
        print('  libzstd median %7.1f MB/s  (min %.1f, max %.1f)  peak %d KiB'
              % (statistics.median(base), min(base), max(base), peak_rss_kb(base_cmd, '.')))
        print('  karvex  median %7.1f MB/s  (min %.1f, max %.1f)  peak %d KiB'
              % (statistics.median(ours), min(ours), max(ours), peak_rss_kb(ours_cmd, '.')))
        print('  paired ratio karvex/libzstd: median %.3f (min %.3f, max %.3f)'
              % (statistics.median(ratios), min(ratios), max(ratios)))


if __name__ == '__main__':
    main()
