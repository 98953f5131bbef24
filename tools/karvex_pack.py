"""karvex-pack: makes a self-extracting file, the karvex stub followed by a
ZIP archive.

INPUT is a ZIP archive made by any tool, which goes behind the stub as it
is, or a folder, which is zipped here: its members are deflated on all the
machine's cores, in pieces whose borders do not depend on the number of
cores, so the bytes are the same however many take part (or compressed
with LZMA or Zstandard, a member to a core). Options for a setup file put
a setup record between the stub and the archive. The result is
tested by the stub itself (under an emulator for a stub of another
processor) before it takes the place of OUTPUT, so a release pipeline never
ships a file that does not unpack.

Exit status: 0 done, 1 refused or failed (OUTPUT untouched), 2 bad usage,
3 written, but a file changed while it was read (its member holds what was
read), 128 and a signal's number when one ended the run.
The shell wrapper karvex-pack runs this file; KARVEX_PACK_PREFIX names the
installation prefix it was found in.
"""

from __future__ import annotations

import argparse
import collections
import concurrent.futures
import dataclasses
import errno
import fnmatch
import io
import lzma
import os
import re
import shlex
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
import zlib
from typing import BinaryIO, Iterator, NamedTuple, NoReturn, Optional, Sequence, Union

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
# The stub's test of the result may take this long, and a second more for
# every TEST_RATE bytes of it (ten times as long under an emulator): past
# that it is taken to hang.
TEST_TIMEOUT = 300
TEST_RATE = 10 << 20

USAGE = """\
Usage: karvex-pack [options] OUTPUT INPUT
Writes the karvex stub followed by the ZIP archive INPUT, or by a ZIP of the
folder INPUT, to OUTPUT, makes it executable and tests it with OUTPUT -t -qq.
  --stub PATH        the stub to put in front (default: {default})
  --arch NAME        the stub installed for the processor NAME (aarch64,
                     armhf, i686, riscv64, s390x, x86_64)
  --comment FILE     the archive comment, shown before extraction
A setup file runs a command after a clean extraction (OUTPUT --help tells
what it does); these options make one:
  --run 'COMMAND [ARGS]'
                     the command, run in the extraction folder; split into
                     words as a shell would, but run without a shell
  --temp             extract into a new private temporary folder, removed
                     after the command
  --target DIR       the folder to extract into (relative to where OUTPUT
                     is run, or absolute)
  --licence FILE     shown first; the user must accept it with y or yes
  --label TEXT       one line shown in place of the banner's program line
For a folder INPUT:
  --method METHOD    how members are compressed: deflate (the default),
                     lzma (ZIP method 14, the smallest, slowest to make)
                     or zstd (ZIP method 93, nearly as small, fast to
                     unpack; needs Debian's python3-zstandard). At -9, on
                     421 MB of /usr/share/doc, /usr/lib/python3.11 and
                     /usr/lib/gcc: deflate 174.5 MB, lzma 148.9 MB
                     (0.85x), zstd 154.8 MB (0.89x); -t on one CPU takes
                     0.8 s with deflate, 0.5 s with zstd, 7 s with lzma
                     (extracting it on 8 CPUs: 1.3 s)
  -0 ... -9          the level (default 6; -0 stores); for lzma the
                     preset, its dictionary (what unpacking needs) no
                     larger than the member, at most 64 MiB at -9; for
                     zstd levels 1 to 19 (-9: 19), windows of at most
                     8 MiB
  --exclude PATTERN  leave out what PATTERN matches (repeatable); a PATTERN
                     ending in / matches folders only
  --into NAME        put the contents under a top folder NAME/
  --jobs N           compress on N threads (default: every core)
  --force            pack even when names would clash on extraction, and
                     leave out the paths too long to extract
Members keep their modes, times and owners (restored by OUTPUT -X as root).
SOURCE_DATE_EPOCH, when set, clamps every time stored to that second.
Exit status: 0 done, 1 refused or failed (OUTPUT untouched), 2 bad usage,
3 written, but a file changed while it was read.
"""


class Refused(Exception):
    """A plain refusal: the message, status 1, OUTPUT untouched."""


class UsageError(Exception):
    """A bad command line: the message and the usage, status 2."""


def note(text: str) -> None:
    print(f"{PROG}: {text}", file=sys.stderr)


# ---- the command line ----------------------------------------------------

@dataclasses.dataclass
class Options:
    stub: Optional[str] = None
    arch: Optional[str] = None
    comment: Optional[str] = None
    level: int = 6
    level_given: bool = False
    method: str = "deflate"
    method_given: bool = False
    excludes: list[str] = dataclasses.field(default_factory=list)
    into: Optional[str] = None
    jobs: Optional[int] = None
    force: bool = False
    run: Optional[list[str]] = None    # the setup command's words
    temp: bool = False
    target: Optional[str] = None
    licence: Optional[str] = None      # the file that holds it
    label: Optional[str] = None
    output: str = ""
    input: str = ""


# The options that take a value, with the name of the value.
VALUE_OPTIONS = {"--stub": "PATH", "--arch": "NAME", "--comment": "FILE",
                 "--exclude": "PATTERN", "--into": "NAME", "--jobs": "N",
                 "--method": "METHOD", "--run": "COMMAND", "--target": "DIR",
                 "--licence": "FILE", "--label": "TEXT"}


class Parser(argparse.ArgumentParser):
    """argparse, its complaints turned into this program's words."""

    def error(self, message: str) -> NoReturn:
        missing = re.match(r"argument (--?[\w-]+).*: expected one argument", message)
        if missing and missing.group(1) in VALUE_OPTIONS:
            raise UsageError(f"{missing.group(1)} needs a {VALUE_OPTIONS[missing.group(1)]}")
        raise UsageError(message)


def make_parser() -> Parser:
    p = Parser(prog=PROG, add_help=False, allow_abbrev=False)
    for name, value in VALUE_OPTIONS.items():
        p.add_argument(name, metavar=value, action="append" if name == "--exclude" else "store",
                       dest=name[2:])
    for level in range(10):
        p.add_argument(f"-{level}", action="store_const", const=level, dest="level")
    p.add_argument("--temp", action="store_true")
    p.add_argument("--force", action="store_true")
    p.add_argument("words", nargs="*")
    return p


def parse_args(argv: Sequence[str]) -> Optional[Options]:
    """The options of a run, or None when it asks for the usage."""
    argv = list(argv)
    ends = argv.index("--") if "--" in argv else len(argv)
    (options, after) = (argv[:ends], argv[ends + 1:])
    if "-h" in options or "--help" in options:
        return None
    for (i, word) in enumerate(options):
        # argparse would take -95 for -9 -5.
        if re.fullmatch(r"-\d.+", word) and (i == 0 or options[i - 1] not in VALUE_OPTIONS):
            raise UsageError(f"unknown option {word}")
    (ns, rest) = make_parser().parse_known_intermixed_args(options)
    for word in rest:
        if word.startswith("-") and word != "-":
            raise UsageError(f"unknown option {word}")
    words = ns.words + rest + after
    if len(words) != 2:
        raise UsageError("needs OUTPUT and INPUT")
    opts = Options(stub=ns.stub, arch=ns.arch, comment=ns.comment, excludes=ns.exclude or [],
                   force=ns.force, temp=ns.temp, target=ns.target, licence=ns.licence,
                   label=ns.label,
                   output=words[0], input=words[1])
    if ns.run is not None:
        opts.run = command_words(ns.run)
    check_setup_options(opts)
    if ns.level is not None:
        opts.level = ns.level
        opts.level_given = True
    if ns.method is not None:
        if ns.method not in METHODS:
            raise UsageError(f"--method is one of {', '.join(METHODS)}: {ns.method}")
        opts.method = ns.method
        opts.method_given = True
    if ns.into is not None:
        parts = ns.into.strip("/").split("/")
        if not ns.into.strip("/") or any(p in ("", ".", "..") for p in parts):
            raise UsageError(f"--into needs a folder name without empty, . or .. parts: {ns.into}")
        opts.into = "/".join(parts)
    if ns.jobs is not None:
        if not ns.jobs.isdigit() or int(ns.jobs) < 1:
            raise UsageError(f"--jobs needs a number of 1 or more: {ns.jobs}")
        opts.jobs = int(ns.jobs)
    if not opts.output:
        raise UsageError("OUTPUT is empty")
    if opts.stub is not None and opts.arch is not None:
        raise UsageError("--stub and --arch name the stub twice; give one of them")
    return opts


