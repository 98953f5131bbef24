#!/usr/bin/env python3
"""Times the stub on 1, 2, 4, 8 and all CPUs (taskset) for the corpus, its
small files and an archive of 32 deflated members of 16 MiB each.

    scaling.py --stub KARVEX --corpus DIR --work DIR [--runs N]

Run bench/run.sh first: it makes the corpus. The large-members archive is
made once in the work folder from the corpus's own bytes. Every figure is
the median of N runs (default 5) after one untimed run, each extraction in
an empty directory made and removed outside the timing; the ratio is to
the one-CPU time. Last comes the peak memory of each case on one CPU and on
all: the proportional set size (each shared page split among the processes
that map it) summed over the stub and its workers, sampled from /proc, and
the resident size of the largest single process.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import time
import zipfile

MEMBERS, MEMBER_SIZE = 32, 16 << 20


def large_members(corpus, path):
    if os.path.exists(path):
        return
    with zipfile.ZipFile(os.path.join(corpus, 'deflated.zip')) as z:
        data = b''.join(z.read(i) for i in z.infolist() if not i.is_dir())
    tmp = path + '.tmp'
    with zipfile.ZipFile(tmp, 'w', zipfile.ZIP_DEFLATED) as z:
        for m in range(MEMBERS):
            start = m * 7919 * 1024 % len(data)
            body = (data[start:] + data) * (MEMBER_SIZE // len(data) + 2)
            z.writestr('m%02d.bin' % m, body[:MEMBER_SIZE])
    os.rename(tmp, path)


def sfx(stub, archive, path):
    with open(path, 'wb') as out:
        with open(stub, 'rb') as f:
            out.write(f.read())
        with open(archive, 'rb') as f:
            shutil.copyfileobj(f, out)
    os.chmod(path, 0o755)
    return path


def median_time(cmd, cpus, fresh, runs):
    times = []
    for i in range(runs + 1):
        shutil.rmtree(fresh, ignore_errors=True)
        os.makedirs(fresh)
        t = time.perf_counter()
        subprocess.run(['taskset', '-c', cpus] + cmd, cwd=fresh, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if i:
            times.append(time.perf_counter() - t)
    shutil.rmtree(fresh, ignore_errors=True)
    return statistics.median(times)


def children(pid):
    try:
        with open('/proc/%d/task/%d/children' % (pid, pid)) as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def rollup(pid):
    sizes = {}
    try:
        with open('/proc/%d/smaps_rollup' % pid) as f:
            for line in f:
                key, _, value = line.partition(':')
                if key in ('Rss', 'Pss'):
                    sizes[key] = int(value.split()[0])
    except OSError:
        pass
    return sizes


def peak_memory(cmd, cpus, fresh):
    """Peak summed PSS and peak single-process RSS, in KiB, of one run."""
    shutil.rmtree(fresh, ignore_errors=True)
    os.makedirs(fresh)
    p = subprocess.Popen(['taskset', '-c', cpus] + cmd, cwd=fresh, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    pss = rss = 0
    while p.poll() is None:
        sizes = [rollup(pid) for pid in [p.pid] + children(p.pid)]
        pss = max(pss, sum(s.get('Pss', 0) for s in sizes))
        rss = max([rss] + [s.get('Rss', 0) for s in sizes])
        time.sleep(0.002)
    shutil.rmtree(fresh, ignore_errors=True)
    return pss, rss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--stub', required=True)
    ap.add_argument('--corpus', required=True)
    ap.add_argument('--work', required=True)
    ap.add_argument('--runs', type=int, default=5)
    args = ap.parse_args()
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    big = os.path.join(work, 'large-members.zip')
    large_members(args.corpus, big)
    corpus = sfx(args.stub, os.path.join(args.corpus, 'deflated.zip'),
                 os.path.join(work, 'scaling-corpus.sfx'))
    large = sfx(args.stub, big, os.path.join(work, 'scaling-large.sfx'))

    cpus = sorted(os.sched_getaffinity(0))
    counts = [n for n in (1, 2, 4, 8) if n < len(cpus)] + [len(cpus)]
    cases = [('corpus, extraction', [corpus, '-qq', '-o']),
             ('small files, extraction', [corpus, '-qq', '-o', 'payload/include/*']),
             ('large members, extraction', [large, '-qq', '-o']),
             ('corpus, test', [corpus, '-t', '-qq']),
             ('large members, test', [large, '-t', '-qq'])]
    print('%-27s' % 'CPUs' + ''.join('%14d' % n for n in counts))
    fresh = os.path.join(work, 'out')
    for title, cmd in cases:
        row = []
        for n in counts:
            row.append(median_time(cmd, ','.join(map(str, cpus[:n])), fresh, args.runs))
        print('%-27s' % title + ''.join('%7.3f s %4.2f' % (t, t / row[0]) for t in row))
    print('peak memory, KiB: all processes (PSS) / largest process (RSS)')
    for title, cmd in cases:
        print('%-27s' % title + ''.join(
            '%14s' % ('%d / %d' % peak_memory(cmd, ','.join(map(str, cpus[:n])), fresh))
            for n in (counts[0], counts[-1])) + '   (1 and %d CPUs)' % counts[-1])


if __name__ == '__main__':
    main()
