"""karvex-pack: makes a self-extracting file, the karvex stub followed by a
ZIP archive.

INPUT is a ZIP archive made by any tool, which goes behind the stub as it
is, or a folder, which is zipped here: its members are deflated on all the
machine's cores, in pieces whose borders do not depend on the number of
cores, so the bytes are the same however many take part. The result is
tested by the stub itself (under an emulator for a stub of another
processor) before it takes the place of OUTPUT, so a release pipeline never
ships a file that does not unpack.

Exit status: 0 done, 1 refused or failed (OUTPUT untouched), 2 bad usage.
The shell wrapper karvex-pack runs this file; KARVEX_PACK_PREFIX names the
installation prefix it was found in.
"""

import collections
import concurrent.futures
import errno
import fnmatch
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib

PROG = "karvex-pack"
END_SIG = b"PK\x05\x06"
ZIP64_LOCATOR_SIG = b"PK\x06\x07"
ZIP64_END_SIG = b"PK\x06\x06"
CENTRAL_SIG = b"PK\x01\x02"
LOCAL_SIG = b"PK\x03\x04"
# The stub looks for the end record in the last 66000 bytes of its file.
END_SEARCH = 66000
FULL32 = 0xFFFFFFFF
COPY_CHUNK = 1 << 20
# Members are deflated in pieces of this many bytes, each on its own core,
# each after the 32 KiB in front of it as a preset dictionary.
PIECE = 1 << 20
WINDOW = 32768
# Files below this size, on average over a batch, cost Python more than
# zlib, so their batches go to two threads, not to every core.
TINY_FILE = 4096

USAGE = """\
Usage: karvex-pack [options] OUTPUT INPUT
Writes the karvex stub followed by the ZIP archive INPUT, or by a ZIP of the
folder INPUT, to OUTPUT, makes it executable and tests it with OUTPUT -t -qq.
  --stub PATH        the stub to put in front (default: {default})
  --arch NAME        the stub installed for the processor NAME (aarch64,
                     armhf, i686, riscv64, s390x, x86_64)
  --comment FILE     the archive comment, shown before extraction
For a folder INPUT:
  -0 ... -9          deflate level (default 6; -0 stores)
  --exclude PATTERN  leave out what PATTERN matches (repeatable)
  --into NAME        put the contents under a top folder NAME/
  --jobs N           compress on N threads (default: every core)
SOURCE_DATE_EPOCH, when set, clamps every time stored to that second.
"""


class Refused(Exception):
    """A plain refusal: the message, status 1, OUTPUT untouched."""


class UsageError(Exception):
    """A bad command line: the message and the usage, status 2."""


def note(text):
    print(f"{PROG}: {text}", file=sys.stderr)


# ---- the command line ----------------------------------------------------

class Options:
    def __init__(self):
        self.stub = None
        self.arch = None
        self.comment = None
        self.level = 6
        self.level_given = False
        self.excludes = []
        self.into = None
        self.jobs = None
        self.output = None
        self.input = None


def parse_args(argv):
    opts = Options()
    takes = {"--stub": "PATH", "--arch": "NAME", "--comment": "FILE",
             "--exclude": "PATTERN", "--into": "NAME", "--jobs": "N"}
    words = []
    i = 0
    while i < len(argv):
        arg = argv[i]
        i += 1
        if arg == "--":
            words += argv[i:]
            break
        if arg in ("-h", "--help"):
            return None
        name, eq, value = arg.partition("=")
        if name in takes:
            if not eq:
                if i >= len(argv):
                    raise UsageError(f"{name} needs a {takes[name]}")
                value = argv[i]
                i += 1
            set_option(opts, name, value)
        elif len(arg) == 2 and arg[0] == "-" and arg[1].isdigit():
            opts.level = int(arg[1])
            opts.level_given = True
        elif arg.startswith("-") and arg != "-":
            raise UsageError(f"unknown option {arg}")
        else:
            words.append(arg)
    if len(words) != 2:
        raise UsageError("needs OUTPUT and INPUT")
    opts.output, opts.input = words
    if not opts.output:
        raise UsageError("OUTPUT is empty")
    if opts.stub is not None and opts.arch is not None:
        raise UsageError("--stub and --arch name the stub twice; give one of them")
    return opts