def command_words(line: str) -> list[str]:
    """--run's words, split as a shell splits them, without what a shell
    would do beyond that: no variables, globs or redirections."""
    try:
        words = shlex.split(line)
    except ValueError as err:
        raise UsageError(f"--run cannot be split into words ({err}): {line}")
    if not words:
        raise UsageError("--run needs a command")
    if "" in words:
        raise UsageError(f"--run holds an empty word: {line}")
    return words


def check_setup_options(opts: Options) -> None:
    if opts.temp and opts.target is not None:
        raise UsageError("--temp and --target name two places to extract into; give one of them")
    if opts.temp and opts.run is None:
        raise UsageError("--temp removes its folder after the command: give the command with --run")
    if opts.target == "":
        raise UsageError("--target needs a folder name")
    for (name, value) in (("--run", " ".join(opts.run or [])), ("--target", opts.target),
                          ("--label", opts.label)):
        if value is not None and "\0" in value:
            raise UsageError(f"{name} holds a NUL byte")
    if opts.label is not None and ("\n" in opts.label or "\r" in opts.label):
        raise UsageError("--label is one line: it cannot hold a line break")


# ---- the setup record ----------------------------------------------------

# A setup file is the stub, this record and the ZIP archive, whose offsets
# count from its own first byte: the record's trailer ends where the
# archive begins, so the stub finds it from the archive's position alone.
SETUP_SIG = b"KVXSETUP"
SETUP_VERSION = 1
SETUP_MAX_BODY = 1 << 20
(TAG_RUN, TAG_TEMP, TAG_TARGET, TAG_LICENCE, TAG_LABEL) = range(1, 6)


@dataclasses.dataclass
class Setup:
    """What a setup file does after extraction; empty for a plain file."""

    run: Optional[list[bytes]] = None
    temp: bool = False
    target: Optional[bytes] = None
    licence: Optional[bytes] = None
    label: Optional[bytes] = None

    def fields(self) -> list[tuple[int, bytes]]:
        """(tag, value) of each field there is, in tag order."""
        found = []
        if self.run is not None:
            found.append((TAG_RUN, b"".join(word + b"\0" for word in self.run)))
        if self.temp:
            found.append((TAG_TEMP, b""))
        for (tag, value) in ((TAG_TARGET, self.target), (TAG_LICENCE, self.licence),
                             (TAG_LABEL, self.label)):
            if value is not None:
                found.append((tag, value))
        return found


def setup_of(opts: Options) -> Setup:
    licence = None
    if opts.licence is not None:
        with open(opts.licence, "rb") as f:
            licence = f.read()
    encode = (lambda text: None if text is None else os.fsencode(text))
    return Setup(run=[os.fsencode(w) for w in opts.run] if opts.run is not None else None,
                 temp=opts.temp, target=encode(opts.target), licence=licence,
                 label=encode(opts.label))


def setup_record(setup: Setup) -> bytes:
    """The record's bytes: the fields, then the trailer; nothing for a
    plain file."""
    fields = setup.fields()
    if not fields:
        return b""
    body = b"".join(struct.pack("<BL", tag, len(value)) + value for (tag, value) in fields)
    if len(body) > SETUP_MAX_BODY:
        raise Refused(f"the setup record would be {len(body)} bytes long; it holds at most "
                      f"{SETUP_MAX_BODY} (a licence that long cannot go in)")
    return body + struct.pack("<LLHH", len(body), zlib.crc32(body), SETUP_VERSION, 0) + SETUP_SIG


# ---- stubs and processors ------------------------------------------------

class Arch(NamedTuple):
    name: str   # as --arch takes it
    qemu: str   # as the emulator qemu-NAME names it


# (ELF class, byte order, machine) -> the processor
ELF_ARCHES = {
    (2, 1, 62): Arch("x86_64", "x86_64"),
    (1, 1, 3): Arch("i686", "i386"),
    (2, 1, 183): Arch("aarch64", "aarch64"),
    (1, 1, 40): Arch("armhf", "arm"),
    (2, 1, 243): Arch("riscv64", "riscv64"),
    (2, 2, 22): Arch("s390x", "s390x"),
    (2, 1, 21): Arch("ppc64el", "ppc64le"),
    (1, 2, 8): Arch("mips", "mips"),
    (1, 1, 8): Arch("mipsel", "mipsel"),
}


def elf_arch(path: str) -> Optional[Arch]:
    """The processor of the ELF program at path, or None."""
    try:
        with open(path, "rb") as f:
            head = f.read(20)
    except OSError:
        return None
    if len(head) < 20 or head[:4] != b"\x7fELF" or head[5] not in (1, 2):
        return None
    machine = struct.unpack_from("<H" if head[5] == 1 else ">H", head, 18)[0]
    return ELF_ARCHES.get((head[4], head[5], machine))


def install_prefix() -> str:
    prefix = os.environ.get("KARVEX_PACK_PREFIX")
    if prefix:
        return prefix
    # Installed as PREFIX/share/karvex/karvex_pack.py.
    return os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def choose_stub(opts: Options) -> str:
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


def stub_for_arch(stub_dir: str, arch: str) -> str:
    """lib/karvex/ARCH/karvex, or the machine's own stub when it is one for ARCH."""
    own = os.path.join(stub_dir, "karvex")
    candidate = os.path.join(stub_dir, arch, "karvex")
    if os.path.isfile(candidate):
        return candidate
    own_arch = elf_arch(own)
    if own_arch is not None and own_arch.name == arch:
        return own
    found = set()
    if own_arch is not None:
        found.add(own_arch.name)
    try:
        for name in os.listdir(stub_dir):
            if os.path.isfile(os.path.join(stub_dir, name, "karvex")):
                found.add(name)
    except OSError:
        pass
    have = ", ".join(sorted(found)) or "none"
    if arch not in {a.name for a in ELF_ARCHES.values()}:
        known = ", ".join(sorted(a.name for a in ELF_ARCHES.values()))
        raise Refused(f"unknown processor {arch} (known: {known}); the stubs in {stub_dir} "
                      f"are for: {have}")
    raise Refused(f"no stub for {arch} in {stub_dir}; the stubs installed are for: {have}")


def find_emulator(qemu_name: str) -> Optional[str]:
    for name in (f"qemu-{qemu_name}-static", f"qemu-{qemu_name}"):
        path = shutil.which(name)
        if path:
            return path
    return None


# ---- what the stub can read ----------------------------------------------

def refuse_beyond_stub_limits(comment: Optional[bytes]) -> None:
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

def read_at(f: BinaryIO, pos: int, n: int) -> bytes:
    f.seek(pos)
    return f.read(n)


