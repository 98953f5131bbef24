#!/usr/bin/env python3
"""Times the stub against the zlib baseline on the benchmark corpus.

    measure.py --stub KARVEX --baseline ZLIB_BASELINE --corpus DIR --work DIR [--runs N]

Each comparison runs the two contenders alternately, N timed rounds after
one untimed warm-up round, and reports the median with min and max, MB/s of
uncompressed data, and the ratio of the medians (karvex / baseline: lower
is better). Extraction starts every run in an empty directory, made and
removed outside the timing.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time
import zipfile

MB = 1 << 20
SMALL_PREFIX = 'payload/include/'


def timed(cmd, cwd):
    t = time.perf_counter()
    r = subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - t
    if r.returncode != 0:
        sys.exit('%s failed with status %d: %s' % (' '.join(cmd), r.returncode,
                                                  r.stderr.decode(errors='replace')[-500:]))
    return elapsed


def compare(title, contenders, runs, fresh_dir, megabytes, files=None):
    """contenders: [(label, argv)], all run in fresh_dir (emptied per run)."""
    times = {label: [] for label, _ in contenders}
    for rnd in range(runs + 1):
        order = contenders if rnd % 2 == 0 else contenders[::-1]
        for label, cmd in order:
            shutil.rmtree(fresh_dir, ignore_errors=True)
            os.makedirs(fresh_dir)
            t = timed(cmd, fresh_dir)
            if rnd > 0:
                times[label].append(t)
    shutil.rmtree(fresh_dir, ignore_errors=True)
    med = {label: statistics.median(ts) for label, ts in times.items()}
    print(title)
    for label, _ in contenders:
        ts = times[label]
        per_file = '  %6.1f us/file' % (med[label] * 1e6 / files) if files else ''
        print('  %-8s median %7.3f s  (min %.3f, max %.3f)  %7.1f MB/s%s'
              % (label, med[label], min(ts), max(ts), megabytes / med[label], per_file))
    a, b = contenders[0][0], contenders[1][0]
    print('  ratio %s/%s: %.2f' % (a, b, med[a] / med[b]))
    return med[a] / med[b]


def peak_rss_kb(cmd, cwd):
    """Peak resident memory in KiB, from /usr/bin/time -v, or from the
    kernel's resource accounting where that tool is missing."""
    if os.path.exists('/usr/bin/time'):
        r = subprocess.run(['/usr/bin/time', '-v'] + cmd, cwd=cwd, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
        for line in r.stderr.splitlines():
            if 'Maximum resident set size' in line:
                return int(line.split(':')[1])
    p = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, _, usage = os.wait4(p.pid, 0)
    return usage.ru_maxrss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--stub', required=True)
    ap.add_argument('--baseline', required=True)
    ap.add_argument('--corpus', required=True)
    ap.add_argument('--work', required=True)
    ap.add_argument('--runs', type=int, default=7)
    args = ap.parse_args()
    if args.runs < 5:
        sys.exit('at least 5 runs')

    work = os.path.abspath(args.work)
    stub = open(args.stub, 'rb').read()
    sfx = {}
    for kind in ('deflated', 'stored'):
        z = os.path.join(os.path.abspath(args.corpus), kind + '.zip')
        path = os.path.join(work, kind + '.sfx')
        with open(path, 'wb') as out:
            out.write(stub)
            with open(z, 'rb') as f:
                shutil.copyfileobj(f, out)
        os.chmod(path, 0o755)
        sfx[kind] = (path, z)
    with zipfile.ZipFile(sfx['deflated'][1]) as z:
        infos = z.infolist()
    megabytes = sum(i.file_size for i in infos) / MB
    files = sum(1 for i in infos if not i.is_dir())
    print('corpus: %d files, %.1f MB uncompressed, deflated archive %.1f MB; %d rounds'
          % (files, megabytes, os.path.getsize(sfx['deflated'][1]) / MB, args.runs))

    stripped = os.path.join(work, 'karvex.stripped')
    subprocess.run(['strip', '-o', stripped, args.stub], check=True)
    needed = subprocess.run(['readelf', '-d', stripped], capture_output=True, text=True).stdout
    libs = [l.split('[')[1].rstrip(']') for l in needed.splitlines() if '(NEEDED)' in l]
    print('stripped karvex: %d bytes (%.1f KiB), linked against: %s'
          % (os.path.getsize(stripped), os.path.getsize(stripped) / 1024,
             ', '.join(libs) or 'nothing (static)'))

    base = os.path.abspath(args.baseline)
    fresh = os.path.join(work, 'out')
    ratios = {}
    for kind in ('deflated', 'stored'):
        path, z = sfx[kind]
        ratios['test ' + kind] = compare(
            'test mode, %s archive' % kind,
            [('karvex', [path, '-t', '-qq']), ('zlib', [base, 'test', z])],
            args.runs, fresh, megabytes)
    path, z = sfx['deflated']
    ratios['extract'] = compare(
        'extraction into an empty directory, deflated archive',
        [('karvex', [path, '-qq', '-o']), ('zlib', [base, 'extract', z])],
        args.runs, fresh, megabytes)

    # Many small files: the headers subtree alone, timed per file.
    small = [i for i in infos if i.filename.startswith(SMALL_PREFIX) and not i.is_dir()]
    small_mb = sum(i.file_size for i in small) / MB
    ratios['small files'] = compare(
        'extraction of the %d small files under %s (%.1f MB, %.0f bytes on average)'
        % (len(small), SMALL_PREFIX, small_mb, small_mb * MB / max(len(small), 1)),
        [('karvex', [path, '-qq', '-o', SMALL_PREFIX + '*']),
         ('zlib', [base, 'extract', z, SMALL_PREFIX])],
        args.runs, fresh, small_mb, files=len(small))

    largest = open(os.path.join(args.corpus, 'largest')).read().strip()
    os.makedirs(fresh, exist_ok=True)
    rss = peak_rss_kb([path, '-t', '-qq', largest], fresh)
    rss_all = peak_rss_kb([path, '-t', '-qq'], fresh)
    rss_base = peak_rss_kb([base, 'test', z], fresh)
    shutil.rmtree(fresh, ignore_errors=True)
    print('peak resident memory: karvex %s KiB on the largest member (%s), %s KiB on the '
          'whole archive; zlib baseline %s KiB' % (rss, largest, rss_all, rss_base))
    print('summary: ' + ', '.join('%s %.2fx' % kv for kv in ratios.items()))


if __name__ == '__main__':
    main()