def set_option(opts, name, value):
    if name == "--stub":
        opts.stub = value
    elif name == "--arch":
        opts.arch = value
    elif name == "--comment":
        opts.comment = value
    elif name == "--exclude":
        opts.excludes.append(value)
    elif name == "--into":
        parts = value.strip("/").split("/")
        if not value.strip("/") or any(p in ("", ".", "..") for p in parts):
            raise UsageError(f"--into needs a folder name without empty, . or .. parts: {value}")
        opts.into = "/".join(parts)
    elif name == "--jobs":
        if not value.isdigit() or int(value) < 1:
            raise UsageError(f"--jobs needs a number of 1 or more: {value}")
        opts.jobs = int(value)


# ---- stubs and processors ------------------------------------------------

# (ELF class, byte order, machine) -> (name for --arch, qemu's name)
ELF_ARCHES = {
    (2, 1, 62): ("x86_64", "x86_64"),
    (1, 1, 3): ("i686", "i386"),
    (2, 1, 183): ("aarch64", "aarch64"),
    (1, 1, 40): ("armhf", "arm"),
    (2, 1, 243): ("riscv64", "riscv64"),
    (2, 2, 22): ("s390x", "s390x"),
    (2, 1, 21): ("ppc64el", "ppc64le"),
    (1, 2, 8): ("mips", "mips"),
    (1, 1, 8): ("mipsel", "mipsel"),
}


def elf_arch(path):
    """(name, qemu name) of the ELF program at path, or None."""
    try:
        with open(path, "rb") as f:
            head = f.read(20)
    except OSError:
        return None
    if len(head) < 20 or head[:4] != b"\x7fELF" or head[5] not in (1, 2):
        return None
    machine = struct.unpack_from("<H" if head[5] == 1 else ">H", head, 18)[0]
    return ELF_ARCHES.get((head[4], head[5], machine))


def install_prefix():
    prefix = os.environ.get("KARVEX_PACK_PREFIX")
    if prefix:
        return prefix
    # Installed as PREFIX/share/karvex/karvex_pack.py.
    return os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def choose_stub(opts):
    if opts.stub is not None:
        stub = opts.stub
    else:
        stub_dir = os.path.join(install_prefix(), "lib", "karvex")
        stub = os.path.join(stub_dir, "karvex")
        if opts.arch is not None:
            stub = stub_for_arch(stub_dir, opts.arch)
    if not (os.path.isfile(stub) and os.access(stub, os.R_OK)):
        raise Refused(f"no stub at {stub}; name one with --stub PATH")
    return stub


def stub_for_arch(stub_dir, arch):
    """lib/karvex/ARCH/karvex, or the machine's own stub when it is one for ARCH."""
    own = os.path.join(stub_dir, "karvex")
    candidate = os.path.join(stub_dir, arch, "karvex")
    if os.path.isfile(candidate):
        return candidate
    if (elf_arch(own) or ("",))[0] == arch:
        return own
    found = set()
    if elf_arch(own):
        found.add(elf_arch(own)[0])
    try:
        for name in os.listdir(stub_dir):
            if os.path.isfile(os.path.join(stub_dir, name, "karvex")):
                found.add(name)
    except OSError:
        pass
    have = ", ".join(sorted(found)) or "none"
    raise Refused(f"no stub for {arch} in {stub_dir} (installed: {have}); build one with "
                  f"--toolchain cmake/toolchains/{arch}.cmake and install it beside the others")


def find_emulator(qemu_name):
    for name in (f"qemu-{qemu_name}-static", f"qemu-{qemu_name}"):
        path = shutil.which(name)
        if path:
            return path
    return None


# ---- what the stub can read ----------------------------------------------

def refuse_beyond_stub_limits(comment):
    """What the format cannot hold, checked before any work is done: a
    comment the end record cannot hold or that would hide it. Sizes,
    offsets and counts past the classic fields go into ZIP64 records."""
    if comment is not None:
        if len(comment) > 0xFFFF:
            raise Refused(f"the comment is {len(comment)} bytes long; the format holds at most 65535")
        if END_SIG in comment:
            raise Refused("the comment holds the bytes PK\\5\\6 of an end-record signature, "
                          "which would hide the real end record from the stub")


# ---- an existing archive --------------------------------------------------

def read_at(f, pos, n):
    f.seek(pos)
    return f.read(n)