@dataclasses.dataclass
class Layout:
    """Where an archive's parts lie in its file."""

    end_pos: int = 0                  # the end record, as the stub finds it
    zip64_end: Optional[int] = None   # the ZIP64 end record, when the end record needs it
    base: int = 0                     # bytes in front that its offsets do not count
    start: int = 0                    # the first local header (the archive's data)
    cd_pos: int = 0                   # the central directory
    cd_size: int = 0


def local_offset_field(directory: Union[bytes, bytearray], at: int) -> Optional[tuple[int, int]]:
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


def examine(f: BinaryIO, size: int, what: str) -> Layout:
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


def is_self_extracting(f: BinaryIO, lay: Layout) -> bool:
    """An ELF program in front of the archive: a stub, most likely ours."""
    return lay.start > 0 and read_at(f, 0, 4) == b"\x7fELF"


def copy_range(src: BinaryIO, dst: BinaryIO, start: int, length: int) -> None:
    src.seek(start)
    while length > 0:
        block = src.read(min(length, COPY_CHUNK))
        if not block:
            break
        dst.write(block)
        length -= len(block)


def moved(record: Union[bytes, bytearray], at: int, width: int, delta: int) -> bytearray:
    """record with the offset of width bytes at `at` moved by delta, in
    place when it is a bytearray."""
    out = record if isinstance(record, bytearray) else bytearray(record)
    form = "<L" if width == 4 else "<Q"
    struct.pack_into(form, out, at, struct.unpack_from(form, out, at)[0] + delta)
    return out


def rebased_directory(directory: bytes, delta: int) -> bytes:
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


def write_archive_copy(out: BinaryIO, archive: BinaryIO, size: int, lay: Layout,
                       comment: Optional[bytes], strip_front: bool, skip: int = 0) -> None:
    """The archive behind the stub: as it is from byte skip on, or, for a
    self-extracting INPUT, without the program in front, its offsets
    counted from its first local header."""
    start = lay.start if strip_front else skip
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

@dataclasses.dataclass
class Entry:
    """One member to be: a folder, a link or a file below INPUT."""

    path: str               # where it is read
    name: str               # its name in the archive, bytes that are not UTF-8 escaped
    st: os.stat_result      # its lstat

    def name_bytes(self) -> bytes:
        return os.fsencode(self.name)

    def utf8(self) -> bool:
        """Its name is UTF-8 beyond ASCII: the flag that says so is set."""
        if self.name.isascii():
            return False
        try:
            self.name.encode("utf-8")
        except UnicodeEncodeError:
            return False
        return True


def excluded(rel: str, patterns: Sequence[str], is_dir: bool) -> bool:
    """A pattern matches the path below INPUT or its last component; one
    that ends in / matches folders only."""
    base = rel.rsplit("/", 1)[-1]
    for p in patterns:
        if p.endswith("/") and p.strip("/"):
            if not is_dir:
                continue
            p = p.rstrip("/")
        if fnmatch.fnmatchcase(rel, p) or fnmatch.fnmatchcase(base, p):
            return True
    return False


def walk_error(err: OSError) -> NoReturn:
    raise err


def plan_folder(folder: str, excludes: Sequence[str], into: Optional[str],
                leave_out: frozenset[tuple[int, int]] = frozenset()) -> list[Entry]:
    """The members of a folder, in the order they are written: each
    folder's entries sorted by name, then its subfolders', top down. The
    files of leave_out (device, inode) are not members: OUTPUT and the file
    it is written to may lie inside the folder."""
    entries = []
    if into is not None:
        entries.append(Entry(folder, into + "/", os.lstat(folder)))
    prefix = into + "/" if into is not None else ""
    for root, dirs, files in os.walk(folder, onerror=walk_error):
        keep = []
        for name in sorted(dirs + files):
            path = os.path.join(root, name)
            rel = os.path.relpath(path, folder).replace(os.sep, "/")
            st = os.lstat(path)
            if (excluded(rel, excludes, stat.S_ISDIR(st.st_mode))
                    or (st.st_dev, st.st_ino) in leave_out):
                continue
            if not (stat.S_ISDIR(st.st_mode) or stat.S_ISREG(st.st_mode) or stat.S_ISLNK(st.st_mode)):
                note(f"skipping {path}: not a file, folder or link")
                continue
            entries.append(Entry(path, prefix + rel + ("/" if stat.S_ISDIR(st.st_mode) else ""), st))
            if name in dirs:
                keep.append(name)
        dirs[:] = [d for d in sorted(dirs) if d in keep]
    return entries


# ---- names the stub can extract -------------------------------------------

# The longest member names the stub extracts as they are: a file's name
# fills its name buffer, a folder's path stops two bytes short of it.
MAX_FILE_NAME = 1023
MAX_FOLDER_NAME = 1022
CTRL_V = 0x16


def dropped_byte(c: int) -> bool:
    """The stub leaves these bytes out of the paths it makes."""
    return c < 0x20 or c in (0x7F, 0xFF)


def extracted_path(name: bytes) -> bytes:
    """The path the stub makes of a member's name: control bytes left out
    (but for one quoted by ^V), a version suffix ;N of the last part
    dropped, no trailing /."""
    parts = []
    for part in name.rstrip(b"/").split(b"/"):
        out = bytearray()
        quote = False
        for c in part:
            if quote:
                out.append(c)
                quote = False
            elif c == CTRL_V:
                quote = True
            elif not dropped_byte(c):
                out.append(c)
        parts.append(bytes(out))
    if not name.endswith(b"/"):
        (stem, semi, version) = parts[-1].rpartition(b";")
        if semi and (version == b"" or version.isdigit()):
            parts[-1] = stem
    return b"/".join(parts)


def shown_name(name: str) -> str:
    """A name as a message shows it: bytes that are not UTF-8 and control
    characters escaped."""
    text = os.fsencode(name).decode("utf-8", "backslashreplace")
    escapes = {"\n": "\\n", "\t": "\\t", "\r": "\\r"}
    return "".join(escapes.get(ch, f"\\x{ord(ch):02x}") if ord(ch) < 0x20 or ord(ch) == 0x7F
                   else ch for ch in text)


def dropped_characters(name: bytes) -> list[str]:
    """The control characters (and 0xFF bytes) of a name, as shown."""
    return sorted({shown_name(os.fsdecode(bytes([c]))) for c in name if dropped_byte(c)})


