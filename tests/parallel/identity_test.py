#!/usr/bin/env python3
"""The stub on one CPU and on all of them: identical status, standard output,
standard error and tree, byte for byte, over the real-world corpus, a
corruption sweep, option combinations, paging on a pseudo-terminal and a
write failure under a file size limit answered y and n.

    identity_test.py STUB [CORPUS_DIR]

On more than one CPU the stub must start workers for an archive past the
size threshold, and they must still be alive when a question comes after
several members. In a default build only the archives padded past that
threshold take the parallel path; for the small ones both runs are
sequential. A build with a tiny threshold and a forced worker count takes
it for every archive.
"""
import hashlib
import io
import os
import pty
import random
import resource
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import warnings
import zipfile
import zlib

ARGS = sys.argv[1:]
STUB = os.path.abspath(ARGS[0])
CORPUS = None
for place in [ARGS[1] if len(ARGS) > 1 else '', os.environ.get('KARVEX_CORPUS', ''),
              os.path.join(os.path.dirname(__file__), '../../../shared/corpus/realworld'),
              '/work/shared/corpus/realworld']:
    if place and os.path.isdir(place):
        CORPUS = place
        break

ALL = sorted(os.sched_getaffinity(0))
ONE = {ALL[0]}
WORK = tempfile.mkdtemp(prefix='karvex-identity-')
failures = []
warnings.simplefilter('ignore')


def tree(root):
    """Every entry below root: type, mode, times (for directories the run
    did not stamp, only that they are recent), size, owner, content."""
    lines = []
    now = time.time()
    for d, dirs, files in os.walk(root):
        dirs.sort()
        for n in sorted(dirs + files):
            p = os.path.join(d, n)
            st = os.lstat(p)
            if os.path.islink(p):
                what, mtime = 'link ' + os.readlink(p), 0
            elif os.path.isdir(p):
                what = 'dir'
                mtime = 'recent' if st.st_mtime > now - 3600 else st.st_mtime_ns
            else:
                with open(p, 'rb') as f:
                    what = hashlib.sha1(f.read()).hexdigest()
                mtime = st.st_mtime_ns
            lines.append('%s %o %s %d %d:%d %s' % (os.path.relpath(p, root), st.st_mode, mtime,
                                                    st.st_size, st.st_uid, st.st_gid, what))
    return '\n'.join(lines)


def make_sfx(archive_bytes, name):
    path = os.path.join(WORK, name)
    with open(STUB, 'rb') as f:
        stub = f.read()
    with open(path, 'wb') as f:
        f.write(stub + archive_bytes)
    os.chmod(path, 0o755)
    return path


def run_once(sfx, args, cpus, answers, prepare, fsize):
    box = os.path.join(WORK, 'box')
    shutil.rmtree(box, ignore_errors=True)
    os.mkdir(box)
    if prepare:
        prepare(box)

    def child():
        os.sched_setaffinity(0, cpus)
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        if fsize:
            resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))

    p = subprocess.run([sfx] + args, cwd=box, input=answers, capture_output=True,
                       preexec_fn=child, timeout=60)
    return p.returncode, p.stdout, p.stderr, tree(box)


def compare(label, sfx, args, answers=b'', prepare=None, fsize=0):
    one = run_once(sfx, args, ONE, answers, prepare, fsize)
    every = run_once(sfx, args, set(ALL), answers, prepare, fsize)
    if one != every:
        parts = [n for n, a, b in zip(('status', 'stdout', 'stderr', 'tree'), one, every) if a != b]
        failures.append('%s %s: %s differ' % (label, ' '.join(args), ', '.join(parts)))


def prefill(sfx):
    """A tree where every member already stands, half of it older."""
    def prepare(box):
        subprocess.run([sfx, '-qq', '-o'], cwd=box, capture_output=True, timeout=60)
        for i, (d, _, files) in enumerate(os.walk(box)):
            for j, n in enumerate(files):
                if (i + j) % 2:
                    p = os.path.join(d, n)
                    if not os.path.islink(p):
                        os.utime(p, (315532800, 315532800))
    return prepare


def _member_type():
    """zipfile's member record type, fetched from a scratch archive."""
    with zipfile.ZipFile(io.BytesIO(), 'w') as z:
        z.writestr('m', b'')
        return type(z.infolist()[0])


Member = _member_type()