class Layout:
    """Where an archive's parts lie in its file."""

    def __init__(self):
        self.end_pos = 0        # the end record, as the stub finds it
        self.zip64_end = None   # the ZIP64 end record, when the end record needs it
        self.base = 0           # bytes in front that its offsets do not count
        self.start = 0          # the first local header (the archive's data)
        self.cd_pos = 0         # the central directory
        self.cd_size = 0


def local_offset_field(directory, at):
    """Where the directory entry at `at` keeps its local-header offset:
    (position, width), in its ZIP64 block when the fixed field is
    saturated; None when that block is missing or short."""
    (csize, usize) = struct.unpack_from("<LL", directory, at + 20)
    (name_len, extra_len) = struct.unpack_from("<HH", directory, at + 28)
    if struct.unpack_from("<L", directory, at + 42)[0] != FULL32:
        return at + 42, 4
    skip = 8 * ((usize == FULL32) + (csize == FULL32))
    extra = at + 46 + name_len
    extra_end = min(extra + extra_len, len(directory))
    while extra + 4 <= extra_end:
        (block_id, n) = struct.unpack_from("<HH", directory, extra)
        if block_id == 0x0001:
            return (extra + 4 + skip, 8) if skip + 8 <= min(n, extra_end - extra - 4) else None
        extra += 4 + n
    return None


def examine(f, size, what):
    """Finds the end record where the stub will find it, and through it,
    and the ZIP64 end record when the end record's fields are saturated,
    where the archive's parts lie. Damage is left to the stub's own test."""
    lay = Layout()
    tail_start = max(0, size - END_SEARCH)
    tail = read_at(f, tail_start, size - tail_start)
    # The last signature with room for a whole record behind it, as the
    # stub's backward search meets it first.
    p = tail.rfind(END_SIG, 0, max(0, len(tail) - 18))
    if p < 0:
        raise Refused(f"{what} is not a ZIP archive (it has no end-of-central-directory record)")
    lay.end_pos = end_pos = tail_start + p
    (this_disk, total, cd_size, cd_offset) = struct.unpack_from("<HHLL", tail, p + 8)
    directory_end = end_pos
    if (0xFFFF in (this_disk, total) or FULL32 in (cd_size, cd_offset)) and end_pos >= 76:
        # Every writer puts the ZIP64 end record right before its locator.
        record = read_at(f, end_pos - 76, 56)
        if read_at(f, end_pos - 20, 4) == ZIP64_LOCATOR_SIG and record[:4] == ZIP64_END_SIG:
            lay.zip64_end = directory_end = end_pos - 76
            (cd_size, cd_offset) = struct.unpack_from("<QQ", record, 40)
    lay.cd_size = cd_size
    lay.cd_pos = directory_end - cd_size
    lay.base = base = lay.cd_pos - cd_offset
    lay.start = max(base, 0)
    if lay.cd_pos < 0 or base < 0:
        return lay
    directory = read_at(f, lay.cd_pos, cd_size)
    first_local = None
    at = 0
    while at + 46 <= len(directory) and directory[at:at + 4] == CENTRAL_SIG:
        field = local_offset_field(directory, at)
        if field is not None:
            (offset,) = struct.unpack_from("<L" if field[1] == 4 else "<Q", directory, field[0])
            if first_local is None or offset < first_local:
                first_local = offset
        (name_len, extra_len, comment_len) = struct.unpack_from("<HHH", directory, at + 28)
        at += 46 + name_len + extra_len + comment_len
    if first_local is not None:
        lay.start = base + first_local
    return lay


def is_self_extracting(f, lay):
    """An ELF program in front of the archive: a stub, most likely ours."""
    return lay.start > 0 and read_at(f, 0, 4) == b"\x7fELF"


def copy_range(src, dst, start, length):
    src.seek(start)
    while length > 0:
        block = src.read(min(length, COPY_CHUNK))
        if not block:
            break
        dst.write(block)
        length -= len(block)


def moved(record, at, width, delta):
    """record with the offset of width bytes at `at` moved by delta, in
    place when it is a bytearray."""
    out = record if isinstance(record, bytearray) else bytearray(record)
    form = "<L" if width == 4 else "<Q"
    struct.pack_into(form, out, at, struct.unpack_from(form, out, at)[0] + delta)
    return out