def review_names(entries: list[Entry], force: bool) -> list[Entry]:
    """The one look at every name before any work: a warning for each name
    with characters the stub drops; one refusal listing every name that
    is too long for the stub and every set of names that would come out
    as one path. Given force, the long ones are left out and the rest
    packed."""
    too_long = []       # the first too long on each way down
    left_out = set()    # they and all below them
    long_folders: list[bytes] = []
    by_path: dict[bytes, list[Entry]] = {}
    for e in entries:
        raw = e.name_bytes()
        limit = MAX_FOLDER_NAME if raw.endswith(b"/") else MAX_FILE_NAME
        if any(raw.startswith(folder) for folder in long_folders):
            left_out.add(id(e))
            continue
        if len(raw) > limit:
            too_long.append(e)
            left_out.add(id(e))
            if raw.endswith(b"/"):
                long_folders.append(raw)
            continue
        dropped = dropped_characters(raw.rstrip(b"/").rsplit(b"/", 1)[-1])
        if dropped:
            note(f"warning: {shown_name(e.name)}: extraction leaves out its control "
                 f"characters ({' '.join(dropped)})")
        by_path.setdefault(extracted_path(raw), []).append(e)
    clashes = []
    for (path, group) in by_path.items():
        parents = {g.name.rstrip("/").rpartition("/")[0] for g in group}
        # Names below two folders that clash clash too: only the folders
        # are told, unless two of the names share a folder.
        if len(group) > len(parents) or not path.rsplit(b"/", 1)[-1]:
            clashes.append((path, group))
    if not too_long and not clashes:
        return entries
    lines = []
    for e in too_long:
        raw = e.name_bytes()
        limit = MAX_FOLDER_NAME if raw.endswith(b"/") else MAX_FILE_NAME
        below = " (and all in it)" if raw.endswith(b"/") else ""
        shown = shown_name(e.name)
        if len(shown) > 100:
            shown = shown[:48] + "..." + shown[-48:]
        lines.append(f"  {shown}: {len(raw)} bytes long{below}, over the {limit} the stub "
                     "extracts")
    for (path, group) in clashes:
        names = " and ".join(shown_name(g.name) for g in group)
        if path.rsplit(b"/", 1)[-1]:
            lines.append(f"  {names} would be extracted to the same path, "
                         f"{shown_name(os.fsdecode(path))}")
        else:
            lines.append(f"  {names}: nothing of the name is left once extraction drops its "
                         "control characters")
    count = len(too_long) + len(clashes)
    if not force:
        raise Refused(f"{count} name{'s' if count > 1 else ''} the stub cannot extract as "
                      f"{'they are' if count > 1 else 'it is'} (--force packs the rest anyway):\n"
                      + "\n".join(lines))
    note("--force: packing anyway, without the names too long to extract:\n" + "\n".join(lines))
    return [e for e in entries if id(e) not in left_out]