def text(n, seed):
    r = random.Random(seed)
    words = [''.join(r.choice('abcdefgh') for _ in range(r.randint(1, 8))) for _ in range(300)]
    s = ' '.join(r.choice(words) for _ in range(n // 4))
    return (s + '\n')[:n].encode()


def own_archive(pad=0):
    """Members of every kind; with pad, a last member of that many random
    bytes, stored, so that a default build's size threshold is passed."""
    b = io.BytesIO()
    with zipfile.ZipFile(b, 'w') as z:
        for i in range(40):
            name = 'dir%d/sub/f%02d.txt' % (i % 5, i)
            z.writestr(Member(name, (2001, 2, 3, 4, 5, 6)), text(200 + 997 * i, i),
                       zipfile.ZIP_DEFLATED if i % 3 else zipfile.ZIP_STORED)
        big = Member('big/one.bin', (2002, 1, 1, 0, 0, 0))
        z.writestr(big, text(300000, 99), zipfile.ZIP_DEFLATED)
        # New directories behind the big member: a run stopped there must
        # take them back.
        for i in range(4):
            z.writestr(Member('after%d/x%d.txt' % (i % 2, i), (2002, 1, 1, 0, 0, 0)),
                       text(3000, i), zipfile.ZIP_DEFLATED)
        link = Member('dir1/link', (2003, 1, 1, 0, 0, 0))
        link.create_system = 3
        link.external_attr = 0o120777 << 16
        z.writestr(link, 'sub/f01.txt')
        for i in range(10):
            z.writestr(Member('tail/t%d.txt' % i, (2004, 1, 1, 0, 0, 0)), text(500, i),
                       zipfile.ZIP_DEFLATED)
        if pad:
            z.writestr(Member('tail/pad.bin', (2004, 1, 1, 0, 0, 0)),
                       random.Random(5).randbytes(pad), zipfile.ZIP_STORED)
    return b.getvalue()


def worker_cases():
    """At a question that comes after several members (a name seen again),
    the workers that did them are still there, none of them dead."""
    b = io.BytesIO()
    with zipfile.ZipFile(b, 'w') as z:
        z.writestr('pad.bin', random.Random(5).randbytes(4300000), zipfile.ZIP_STORED)
        for i in range(12):
            z.writestr('m%02d.txt' % i, text(5000, i), zipfile.ZIP_DEFLATED)
        z.writestr('m00.txt', b'again', zipfile.ZIP_DEFLATED)
    sfx = make_sfx(b.getvalue(), 'workers.sfx')
    box = os.path.join(WORK, 'box')
    shutil.rmtree(box, ignore_errors=True)
    os.mkdir(box)
    p = subprocess.Popen([sfx], cwd=box, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    deadline = time.time() + 30
    while time.time() < deadline and not os.path.exists(os.path.join(box, 'm11.txt')):
        time.sleep(0.05)
    time.sleep(0.3)
    with open('/proc/%d/task/%d/children' % (p.pid, p.pid)) as f:
        children = f.read().split()
    states = []
    for c in children:
        with open('/proc/%s/stat' % c) as f:
            states.append(f.read().rsplit(')', 1)[1].split()[0])
    p.communicate(b'n\n', timeout=30)
    if 'Z' in states:
        failures.append('a worker died: states %s' % states)
    if len(ALL) > 1 and not children:
        failures.append('no workers were started')


def corpus_cases():
    if not CORPUS:
        print('no real-world corpus: its part is skipped')
        return
    options = [[], ['-t'], ['-tq'], ['-qa'], ['-j'], ['-x', '*.txt']]
    for name in sorted(os.listdir(CORPUS)):
        if not name.endswith(('.zip', '.jar')):
            continue
        with open(os.path.join(CORPUS, name), 'rb') as f:
            sfx = make_sfx(f.read(), 'corpus.sfx')
        for args in options:
            compare(name, sfx, args)
        for args in (['-u'], ['-fo']):
            compare(name + ' (prefilled)', sfx, args, prepare=prefill(sfx))


def sweep_cases():
    base = own_archive()
    r = random.Random(7)
    damaged = [base[:cut] for cut in range(0, len(base), max(1, len(base) // 150))]
    for _ in range(150):
        b = bytearray(base)
        for _ in range(r.randint(1, 4)):
            b[r.randrange(len(b))] = r.randrange(256)
        damaged.append(bytes(b))
    for i, data in enumerate(damaged):
        sfx = make_sfx(data, 'sweep.sfx')
        compare('sweep %d' % i, sfx, ['-t'])
        compare('sweep %d' % i, sfx, ['-o'])


def option_cases():
    for label, pad in (('own', 0), ('padded', 4300000)):
        sfx = make_sfx(own_archive(pad), label + '.sfx')
        for args in ([], ['-t'], ['-q'], ['-qq'], ['-a'], ['-j'], ['-o'], ['-x', 'dir2/*'],
                     ['dir[13]/*', 'big/*'], ['-C', 'DIR1/*']):
            compare(label, sfx, args)
        for args in (['-n'], ['-o'], ['-u'], ['-f'], []):
            compare(label + ' (prefilled)', sfx, args, answers=b'y\nn\nA\n',
                    prepare=prefill(sfx))
            compare(label + ' (prefilled)', sfx, args, answers=b'r\nrenamed\nN\n',
                    prepare=prefill(sfx))
        # A file size limit: the first member past it fails; y goes on, n
        # stops there.
        for answer in (b'y\n', b'n\n', b''):
            compare(label + ' (file size limit)', sfx, [], answers=answer, fsize=200000)


def pager_run(sfx, cpus):
    box = os.path.join(WORK, 'box')
    shutil.rmtree(box, ignore_errors=True)
    os.mkdir(box)
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(box)
        os.sched_setaffinity(0, cpus)
        os.execv(sfx, [sfx, '-M'])
    # One key for each prompt, typed once the stub reads the terminal
    # without echo: before that the pager would flush it, or the terminal
    # echo it at a point that depends on timing.
    out = b''
    answered = 0
    deadline = time.time() + 60
    while time.time() < deadline:
        if out.count(b'--More--') > answered:
            if termios.tcgetattr(fd)[3] & termios.ECHO:
                time.sleep(0.01)
                continue
            answered += 1
            os.write(fd, b' ')
        ready, _, _ = select.select([fd], [], [], 0.2)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    if time.time() >= deadline:
        os.kill(pid, signal.SIGKILL)
        failures.append('-M on a pseudo-terminal did not finish')
    _, status = os.waitpid(pid, 0)
    return status, out, tree(box)


def pager_cases():
    sfx = make_sfx(own_archive(), 'pager.sfx')
    if pager_run(sfx, ONE) != pager_run(sfx, set(ALL)):
        failures.append('-M on a pseudo-terminal differs')


try:
    worker_cases()
    option_cases()
    pager_cases()
    sweep_cases()
    corpus_cases()
finally:
    shutil.rmtree(WORK, ignore_errors=True)

for f in failures:
    print(f)
print('%d difference(s); CPUs: one %s, all %d' % (len(failures), sorted(ONE), len(ALL)))
sys.exit(1 if failures else 0)