def rebased_directory(directory, delta):
    """The central directory with every local offset moved by delta."""
    out = bytearray(directory)
    at = 0
    while at + 46 <= len(out) and out[at:at + 4] == CENTRAL_SIG:
        field = local_offset_field(out, at)
        if field is not None:
            moved(out, field[0], field[1], delta)
        (name_len, extra_len, comment_len) = struct.unpack_from("<HHH", out, at + 28)
        at += 46 + name_len + extra_len + comment_len
    return bytes(out)


def write_archive_copy(out, archive, size, lay, comment, strip_front):
    """The archive behind the stub: as it is, or, for a self-extracting
    INPUT, without the program in front, its offsets counted from its first
    local header."""
    start = lay.start if strip_front else 0
    # New offsets count from the new start; the old ones from base.
    delta = lay.base - start if strip_front else 0
    if delta:
        copy_range(archive, out, start, lay.cd_pos - start)
        out.write(rebased_directory(read_at(archive, lay.cd_pos, lay.cd_size), delta))
        if lay.zip64_end is not None:
            # The ZIP64 end record's directory offset and the locator's
            # offset of that record.
            out.write(moved(read_at(archive, lay.zip64_end, 56), 48, 8, delta))
            out.write(moved(read_at(archive, lay.end_pos - 20, 20), 8, 8, delta))
        end = read_at(archive, lay.end_pos, 22)
        if struct.unpack_from("<L", end, 16)[0] != FULL32:
            end = moved(end, 16, 4, delta)
        out.write(end[:20])
        rest_from = lay.end_pos + 20
    else:
        copy_range(archive, out, start, lay.end_pos + 20 - start)
        rest_from = lay.end_pos + 20
    if comment is None:
        copy_range(archive, out, rest_from, size - rest_from)
    else:
        # The new comment; whatever followed the old one is dropped with it.
        out.write(struct.pack("<H", len(comment)))
        out.write(comment)


# ---- a folder -------------------------------------------------------------

class Entry:
    """One member to be: a folder, a link or a file below INPUT."""

    def __init__(self, path, name, st):
        self.path = path        # where it is read
        self.name = name        # its name in the archive (str)
        self.st = st            # its lstat


def excluded(rel, patterns):
    """A pattern matches the path below INPUT or its last component."""
    base = rel.rsplit("/", 1)[-1]
    return any(fnmatch.fnmatchcase(rel, p) or fnmatch.fnmatchcase(base, p) for p in patterns)


def walk_error(err):
    raise err


def plan_folder(folder, excludes, into):
    """The members of a folder, in the order they are written: each
    folder's entries sorted by name, then its subfolders', top down."""
    entries = []
    if into is not None:
        entries.append(Entry(folder, into + "/", os.lstat(folder)))
    prefix = into + "/" if into is not None else ""
    for root, dirs, files in os.walk(folder, onerror=walk_error):
        keep = []
        for name in sorted(dirs + files):
            path = os.path.join(root, name)
            rel = os.path.relpath(path, folder).replace(os.sep, "/")
            if excluded(rel, excludes):
                continue
            st = os.lstat(path)
            if not (stat.S_ISDIR(st.st_mode) or stat.S_ISREG(st.st_mode) or stat.S_ISLNK(st.st_mode)):
                note(f"skipping {path}: not a file, folder or link")
                continue
            try:
                rel.encode("utf-8")
            except UnicodeEncodeError:
                shown = os.fsencode(path).decode("utf-8", "backslashreplace")
                raise Refused(f"{shown}: the name is not valid UTF-8 and cannot be stored")
            entries.append(Entry(path, prefix + rel + ("/" if stat.S_ISDIR(st.st_mode) else ""), st))
            if name in dirs:
                keep.append(name)
        dirs[:] = [d for d in sorted(dirs) if d in keep]
    return entries


