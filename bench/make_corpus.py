#!/usr/bin/env python3
"""Builds the benchmark corpus: about 100 MB shaped like an installer's
payload, zipped with Python's zipfile twice (deflate level 6, and stored).

    make_corpus.py OUTDIR

The content comes from this machine (headers, documentation, shared
libraries) plus generated incompressible data; file lists are sorted and
every time stamp is fixed, so the same machine always gets the same
archives. An existing corpus with the same recipe is kept.
"""
import io
import os
import random
import sys
import zipfile


def _member_type():
    """zipfile's member record type, fetched from a scratch archive."""
    with zipfile.ZipFile(io.BytesIO(), "w") as z:
        z.writestr("m", b"")
        return type(z.infolist()[0])


Member = _member_type()


RECIPE = 3          # bump when the recipe below changes
MB = 1 << 20
STAMP = (2024, 5, 17, 12, 0, 0)


def files_under(top, suffixes=None, max_size=None):
    out = []
    for root, dirs, names in os.walk(top):
        dirs.sort()
        for n in sorted(names):
            p = os.path.join(root, n)
            if os.path.islink(p) or not os.path.isfile(p):
                continue
            if suffixes and not any(s in n for s in suffixes):
                continue
            size = os.path.getsize(p)
            if size == 0 or (max_size and size > max_size):
                continue
            out.append(p)
    return out


def take(paths, budget):
    chosen, total = [], 0
    for p in paths:
        size = os.path.getsize(p)
        if total + size > budget:
            continue
        chosen.append(p)
        total += size
    return chosen


def plan():
    """(name in the archive, bytes, Unix mode) for every member."""
    members = []
    # Thousands of small text files in nested directories.
    for p in take(files_under('/usr/include'), 34 * MB):
        members.append(('payload/include/' + os.path.relpath(p, '/usr/include'), p, 0o644))
    for p in take(files_under('/usr/share/doc'), 12 * MB):
        members.append(('payload/doc/' + os.path.relpath(p, '/usr/share/doc'), p, 0o644))
    # Real binaries.
    libs = take(files_under('/usr/lib', suffixes=['.so'], max_size=6 * MB), 30 * MB)
    for p in libs:
        members.append(('payload/lib/' + os.path.relpath(p, '/usr/lib'), p, 0o755))
    data = [(name, open(p, 'rb').read(), mode) for name, p, mode in members]
    # A little incompressible data.
    rng = random.Random(20240517)
    for i in range(3):
        data.append(('payload/data/random%d.bin' % i, rng.randbytes(MB), 0o644))
    # A few large files: concatenated headers and one big library.
    headers = b''.join(open(p, 'rb').read() for p in files_under('/usr/include'))
    data.append(('payload/large/all-headers.txt', (headers * 2)[:16 * MB], 0o644))
    biggest = max(files_under('/usr/lib', suffixes=['.so'], max_size=12 * MB),
                  key=lambda p: (os.path.getsize(p), p))
    data.append(('payload/large/' + os.path.basename(biggest), open(biggest, 'rb').read(), 0o755))
    return data


def write_zip(path, data, method):
    tmp = path + '.tmp'
    with zipfile.ZipFile(tmp, 'w') as z:
        made = set()
        for name, content, mode in data:
            # Directory entries, as archivers write them.
            parts = name.split('/')[:-1]
            for i in range(1, len(parts) + 1):
                d = '/'.join(parts[:i]) + '/'
                if d not in made:
                    made.add(d)
                    info = Member(d, STAMP)
                    info.external_attr = (0o40755 << 16) | 0x10
                    info.create_system = 3
                    z.writestr(info, b'')
            info = Member(name, STAMP)
            info.external_attr = (0o100000 | mode) << 16
            info.create_system = 3
            info.compress_type = method
            z.writestr(info, content, compress_type=method, compresslevel=6)
    os.replace(tmp, path)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    stamp = os.path.join(out, 'recipe')
    if os.path.exists(stamp) and open(stamp).read().strip() == str(RECIPE):
        return
    data = plan()
    total = sum(len(c) for _, c, _ in data)
    print('corpus: %d files, %.1f MB' % (len(data), total / MB), file=sys.stderr)
    write_zip(os.path.join(out, 'deflated.zip'), data, zipfile.ZIP_DEFLATED)
    write_zip(os.path.join(out, 'stored.zip'), data, zipfile.ZIP_STORED)
    largest = max(data, key=lambda m: len(m[1]))
    with open(os.path.join(out, 'largest'), 'w') as f:
        f.write(largest[0] + '\n')
    with open(stamp, 'w') as f:
        f.write(str(RECIPE) + '\n')


if __name__ == '__main__':
    main()