def deflate_bound(n: int) -> int:
    """The most bytes n bytes may deflate to here, piece borders included."""
    pieces = max(1, -(-n // PIECE))
    return n + (n >> 12) + (n >> 14) + 16 * pieces + 16


def clamp_time(mtime: float, epoch: Optional[int]) -> int:
    return min(int(mtime), epoch) if epoch is not None else int(mtime)


def dos_date_time(t: int, utc: bool) -> tuple[int, int]:
    """A DOS time stamp for t, held within the years DOS can show."""
    tm = (time.gmtime(t) if utc else time.localtime(t))[:6]
    if tm[0] < 1980:
        tm = (1980, 1, 1, 0, 0, 0)
    elif tm[0] > 2107:
        tm = (2107, 12, 31, 23, 59, 59)
    (year, month, day, hour, minute, second) = tm
    return (year - 1980) << 9 | month << 5 | day, hour << 11 | minute << 5 | second // 2


def owner_block(st: os.stat_result) -> bytes:
    """The Unix owner block the stub reads for -X: 16-bit user and group
    numbers; nothing for larger ones, which it cannot hold."""
    if st.st_uid > 0xFFFF or st.st_gid > 0xFFFF:
        return b""
    return struct.pack("<HHHH", 0x7855, 4, st.st_uid, st.st_gid)


def unix_time_block(t: int) -> bytes:
    """An extended time-stamp extra block with the modification time, so
    that the exact second survives whatever the time zone of extraction."""
    if not -(1 << 31) <= t < (1 << 31):
        return b""
    return struct.pack("<HHBl", 0x5455, 5, 1, t)


class Progress:
    """Files and bytes done of the total, on standard error when it is a
    terminal; nothing otherwise."""

    def __init__(self, entries: Sequence[Entry], stream=None):
        self.stream = stream if stream is not None else sys.stderr
        self.on = self.stream.isatty()
        self.files = sum(1 for e in entries if not stat.S_ISDIR(e.st.st_mode))
        self.total = sum(e.st.st_size for e in entries if stat.S_ISREG(e.st.st_mode))
        self.files_done = 0
        self.bytes_done = 0
        self.shown = 0.0

    def add(self, entry: Entry) -> None:
        if stat.S_ISDIR(entry.st.st_mode):
            return
        self.files_done += 1
        if stat.S_ISREG(entry.st.st_mode):
            self.bytes_done += entry.st.st_size
        now = time.monotonic()
        if self.on and (now - self.shown >= 0.1 or self.files_done == self.files):
            self.shown = now
            self.show()

    def show(self) -> None:
        mb = 1e6
        self.stream.write(f"\r{PROG}: {self.files_done} of {self.files} files, "
                          f"{self.bytes_done / mb:.1f} of {self.total / mb:.1f} MB")
        self.stream.flush()

    def finish(self) -> None:
        if self.on and self.files_done:
            self.stream.write("\n")
            self.stream.flush()


def deflate_piece(data: bytes, dictionary: bytes, level: int, last: bool) -> bytes:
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


# ---- LZMA and Zstandard ------------------------------------------------------

METHODS = ("deflate", "lzma", "zstd")
ZIP_LZMA = 14
ZIP_ZSTD = 93
ZIP_METHOD = {"deflate": zipfile.ZIP_DEFLATED, "lzma": ZIP_LZMA, "zstd": ZIP_ZSTD}
# The version of the format that a reader of these methods needs.
VERSION_NEW_METHODS = 63
# General-purpose bit 1 of an LZMA member: its stream ends with an end
# marker, as the raw LZMA1 encoder writes it.
FLAG_LZMA_END_MARKER = 0x0002
# The LZMA properties: literal context and position bits, position bits.
LZMA_LC, LZMA_LP, LZMA_PB = 3, 0, 2
LZMA_MIN_DICT = 4096
# The dictionary of each preset; a member's is no larger than the member.
LZMA_PRESET_DICT = [1 << 18, 1 << 20, 2 << 20, 4 << 20, 4 << 20, 8 << 20, 8 << 20, 16 << 20,
                    32 << 20, 64 << 20]
# -1 ... -9 as Zstandard levels: -9 the strongest without the windows
# past 8 MiB that levels 20 to 22 ask a decoder for.
ZSTD_LEVELS = [0, 1, 2, 3, 5, 7, 9, 12, 15, 19]
ZSTD_PACKAGE = "python3-zstandard"


def zstd_module():
    """Python's zstandard module, or None: Debian's python3-zstandard
    installs it for the system's Python."""
    try:
        import zstandard
    except ImportError:
        return None
    return zstandard


def lzma_filter(level: int, size: int) -> dict:
    """The raw LZMA1 filter of a level for a member of size bytes: the
    preset's dictionary, but no larger than the member. (The extreme
    presets took twice the time for 0.1% on a tree of 421 MB.)"""
    dict_size = max(LZMA_MIN_DICT, min(LZMA_PRESET_DICT[level], size))
    return {"id": lzma.FILTER_LZMA1, "preset": level, "dict_size": dict_size,
            "lc": LZMA_LC, "lp": LZMA_LP, "pb": LZMA_PB}


def lzma_header(filter_spec: dict) -> bytes:
    """What a ZIP LZMA member starts with: the encoder's version (9.20,
    as the LZMA SDK names it), the properties' size, and the properties:
    lc, lp and pb in one byte, then the dictionary size."""
    props = struct.pack("<BL", (filter_spec["pb"] * 5 + filter_spec["lp"]) * 9 + filter_spec["lc"],
                        filter_spec["dict_size"])
    return struct.pack("<BBH", 9, 20, len(props)) + props


class Stream:
    """One member's compressed stream, fed in order: the method's own
    header, then what the library makes of the data."""

    def __init__(self, method: str, level: int, size: int):
        self.head = b""
        if method == "lzma":
            chain = lzma_filter(level, size)
            self.head = lzma_header(chain)
            self.engine = lzma.LZMACompressor(format=lzma.FORMAT_RAW, filters=[chain])
        else:
            zstd = zstd_module()
            params = zstd.ZstdCompressionParameters.from_level(ZSTD_LEVELS[level],
                                                               source_size=size)
            self.engine = zstd.ZstdCompressor(compression_params=params).compressobj()

    def compress(self, data: bytes) -> bytes:
        (head, self.head) = (self.head, b"")
        return head + self.engine.compress(data)

    def flush(self) -> bytes:
        (head, self.head) = (self.head, b"")
        return head + self.engine.flush()


def compress_whole(data: bytes, method: str, level: int) -> bytes:
    """A member's data compressed in one call."""
    if level == 0:
        return data
    if method == "deflate":
        return deflate_piece(data, b"", level, True)
    if method == "zstd":
        zstd = zstd_module()
        params = zstd.ZstdCompressionParameters.from_level(ZSTD_LEVELS[level],
                                                           source_size=len(data))
        # Its frame gives the size, which the stub may check.
        return zstd.ZstdCompressor(compression_params=params).compress(data)
    chain = lzma_filter(level, len(data))
    return lzma_header(chain) + lzma.compress(data, format=lzma.FORMAT_RAW, filters=[chain])


def encoder_memory(method: str, level: int, size: int) -> int:
    """About what one encoder of a member of size bytes takes."""
    if method == "lzma":
        # Binary-tree match finder: about 11 bytes a byte of dictionary.
        return 11 * lzma_filter(level, size)["dict_size"] + (4 << 20)
    zstd = zstd_module()
    return zstd.ZstdCompressionParameters.from_level(
        ZSTD_LEVELS[level], source_size=size).estimated_compression_context_size()


class Budget:
    """Memory shared by the encoders of large members: each waits until
    its share is free, so that many cores do not need many times the
    memory."""

    def __init__(self, total: int):
        self.total = total
        self.free = total
        self.cond = threading.Condition()

    def take(self, n: int) -> int:
        n = min(n, self.total)
        with self.cond:
            while self.free < n:
                self.cond.wait()
            self.free -= n
        return n

    def give(self, n: int) -> None:
        with self.cond:
            self.free += n
            self.cond.notify_all()


def memory_budget() -> int:
    """A quarter of the machine's memory, at least 1 GiB."""
    try:
        total = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        total = 0
    return max(1 << 30, total // 4)


class Spooled(NamedTuple):
    """A large member compressed on a thread into a file of its own, which
    is copied into the archive when its turn comes."""
    spool: BinaryIO
    crc: int
    csize: int
    size: int
    changed: bool


def compress_large(e: Entry, method: str, level: int, budget: Budget,
                   spool_dir: Optional[str]) -> Spooled:
    """A large file as one stream, read and compressed on a thread into a
    nameless file beside OUTPUT, on the file system that holds OUTPUT."""
    share = budget.take(encoder_memory(method, level, e.st.st_size))
    spool = tempfile.TemporaryFile(prefix=".karvex-pack.", dir=spool_dir)
    try:
        stream = Stream(method, level, e.st.st_size)
        (crc, csize, size) = (0, 0, 0)
        with open(e.path, "rb") as f:
            left = e.st.st_size
            while left > 0:
                try:
                    data = f.read(min(PIECE, left))
                except OSError as err:
                    raise read_error(err, e.path)
                if not data:
                    break
                left -= len(data)
                (crc, size) = (zlib.crc32(data, crc), size + len(data))
                packed = stream.compress(data)
                spool.write(packed)
                csize += len(packed)
            changed = changed_while_read(e, f.fileno(), size)
        packed = stream.flush()
        spool.write(packed)
        csize += len(packed)
        spool.seek(0)
        return Spooled(spool, crc, csize, size, changed)
    except BaseException:
        spool.close()
        raise
    finally:
        budget.give(share)


def zip64_block(values: Sequence[int]) -> bytes:
    """The ZIP64 extended-information block with these 64-bit values, in
    the format's order (uncompressed size, compressed size, local offset);
    nothing when there are none."""
    if not values:
        return b""
    return struct.pack("<HH", 0x0001, 8 * len(values)) + struct.pack(f"<{len(values)}Q", *values)


@dataclasses.dataclass
class OpenMember:
    """A member whose local header is written and whose data follow."""

    entry: Entry
    method: int
    pos: int                        # its local header, in the output
    times: bytes                    # its time-stamp block
    written: tuple[int, int, int]   # the CRC and sizes its local header holds
    wide: bool                      # sizes in a ZIP64 block


def version_needed(method: int, zip64: bool) -> int:
    if method in (ZIP_LZMA, ZIP_ZSTD):
        return VERSION_NEW_METHODS
    return 45 if zip64 else 20


class ZipOut:
    """Writes members and, at the end, the central directory to out, with
    offsets counted from where the archive starts in out. It gathers what
    it writes into large blocks and keeps count of its own position, since
    every call into the file may wait for Python's lock behind the threads
    that compress.

    ZIP64 records are written only where a classic field cannot hold the
    value: a size, an offset or a count past it."""

    def __init__(self, out: BinaryIO, epoch: Optional[int]):
        self.out = out
        self.origin = out.tell()
        self.pos = self.origin
        self.epoch = epoch
        self.central: list[bytes] = []
        self.block = bytearray()

    def write(self, data: bytes) -> None:
        self.block += data
        self.pos += len(data)
        if len(self.block) >= COPY_CHUNK:
            self.flush()

    def flush(self) -> None:
        self.out.write(self.block)
        self.block = bytearray()

    def begin(self, e: Entry, method: int, crc: int = 0, csize: int = 0, usize: int = 0,
              most: int = 0) -> OpenMember:
        """Writes a local header; end() gives the CRC and sizes, and patches
        them in when they were not known here. most is the largest either
        size may grow to: from FULL32 on, the local header keeps both sizes
        in a ZIP64 block, since it cannot grow once the data follows it."""
        t = clamp_time(e.st.st_mtime, self.epoch)
        wide = max(most, csize, usize) >= FULL32
        member = OpenMember(e, method, self.pos, unix_time_block(t), (crc, csize, usize), wide)
        if wide:
            sizes, zip64 = (FULL32, FULL32), zip64_block([usize, csize])
        else:
            sizes, zip64 = (csize, usize), b""
        # The owner goes in the local header only, where the stub reads it.
        self.write(LOCAL_SIG + struct.pack("<H", version_needed(method, wide)) +
                   b"".join(self.header_fields(member, crc, *sizes, zip64 + owner_block(e.st))))
        return member

    def header_fields(self, member: OpenMember, crc: int, csize: int, usize: int,
                      blocks: bytes = b"") -> tuple[bytes, bytes, bytes]:
        """What the local header and the directory entry share, from the flags
        to the name and extra field at their ends: the blocks given, then the
        time stamp. A name that is not UTF-8 goes in as its bytes, without
        the flag that would call it UTF-8."""
        (e, method) = (member.entry, member.method)
        name = e.name_bytes()
        extra = blocks + member.times
        flags = (0x800 if e.utf8() else 0) | (FLAG_LZMA_END_MARKER if method == ZIP_LZMA else 0)
        (date, dtime) = dos_date_time(clamp_time(e.st.st_mtime, self.epoch), self.epoch is not None)
        fixed = struct.pack("<HHHHLLLHH", flags, method, dtime, date, crc, csize, usize,
                            len(name), len(extra))
        return fixed, name, extra

    def end(self, member: OpenMember, crc: int, csize: int, usize: int) -> None:
        (e, pos, wide) = (member.entry, member.pos, member.wide)
        if not wide and max(csize, usize) >= FULL32:
            raise Refused(f"{e.path}: it grew past 4 GiB while it was packed")
        if member.written != (crc, csize, usize):
            self.flush()
            self.out.seek(pos + 14)
            if wide:
                self.out.write(struct.pack("<L", crc))
                self.out.seek(pos + 30 + len(e.name_bytes()) + 4)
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
        version = version_needed(member.method, bool(values))
        attr = (e.st.st_mode & 0xFFFF) << 16 | (0x10 if stat.S_ISDIR(e.st.st_mode) else 0)
        self.central.append(CENTRAL_SIG + struct.pack("<HH", 3 << 8 | version, version) + fixed +
                            struct.pack("<HHHLL", 0, 0, 0, attr, fields[2]) + name + extra)

    def close(self, comment: Optional[bytes]) -> None:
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


def changed_while_read(e: Entry, fd: int, size_read: int) -> bool:
    """The file is not what the walk saw: another size, or a change of its
    contents or its inode since (its ctime)."""
    now = os.fstat(fd)
    return (size_read != e.st.st_size or now.st_size != e.st.st_size or
            now.st_mtime_ns != e.st.st_mtime_ns or now.st_ctime_ns != e.st.st_ctime_ns)


def read_error(err: OSError, path: str) -> OSError:
    """A read error that names the file it was read from."""
    return OSError(err.errno, err.strerror, path) if err.filename is None else err


class Piece(NamedTuple):
    data: bytes
    dictionary: bytes       # the data in front of it, at most WINDOW bytes
    last: bool
    changed: bool = False   # the file changed while it was read (told with the last)


def pieces_of(e: Entry) -> Iterator[Piece]:
    """Each piece of a file, read here in order, so a piece's dictionary is
    the data its reader saw."""
    with open(e.path, "rb") as f:
        dictionary = b""
        left = e.st.st_size
        while True:
            try:
                data = f.read(min(PIECE, left)) if left > 0 else b""
            except OSError as err:
                raise read_error(err, e.path)
            left -= len(data)
            last = left <= 0 or len(data) == 0
            if last:
                yield Piece(data, dictionary, True,
                            changed_while_read(e, f.fileno(), e.st.st_size - left))
                return
            yield Piece(data, dictionary, False)
            dictionary = (dictionary + data)[-WINDOW:]


class Packed(NamedTuple):
    """A whole file, compressed."""
    data: bytes
    crc: int
    size: int
    changed: bool = False   # it changed while it was read


def compress_files(files: Sequence[Entry], method: str, level: int) -> list[Packed]:
    """Files of one piece each, read and compressed on a thread. Small
    files go in batches, so that the threads hand work back and forth
    seldom."""
    done = []
    for e in files:
        fd = os.open(e.path, os.O_RDONLY | os.O_CLOEXEC)
        try:
            parts = []
            while True:
                try:
                    part = os.read(fd, COPY_CHUNK)
                except OSError as err:
                    raise read_error(err, e.path)
                if not part:
                    break
                parts.append(part)
            data = b"".join(parts)
            changed = changed_while_read(e, fd, len(data))
        finally:
            os.close(fd)
        done.append(Packed(compress_whole(data, method, level), zlib.crc32(data), len(data),
                           changed))
    return done


class Work(NamedTuple):
    """Work queued in the order it is written: a piece of a member, a
    whole folder or link, or a batch of small files."""
    entry: Union[Entry, list[Entry]]    # the list of a batch
    work: Union[concurrent.futures.Future, bytes]   # or the bytes themselves
    data: Optional[bytes]               # what is compressed; None for a batch
    first: bool
    last: bool
    changed: bool = False               # of the last piece: its file changed


def told_changed(e: Entry, changed: list[Entry]) -> None:
    note(f"{shown_name(e.path)}: file changed as we read it")
    changed.append(e)


def write_members(zout: ZipOut, entries: Sequence[Entry], level: int, jobs: int,
                  progress: Progress, method: str = "deflate",
                  spool_dir: Optional[str] = None) -> list[Entry]:
    """Compresses the files on jobs threads (the libraries let go of
    Python's lock while they work) and writes every member in order; the
    files that changed while they were read. A file of one piece is read
    and compressed on a thread, in a batch with its neighbours. A longer
    one is deflated in pieces, read here so that each piece's dictionary
    is what the piece before it held, its pieces deflated on threads; with
    the other methods it is one stream, made on a thread into a spool
    file. The work queues up in the order it is written; only the oldest
    is waited for, and at most a few pieces per thread are held at once."""
    zip_method = zipfile.ZIP_STORED if level == 0 else ZIP_METHOD[method]
    in_pieces = method == "deflate" or level == 0
    budget = Budget(memory_budget())
    # The stream of a large member is the longest work there is: they
    # start well ahead of their turn, on threads of their own, a few at a
    # time (each holds a spool file until it is written).
    large = [e for e in entries if stat.S_ISREG(e.st.st_mode) and e.st.st_size > PIECE
             and not in_pieces]
    started: dict[int, concurrent.futures.Future] = {}
    next_large = 0
    limit = 4 * jobs + 16
    pending: collections.deque[Work] = collections.deque()
    batch: list[Entry] = []
    batch_bytes = 0
    member: Optional[OpenMember] = None
    counts = [0, 0, 0]              # CRC, compressed and uncompressed size so far
    changed: list[Entry] = []       # files that changed while they were read

    def drain_one() -> None:
        nonlocal member, counts
        (e, work, data, first, last, piece_changed) = pending.popleft()
        result = work.result() if isinstance(work, concurrent.futures.Future) else work
        if isinstance(result, Spooled):
            zout.end(zout.begin(e, zip_method, result.crc, result.csize, result.size),
                     result.crc, result.csize, result.size)
            with result.spool:
                while True:
                    block = result.spool.read(COPY_CHUNK)
                    if not block:
                        break
                    zout.write(block)
            progress.add(e)
            if result.changed:
                told_changed(e, changed)
            return
        if data is None:
            for (one, packed) in zip(e, result):
                (crc, csize, size) = (packed.crc, len(packed.data), packed.size)
                zout.end(zout.begin(one, zip_method, crc, csize, size), crc, csize, size)
                zout.write(packed.data)
                progress.add(one)
                if packed.changed:
                    told_changed(one, changed)
            return
        if first:
            if stat.S_ISREG(e.st.st_mode):
                size = e.st.st_size
                member = zout.begin(e, zip_method, most=size if level == 0 else deflate_bound(size))
            else:
                member = zout.begin(e, zipfile.ZIP_STORED)
            counts = [0, 0, 0]
        zout.write(result)
        counts = [zlib.crc32(data, counts[0]), counts[1] + len(result), counts[2] + len(data)]
        if last:
            zout.end(member, *counts)
            progress.add(e)
            if piece_changed:
                told_changed(e, changed)

    def send_batch() -> None:
        nonlocal batch, batch_bytes
        if batch:
            # A batch of tiny files is mostly Python's own work, done under
            # its lock: on many threads they would only queue for it.
            light = batch_bytes < len(batch) * TINY_FILE
            work = (few if light else pool).submit(compress_files, batch, method, level)
            pending.append(Work(batch, work, None, True, True))
            batch = []
            batch_bytes = 0

    def start_large() -> None:
        nonlocal next_large
        while next_large < len(large) and len(started) < 2 * jobs:
            e = large[next_large]
            started[id(e)] = streams.submit(compress_large, e, method, level, budget, spool_dir)
            next_large += 1

    def queue_members() -> None:
        nonlocal batch_bytes
        start_large()
        for e in entries:
            mode = e.st.st_mode
            if stat.S_ISREG(mode) and e.st.st_size <= PIECE:
                batch.append(e)
                batch_bytes += e.st.st_size
                if batch_bytes >= PIECE or len(batch) >= 256:
                    send_batch()
                continue
            send_batch()
            if stat.S_ISREG(mode) and not in_pieces:
                start_large()
                pending.append(Work(e, started.pop(id(e)), None, True, True))
                start_large()
            elif stat.S_ISREG(mode):
                for index, piece in enumerate(pieces_of(e)):
                    work = pool.submit(deflate_piece, piece.data, piece.dictionary, level,
                                       piece.last)
                    pending.append(Work(e, work, piece.data, index == 0, piece.last,
                                        piece.changed))
                    while len(pending) > limit:
                        drain_one()
            else:
                # Folders and links are stored: no work for a thread.
                data = b"" if stat.S_ISDIR(mode) else os.fsencode(os.readlink(e.path))
                pending.append(Work(e, data, data, True, True))
            while len(pending) > limit:
                drain_one()
        send_batch()
        while pending:
            drain_one()

    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool, \
            concurrent.futures.ThreadPoolExecutor(max_workers=min(jobs, 2)) as few, \
            concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as streams:
        try:
            queue_members()
        except BaseException:
            # Only the work running now is waited for.
            for executor in (pool, few, streams):
                executor.shutdown(wait=False, cancel_futures=True)
            raise
    return changed


def source_date_epoch() -> Optional[int]:
    value = os.environ.get("SOURCE_DATE_EPOCH")
    if value is None or value == "":
        return None
    if not value.isdigit():
        raise Refused(f"SOURCE_DATE_EPOCH is not a number of seconds: {value}")
    return int(value)


def default_jobs() -> int:
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


# ---- the result -------------------------------------------------------------

def output_folder(output: str) -> str:
    return os.path.dirname(output) or "."


def noexec_refusal(output: str) -> Refused:
    return Refused(f"{output_folder(output)} is on a file system mounted noexec, where no "
                   f"program may run, so the stub cannot test {output} there; write it to "
                   "another folder")


def on_noexec_mount(folder: str) -> bool:
    try:
        return bool(os.statvfs(folder).f_flag & os.ST_NOEXEC)
    except OSError:
        return False


# The processor names os.uname() gives, as --arch names them.
NATIVE_ARCHES = {"x86_64": "x86_64", "amd64": "x86_64", "aarch64": "aarch64", "arm64": "aarch64",
                 "armv7l": "armhf", "armv8l": "armhf", "i686": "i686", "i386": "i686",
                 "riscv64": "riscv64", "s390x": "s390x", "ppc64le": "ppc64el"}


def runs_here(stub: str) -> bool:
    """The stub is for this machine's processor: it runs without an emulator."""
    arch = elf_arch(stub)
    return arch is not None and NATIVE_ARCHES.get(os.uname().machine) == arch.name


def new_output(output: str, stub: str) -> tuple[BinaryIO, str]:
    """A hidden file beside OUTPUT, executable as the umask allows; only a
    result that tests clean is renamed into place. A folder where the
    result could not run is refused before any work is done."""
    out_dir = output_folder(output)
    if not os.path.isdir(out_dir):
        raise Refused(f"cannot write {output}: there is no folder {out_dir}")
    if on_noexec_mount(out_dir) and runs_here(stub):
        raise noexec_refusal(output)
    try:
        fd, tmp = tempfile.mkstemp(prefix=".karvex-pack.", dir=out_dir)
    except OSError as err:
        raise Refused(f"cannot write {output}: {err.strerror or err}")
    umask = os.umask(0)
    os.umask(umask)
    os.fchmod(fd, 0o777 & ~umask)
    return os.fdopen(fd, "wb"), tmp


def sync_folder(folder: str) -> None:
    """The rename on disk too, where the file system can sync a folder."""
    try:
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def write_stub(out: BinaryIO, stub: str) -> None:
    with open(stub, "rb") as src:
        shutil.copyfileobj(src, out, COPY_CHUNK)


def self_check(path: str) -> None:
    """What the stub's test would find, read with Python's zipfile: every
    member decompressed and its CRC compared."""
    with zipfile.ZipFile(path) as z:
        infos = z.infolist()
        if not infos:
            raise Refused("the result does not check clean: it holds no members")
        for info in infos:
            if info.flag_bits & 1 or info.compress_type not in (
                    zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, ZIP_LZMA, ZIP_ZSTD):
                raise Refused(f"the result does not check clean: {info.filename} is encrypted "
                              "or compressed by a method the stub lacks")
        for info in infos:
            try:
                if info.compress_type == ZIP_ZSTD:
                    good = method93_member_whole(z, info)
                else:
                    with z.open(info) as member:
                        while member.read(COPY_CHUNK):
                            pass
                    good = True
            except (zipfile.BadZipFile, lzma.LZMAError, zlib.error, EOFError):
                good = False
            if not good:
                raise Refused(f"the result does not check clean: {info.filename} is damaged")


class Bounded:
    """The next n bytes of a file, to a reader that reads on."""

    def __init__(self, f: BinaryIO, n: int):
        (self.f, self.left) = (f, n)

    def read(self, n: int = -1) -> bytes:
        n = self.left if n < 0 else min(n, self.left)
        data = self.f.read(n)
        self.left -= len(data)
        return data


def method93_member_whole(packed: zipfile.ZipFile, info: zipfile.ZipInfo) -> bool:
    """A Zstandard member decodes to its size and CRC (zipfile reads
    its raw bytes only)."""
    zstd = zstd_module()
    if zstd is None:
        raise Refused(f"cannot check {info.filename}, a Zstandard member, without Python's "
                      f"zstandard module: install the Debian package {ZSTD_PACKAGE}")
    with open(packed.filename, "rb") as f:
        f.seek(info.header_offset)
        head = f.read(30)
        (name_len, extra_len) = struct.unpack_from("<HH", head, 26)
        f.seek(info.header_offset + 30 + name_len + extra_len)
        reader = zstd.ZstdDecompressor().stream_reader(Bounded(f, info.compress_size),
                                                       read_across_frames=True)
        (crc, size) = (0, 0)
        try:
            while size <= info.file_size:
                block = reader.read(COPY_CHUNK)
                if not block:
                    break
                (crc, size) = (zlib.crc32(block, crc), size + len(block))
        except zstd.ZstdError:
            return False
    return (crc, size) == (info.CRC, info.file_size)


def test_timeout(size: int, emulated: bool) -> int:
    return (TEST_TIMEOUT + size // TEST_RATE) * (10 if emulated else 1)


def run_test(command: list[str], timeout: int, output: str) -> tuple[int, bytes]:
    """The status and report of a test run, in a process group of its own,
    so that nothing it started outlives a timeout or an interruption."""
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, start_new_session=True)
    try:
        (report, _) = child.communicate(timeout=timeout)
    except BaseException as err:
        try:
            os.killpg(child.pid, signal.SIGKILL)
        except OSError:
            pass
        child.communicate()
        if isinstance(err, subprocess.TimeoutExpired):
            raise Refused(f"the test of the result did not end within {timeout} seconds; "
                          f"{output} was not written")
        raise
    return child.returncode, report


def test_result(tmp: str, stub: str, output: str) -> None:
    """Runs the stub's own test of the result (-t -qq), under an emulator
    when the stub is for another processor; with no way to run it, checks
    the archive itself and says so."""
    command = [tmp, "-t", "-qq"]
    size = os.path.getsize(tmp)
    try:
        (status, report) = run_test(command, test_timeout(size, False), output)
    except OSError as err:
        if err.errno == errno.EACCES and runs_here(stub) and on_noexec_mount(output_folder(tmp)):
            raise noexec_refusal(output)
        if err.errno not in (errno.ENOEXEC, errno.ENOENT, errno.EACCES):
            raise Refused(f"cannot run {output} to test it: {err.strerror or err}")
        arch = elf_arch(stub)
        emulator = find_emulator(arch.qemu) if arch else None
        if emulator is None:
            what = f"the {arch.name} stub" if arch else "the stub"
            hint = f" (qemu-{arch.qemu}-static)" if arch else ""
            note(f"{what} cannot run on this machine and no emulator{hint} was found, "
                 "so the archive was checked with Python's zipfile instead of the stub's own test")
            self_check(tmp)
            return
        (status, report) = run_test([emulator] + command, test_timeout(size, True), output)
    if status != 0:
        # The stub names the file it tested, which is OUTPUT to the user.
        text = report.decode("utf-8", "replace").rstrip("\n").replace(tmp, output)
        if text:
            print(text, file=sys.stderr)
        raise Refused(f"the result does not test clean (status {status}); "
                      f"{output} was not written")


# ---- the whole run ------------------------------------------------------------

def check_paths(opts: Options) -> str:
    stub = choose_stub(opts)
    source = opts.input
    if not os.path.lexists(source):
        raise Refused(f"{source}: no such file or folder")
    if not (os.path.isfile(source) or os.path.isdir(source)):
        raise Refused(f"{source} is neither a ZIP archive nor a folder")
    for path in (opts.comment, opts.licence):
        if path is not None and not (os.access(path, os.R_OK) and not os.path.isdir(path)):
            raise Refused(f"{path}: no such readable file")
    if os.path.isdir(opts.output):
        raise Refused(f"{opts.output} is a folder")
    if not os.path.isdir(source) and (opts.level_given or opts.excludes or opts.into or opts.jobs):
        raise UsageError("-0 to -9, --exclude, --into and --jobs apply to a folder INPUT only")
    if not os.path.isdir(source) and opts.force:
        raise UsageError("--force applies to a folder INPUT only")
    if not os.path.isdir(source) and opts.method_given:
        raise UsageError("--method applies to a folder INPUT only: an archive goes in as it is")
    if opts.method == "zstd" and opts.level > 0 and zstd_module() is None:
        raise Refused(f"--method zstd needs Python's zstandard module, which {sys.executable} "
                      f"lacks: install the Debian package {ZSTD_PACKAGE}")
    return stub


def read_comment(path: Optional[str]) -> Optional[bytes]:
    if path is None:
        return None
    with open(path, "rb") as f:
        return f.read()


def files_of_the_run(out: BinaryIO, output: str) -> frozenset[tuple[int, int]]:
    """(device, inode) of the file being written and of the OUTPUT it
    replaces, which are no members even inside INPUT."""
    found = set()
    try:
        st = os.fstat(out.fileno())
        found.add((st.st_dev, st.st_ino))
    except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
        pass
    try:
        st = os.stat(output)
        found.add((st.st_dev, st.st_ino))
    except (OSError, ValueError):
        pass
    return frozenset(found)


def pack_folder(opts: Options, stub: str, comment: Optional[bytes], out: BinaryIO,
                record: bytes = b"") -> list[Entry]:
    """Writes the stub, the record and the folder's archive; the files that
    changed while they were read."""
    epoch = source_date_epoch()
    entries = plan_folder(opts.input, opts.excludes, opts.into, files_of_the_run(out, opts.output))
    entries = review_names(entries, opts.force)
    ownerless = [e for e in entries if not owner_block(e.st)]
    if len(ownerless) == 1:
        note(f"warning: {shown_name(ownerless[0].path)}: its user or group is above 65535, "
             "which the owner field cannot hold; -X leaves it as extraction makes it")
    elif ownerless:
        note(f"warning: {len(ownerless)} members, the first {shown_name(ownerless[0].path)}, "
             "have users or groups above 65535, which the owner field cannot hold; -X leaves "
             "them as extraction makes them")
    refuse_beyond_stub_limits(comment)
    write_stub(out, stub)
    out.write(record)
    zout = ZipOut(out, epoch)
    progress = Progress(entries)
    try:
        changed = write_members(zout, entries, opts.level, opts.jobs or default_jobs(), progress,
                                opts.method, output_folder(opts.output))
    finally:
        progress.finish()
    zout.close(comment)
    return changed


def pack_archive(opts: Options, stub: str, comment: Optional[bytes], out: BinaryIO,
                 record: bytes = b"") -> None:
    with open(opts.input, "rb") as archive:
        size = archive.seek(0, os.SEEK_END)
        lay = examine(archive, size, opts.input)
        strip = is_self_extracting(archive, lay)
        refuse_beyond_stub_limits(comment)
        if strip:
            note(f"{opts.input} is a self-extracting file already: taking the archive "
                 "behind its stub, without the stub")
        write_stub(out, stub)
        out.write(record)
        # The record must end where the archive's offsets begin: bytes in
        # front that they do not count stay out.
        skip = lay.base if record and not strip and lay.base > 0 else 0
        write_archive_copy(out, archive, size, lay, comment, strip, skip)


def run(argv: Sequence[str]) -> int:
    opts = parse_args(argv)
    if opts is None:
        print(USAGE.format(default=os.path.join(install_prefix(), "lib", "karvex", "karvex")), end="")
        return 0
    stub = check_paths(opts)
    comment = read_comment(opts.comment)
    record = setup_record(setup_of(opts))
    out, tmp = new_output(opts.output, stub)
    changed: list[Entry] = []
    try:
        with out:
            try:
                if os.path.isdir(opts.input):
                    changed = pack_folder(opts, stub, comment, out, record)
                else:
                    pack_archive(opts, stub, comment, out, record)
                # On disk before it takes OUTPUT's name: a crash then
                # leaves the old OUTPUT or the whole new one.
                out.flush()
                os.fsync(out.fileno())
            except OSError as err:
                # Errors of reading name the file read; those of writing
                # name none, and the file written is OUTPUT to its user.
                if err.filename is not None:
                    raise
                raise Refused(f"cannot write {opts.output}: {err.strerror or err}")
        test_result(tmp, stub, opts.output)
        try:
            os.replace(tmp, opts.output)
        except OSError as err:
            raise Refused(f"cannot put the result in place as {opts.output}: {err.strerror}")
        sync_folder(output_folder(opts.output))
    except BaseException:
        if os.path.lexists(tmp):
            os.unlink(tmp)
        raise
    if changed:
        what = "a file" if len(changed) == 1 else f"{len(changed)} files"
        note(f"{opts.output} was written, but {what} changed as we read "
             f"{'it' if len(changed) == 1 else 'them'}: the members hold what was read")
        return 3
    return 0


class Interrupted(BaseException):
    """A signal that ends the run, raised where the run is, so that it
    cleans up as for ^C."""

    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum


def interrupt(signum: int, frame: object) -> None:
    raise Interrupted(signum)


def main(argv: Sequence[str]) -> int:
    saved = {}
    try:
        for signum in (signal.SIGTERM, signal.SIGHUP):
            saved[signum] = signal.signal(signum, interrupt)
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
        return 128 + signal.SIGINT
    except Interrupted as err:
        return 128 + err.signum
    finally:
        for (signum, handler) in saved.items():
            signal.signal(signum, handler)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