def deflate_bound(n):
    """The most bytes n bytes may deflate to here, piece borders included."""
    pieces = max(1, -(-n // PIECE))
    return n + (n >> 12) + (n >> 14) + 16 * pieces + 16


def clamp_time(mtime, epoch):
    return min(int(mtime), epoch) if epoch is not None else int(mtime)


def dos_date_time(t, utc):
    """A DOS time stamp for t, held within the years DOS can show."""
    tm = (time.gmtime(t) if utc else time.localtime(t))[:6]
    if tm[0] < 1980:
        tm = (1980, 1, 1, 0, 0, 0)
    elif tm[0] > 2107:
        tm = (2107, 12, 31, 23, 59, 59)
    (year, month, day, hour, minute, second) = tm
    return (year - 1980) << 9 | month << 5 | day, hour << 11 | minute << 5 | second // 2


def unix_time_block(t):
    """An extended time-stamp extra block with the modification time, so
    that the exact second survives whatever the time zone of extraction."""
    if not -(1 << 31) <= t < (1 << 31):
        return b""
    return struct.pack("<HHBl", 0x5455, 5, 1, t)


class Progress:
    """Files and bytes done of the total, on standard error when it is a
    terminal; nothing otherwise."""

    def __init__(self, entries, stream=None):
        self.stream = stream if stream is not None else sys.stderr
        self.on = self.stream.isatty()
        self.files = sum(1 for e in entries if not stat.S_ISDIR(e.st.st_mode))
        self.total = sum(e.st.st_size for e in entries if stat.S_ISREG(e.st.st_mode))
        self.files_done = 0
        self.bytes_done = 0
        self.shown = 0.0

    def add(self, entry):
        if stat.S_ISDIR(entry.st.st_mode):
            return
        self.files_done += 1
        if stat.S_ISREG(entry.st.st_mode):
            self.bytes_done += entry.st.st_size
        now = time.monotonic()
        if self.on and (now - self.shown >= 0.1 or self.files_done == self.files):
            self.shown = now
            self.show()

    def show(self):
        mb = 1e6
        self.stream.write(f"\r{PROG}: {self.files_done} of {self.files} files, "
                          f"{self.bytes_done / mb:.1f} of {self.total / mb:.1f} MB")
        self.stream.flush()

    def finish(self):
        if self.on and self.files_done:
            self.stream.write("\n")
            self.stream.flush()


def deflate_piece(data, dictionary, level, last):
    """One piece of a member's deflate stream: it may refer back into the
    dictionary (the 32 KiB in front of it), and all but the last end on a
    byte border, so the pieces join into one stream."""
    if level == 0:
        return data
    if last and not dictionary:
        # A whole member in one call: the same bytes, fewer turns of
        # Python's lock.
        return zlib.compress(data, level, -15)
    if dictionary:
        c = zlib.compressobj(level, zlib.DEFLATED, -15, zdict=dictionary)
    else:
        c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush(zlib.Z_FINISH if last else zlib.Z_SYNC_FLUSH)


def zip64_block(values):
    """The ZIP64 extended-information block with these 64-bit values, in
    the format's order (uncompressed size, compressed size, local offset);
    nothing when there are none."""
    if not values:
        return b""
    return struct.pack("<HH", 0x0001, 8 * len(values)) + struct.pack(f"<{len(values)}Q", *values)


class ZipOut:
    """Writes members and, at the end, the central directory to out, with
    offsets counted from where the archive starts in out. It gathers what
    it writes into large blocks and keeps count of its own position, since
    every call into the file may wait for Python's lock behind the threads
    that compress.

    ZIP64 records are written only where a classic field cannot hold the
    value: a size, an offset or a count past it."""

    def __init__(self, out, epoch):
        self.out = out
        self.origin = out.tell()
        self.pos = self.origin
        self.epoch = epoch
        self.central = []
        self.block = bytearray()

    def write(self, data):
        self.block += data
        self.pos += len(data)
        if len(self.block) >= COPY_CHUNK:
            self.flush()

    def flush(self):
        self.out.write(self.block)
        self.block = bytearray()

    def begin(self, e, method, crc=0, csize=0, usize=0, most=0):
        """Writes a local header; end() gives the CRC and sizes, and patches
        them in when they were not known here. most is the largest either
        size may grow to: from FULL32 on, the local header keeps both sizes
        in a ZIP64 block, since it cannot grow once the data follows it."""
        t = clamp_time(e.st.st_mtime, self.epoch)
        wide = max(most, csize, usize) >= FULL32
        member = [e, method, self.pos, unix_time_block(t), (crc, csize, usize), wide]
        if wide:
            sizes, extra = (FULL32, FULL32), zip64_block([usize, csize])
        else:
            sizes, extra = (csize, usize), b""
        self.write(LOCAL_SIG + struct.pack("<H", 45 if wide else 20) +
                   b"".join(self.header_fields(member, crc, *sizes, extra)))
        return member

    def header_fields(self, member, crc, csize, usize, zip64=b""):
        """What the local header and the directory entry share, from the flags
        to the name and extra field at their ends."""
        (e, method, _, times, _, _) = member
        name = e.name.encode("utf-8")
        extra = zip64 + times
        flags = 0x800 if not e.name.isascii() else 0
        (date, dtime) = dos_date_time(clamp_time(e.st.st_mtime, self.epoch), self.epoch is not None)
        fixed = struct.pack("<HHHHLLLHH", flags, method, dtime, date, crc, csize, usize,
                            len(name), len(extra))
        return fixed, name, extra

    def end(self, member, crc, csize, usize):
        (e, method, pos, _, written, wide) = member
        if not wide and max(csize, usize) >= FULL32:
            raise Refused(f"{e.path}: it grew past 4 GiB while it was packed")
        if written != (crc, csize, usize):
            self.flush()
            self.out.seek(pos + 14)
            if wide:
                self.out.write(struct.pack("<L", crc))
                self.out.seek(pos + 30 + len(e.name.encode("utf-8")) + 4)
                self.out.write(struct.pack("<QQ", usize, csize))
            else:
                self.out.write(struct.pack("<LLL", crc, csize, usize))
            self.out.seek(self.pos)
        offset = pos - self.origin
        # A member whose local header is ZIP64 is so in the directory too.
        values = [usize, csize] if wide else []
        fields = [FULL32 if wide else csize, FULL32 if wide else usize, offset]
        if offset >= FULL32:
            values.append(offset)
            fields[2] = FULL32
        (fixed, name, extra) = self.header_fields(member, crc, fields[0], fields[1],
                                                  zip64_block(values))
        version = 45 if values else 20
        attr = (e.st.st_mode & 0xFFFF) << 16 | (0x10 if stat.S_ISDIR(e.st.st_mode) else 0)
        self.central.append(CENTRAL_SIG + struct.pack("<HH", 3 << 8 | version, version) + fixed +
                            struct.pack("<HHHLL", 0, 0, 0, attr, fields[2]) + name + extra)

    def close(self, comment):
        cd_pos = self.pos - self.origin
        directory = b"".join(self.central)
        self.write(directory)
        comment = comment or b""
        n = len(self.central)
        if n > 0xFFFF or len(directory) >= FULL32 or cd_pos >= FULL32:
            zip64_end = self.pos - self.origin
            self.write(ZIP64_END_SIG + struct.pack("<QHHLLQQQQ", 44, 3 << 8 | 45, 45, 0, 0, n, n,
                                                   len(directory), cd_pos))
            self.write(ZIP64_LOCATOR_SIG + struct.pack("<LQL", 0, zip64_end, 1))
        self.write(END_SIG + struct.pack("<HHHHLLH", 0, 0, min(n, 0xFFFF), min(n, 0xFFFF),
                                         min(len(directory), FULL32), min(cd_pos, FULL32),
                                         len(comment)) + comment)
        self.flush()


def pieces_of(e):
    """Yields (data, dictionary, last) for each piece of a file, read here
    in order, so a piece's dictionary is the data its reader saw."""
    with open(e.path, "rb") as f:
        dictionary = b""
        left = e.st.st_size
        while True:
            data = f.read(min(PIECE, left)) if left > 0 else b""
            left -= len(data)
            last = left <= 0 or len(data) == 0
            yield data, dictionary, last
            if last:
                return
            dictionary = (dictionary + data)[-WINDOW:]


def deflate_files(paths, level):
    """Files of one piece each, read and deflated on a thread: a list of
    (deflated bytes, CRC, size). Small files go in batches, so that the
    threads hand work back and forth seldom."""
    done = []
    for path in paths:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        try:
            parts = []
            while True:
                part = os.read(fd, COPY_CHUNK)
                if not part:
                    break
                parts.append(part)
        finally:
            os.close(fd)
        data = b"".join(parts)
        done.append((deflate_piece(data, b"", level, True), zlib.crc32(data), len(data)))
    return done


def write_members(zout, entries, level, jobs, progress):
    """Deflates the files on jobs threads (zlib lets go of Python's lock
    while it works) and writes every member in order. A file of one piece
    is read and deflated on a thread, in a batch with its neighbours; a
    longer one is read here, so that
    each piece's dictionary is what the piece before it held, and its
    pieces are deflated on threads. The work queues up in the order it is
    written; only the oldest is waited for, and at most a few pieces per
    thread are held at once."""
    method = zipfile.ZIP_STORED if level == 0 else zipfile.ZIP_DEFLATED
    limit = 4 * jobs + 16
    # (entry, work, data, first, last); work is a future or the bytes
    # themselves; for a batch of small files, entry is their list and data
    # None.
    pending = collections.deque()
    batch = []
    batch_bytes = 0
    member = None
    counts = [0, 0, 0]              # CRC, compressed and uncompressed size so far

    def drain_one():
        nonlocal member, counts
        (e, work, data, first, last) = pending.popleft()
        result = work.result() if isinstance(work, concurrent.futures.Future) else work
        if data is None:
            for (one, (packed, crc, size)) in zip(e, result):
                zout.end(zout.begin(one, method, crc, len(packed), size), crc, len(packed), size)
                zout.write(packed)
                progress.add(one)
            return
        if first:
            if stat.S_ISREG(e.st.st_mode):
                size = e.st.st_size
                member = zout.begin(e, method, most=size if level == 0 else deflate_bound(size))
            else:
                member = zout.begin(e, zipfile.ZIP_STORED)
            counts = [0, 0, 0]
        zout.write(result)
        counts = [zlib.crc32(data, counts[0]), counts[1] + len(result), counts[2] + len(data)]
        if last:
            zout.end(member, *counts)
            progress.add(e)

    def send_batch():
        nonlocal batch, batch_bytes
        if batch:
            # A batch of tiny files is mostly Python's own work, done under
            # its lock: on many threads they would only queue for it.
            light = batch_bytes < len(batch) * TINY_FILE
            work = (few if light else pool).submit(deflate_files, [one.path for one in batch],
                                                   level)
            pending.append((batch, work, None, True, True))
            batch = []
            batch_bytes = 0

    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool, \
            concurrent.futures.ThreadPoolExecutor(max_workers=min(jobs, 2)) as few:
        for e in entries:
            mode = e.st.st_mode
            if stat.S_ISREG(mode) and e.st.st_size <= PIECE:
                batch.append(e)
                batch_bytes += e.st.st_size
                if batch_bytes >= PIECE or len(batch) >= 256:
                    send_batch()
                continue
            send_batch()
            if stat.S_ISREG(mode):
                for index, (data, dictionary, last) in enumerate(pieces_of(e)):
                    work = pool.submit(deflate_piece, data, dictionary, level, last)
                    pending.append((e, work, data, index == 0, last))
                    while len(pending) > limit:
                        drain_one()
            else:
                # Folders and links are stored: no work for a thread.
                data = b"" if stat.S_ISDIR(mode) else os.fsencode(os.readlink(e.path))
                pending.append((e, data, data, True, True))
            while len(pending) > limit:
                drain_one()
        send_batch()
        while pending:
            drain_one()


def source_date_epoch():
    value = os.environ.get("SOURCE_DATE_EPOCH")
    if value is None or value == "":
        return None
    if not value.isdigit():
        raise Refused(f"SOURCE_DATE_EPOCH is not a number of seconds: {value}")
    return int(value)


def default_jobs():
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


# ---- the result -------------------------------------------------------------

def new_output(output):
    """A hidden file beside OUTPUT, executable as the umask allows; only a
    result that tests clean is renamed into place."""
    out_dir = os.path.dirname(output) or "."
    if not os.path.isdir(out_dir):
        raise Refused(f"cannot write {output}: there is no folder {out_dir}")
    fd, tmp = tempfile.mkstemp(prefix=".karvex-pack.", dir=out_dir)
    umask = os.umask(0)
    os.umask(umask)
    os.fchmod(fd, 0o777 & ~umask)
    return os.fdopen(fd, "wb"), tmp


def write_stub(out, stub):
    with open(stub, "rb") as src:
        shutil.copyfileobj(src, out, COPY_CHUNK)


def self_check(path):
    """What the stub's test would find, read with Python's zipfile: every
    member decompressed and its CRC compared."""
    with zipfile.ZipFile(path) as z:
        infos = z.infolist()
        if not infos:
            raise Refused("the result does not check clean: it holds no members")
        for info in infos:
            if info.flag_bits & 1 or info.compress_type not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
                raise Refused(f"the result does not check clean: {info.filename} is encrypted "
                              "or compressed by a method the stub lacks")
        bad = z.testzip()
        if bad is not None:
            raise Refused(f"the result does not check clean: {bad} is damaged")


def test_result(tmp, stub, output):
    """Runs the stub's own test of the result (-t -qq), under an emulator
    when the stub is for another processor; with no way to run it, checks
    the archive itself and says so."""
    command = [tmp, "-t", "-qq"]
    try:
        report = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
    except OSError as err:
        if err.errno not in (errno.ENOEXEC, errno.ENOENT):
            raise
        arch = elf_arch(stub)
        emulator = find_emulator(arch[1]) if arch else None
        if emulator is None:
            what = f"the {arch[0]} stub" if arch else "the stub"
            hint = f" (qemu-{arch[1]}-static)" if arch else ""
            note(f"{what} cannot run on this machine and no emulator{hint} was found, "
                 "so the archive was checked with Python's zipfile instead of the stub's own test")
            self_check(tmp)
            return
        report = subprocess.run([emulator] + command, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if report.returncode != 0:
        text = report.stdout.decode("utf-8", "replace").rstrip("\n")
        if text:
            print(text, file=sys.stderr)
        raise Refused(f"the result does not test clean (status {report.returncode}); "
                      f"{output} was not written")


# ---- the whole run ------------------------------------------------------------

def check_paths(opts):
    stub = choose_stub(opts)
    source = opts.input
    if not os.path.lexists(source):
        raise Refused(f"{source}: no such file or folder")
    if not (os.path.isfile(source) or os.path.isdir(source)):
        raise Refused(f"{source} is neither a ZIP archive nor a folder")
    if opts.comment is not None and not (os.access(opts.comment, os.R_OK) and
                                         not os.path.isdir(opts.comment)):
        raise Refused(f"{opts.comment}: no such readable file")
    if os.path.isdir(opts.output):
        raise Refused(f"{opts.output} is a folder")
    if not os.path.isdir(source) and (opts.level_given or opts.excludes or opts.into or opts.jobs):
        raise UsageError("-0 to -9, --exclude, --into and --jobs apply to a folder INPUT only")
    return stub


def read_comment(path):
    if path is None:
        return None
    with open(path, "rb") as f:
        return f.read()


def pack_folder(opts, stub, comment, out):
    epoch = source_date_epoch()
    entries = plan_folder(opts.input, opts.excludes, opts.into)
    refuse_beyond_stub_limits(comment)
    write_stub(out, stub)
    zout = ZipOut(out, epoch)
    progress = Progress(entries)
    try:
        write_members(zout, entries, opts.level, opts.jobs or default_jobs(), progress)
    finally:
        progress.finish()
    zout.close(comment)


def pack_archive(opts, stub, comment, out):
    with open(opts.input, "rb") as archive:
        size = archive.seek(0, os.SEEK_END)
        lay = examine(archive, size, opts.input)
        strip = is_self_extracting(archive, lay)
        refuse_beyond_stub_limits(comment)
        if strip:
            note(f"{opts.input} is a self-extracting file already: taking the archive "
                 "behind its stub, without the stub")
        write_stub(out, stub)
        write_archive_copy(out, archive, size, lay, comment, strip)


def run(argv):
    opts = parse_args(argv)
    if opts is None:
        print(USAGE.format(default=os.path.join(install_prefix(), "lib", "karvex", "karvex")), end="")
        return 0
    stub = check_paths(opts)
    comment = read_comment(opts.comment)
    out, tmp = new_output(opts.output)
    try:
        with out:
            if os.path.isdir(opts.input):
                pack_folder(opts, stub, comment, out)
            else:
                pack_archive(opts, stub, comment, out)
        test_result(tmp, stub, opts.output)
        try:
            os.replace(tmp, opts.output)
        except OSError:
            raise Refused(f"cannot put the result in place as {opts.output}")
    except BaseException:
        if os.path.lexists(tmp):
            os.unlink(tmp)
        raise
    return 0


def main(argv):
    try:
        return run(argv)
    except UsageError as err:
        note(str(err))
        print(USAGE.format(default=os.path.join(install_prefix(), "lib", "karvex", "karvex")),
              end="", file=sys.stderr)
        return 2
    except Refused as err:
        note(str(err))
        return 1
    except OSError as err:
        where = f"{err.filename}: " if err.filename else ""
        note(f"{where}{err.strerror or err}")
        return 1
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
