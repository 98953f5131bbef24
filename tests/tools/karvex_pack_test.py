"""Unit tests of tools/karvex_pack.py: the command line, the plan of a
folder, the deflate pieces, byte-identical output whatever the number of
threads, SOURCE_DATE_EPOCH, the limits checked before any work, progress,
stubs by processor, and the check made when the stub cannot run here.

Run: python3 -m unittest discover -s tests/tools -p '*_test.py'
"""

import hashlib
import importlib.util
import io
import os
import stat
import struct
import sys
import tempfile
import time
import unittest
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..", "..", "tools", "karvex_pack.py")
spec = importlib.util.spec_from_file_location("karvex_pack", SOURCE)
kp = importlib.util.module_from_spec(spec)
spec.loader.exec_module(kp)


def elf_header(ei_class, ei_data, machine):
    fmt = "<H" if ei_data == 1 else ">H"
    return b"\x7fELF" + bytes([ei_class, ei_data, 1]) + bytes(9) + b"\x02\x00" + struct.pack(fmt, machine)


class Tree:
    """A temporary folder with a few files, folders and a link."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.tmp.name, "in")
        os.makedirs(os.path.join(self.root, "src", "deep"))
        os.makedirs(os.path.join(self.root, "build"))
        self.write("README", b"read me\n")
        self.write("src/a.c", b"int a;\n" * 1000)
        self.write("src/a.o", b"\x00object")
        self.write("src/deep/big.bin", bytes(range(256)) * (3 * kp.PIECE // 256 + 777))
        self.write("build/out.o", b"object")
        os.symlink("src/a.c", os.path.join(self.root, "link"))
        for i, (dirpath, dirs, files) in enumerate(os.walk(self.root)):
            for name in dirs + files:
                os.utime(os.path.join(dirpath, name), (1700000000 + i, 1700000000 + i),
                         follow_symlinks=False)

    def write(self, rel, data):
        with open(os.path.join(self.root, rel), "wb") as f:
            f.write(data)

    def close(self):
        self.tmp.cleanup()


def options(argv):
    return kp.parse_args(argv + ["out", "in"])


def pack_bytes(tree, argv=(), jobs=None):
    opts = options(list(argv))
    opts.input = tree.root
    opts.jobs = jobs
    out = io.BytesIO()
    kp.pack_folder(opts, STUB_FILE, None, out)
    return out.getvalue()


STUB_FILE = None


def setUpModule():
    global STUB_FILE, _stub_dir
    _stub_dir = tempfile.TemporaryDirectory()
    STUB_FILE = os.path.join(_stub_dir.name, "stub")
    with open(STUB_FILE, "wb") as f:
        f.write(b"STUB" * 100)


def tearDownModule():
    _stub_dir.cleanup()


class CommandLine(unittest.TestCase):
    def test_levels_excludes_into(self):
        o = options(["-9", "--exclude", "*.o", "--exclude=build", "--into", "app/"])
        self.assertEqual((o.level, o.excludes, o.into), (9, ["*.o", "build"], "app"))
        self.assertEqual(options([]).level, 6)
        self.assertEqual(options(["-0"]).level, 0)

    def test_bad_command_lines(self):
        cases = [
            (["--into", "../x", "o", "i"], "--into needs a folder name"),
            (["--into", "a//b", "o", "i"], "--into needs a folder name"),
            (["--stub", "s", "--arch", "aarch64", "o", "i"], "--stub and --arch"),
            (["--jobs", "0", "o", "i"], "--jobs needs a number"),
            (["-x", "o", "i"], "unknown option -x"),
            (["--exclude"], "--exclude needs a PATTERN"),
            (["o"], "needs OUTPUT and INPUT"),
        ]
        for argv, text in cases:
            with self.subTest(argv=argv):
                with self.assertRaises(kp.UsageError) as cm:
                    kp.parse_args(argv)
                self.assertIn(text, str(cm.exception))


class Plan(unittest.TestCase):
    def setUp(self):
        self.tree = Tree()

    def tearDown(self):
        self.tree.close()

    def names(self, excludes=(), into=None):
        return [e.name for e in kp.plan_folder(self.tree.root, list(excludes), into)]

    def test_order_is_each_folder_sorted_top_down(self):
        self.assertEqual(self.names(), ["README", "build/", "link", "src/", "build/out.o",
                                        "src/a.c", "src/a.o", "src/deep/", "src/deep/big.bin"])

    def test_exclusions_match_the_path_or_its_last_part_and_prune_folders(self):
        self.assertEqual(self.names(["*.o", "src/deep"]),
                         ["README", "build/", "link", "src/", "src/a.c"])
        self.assertEqual(self.names(["build"]), ["README", "link", "src/", "src/a.c", "src/a.o",
                                                 "src/deep/", "src/deep/big.bin"])

    def test_into_puts_everything_under_one_top_folder(self):
        names = self.names(["src"], into="app")
        self.assertEqual(names, ["app/", "app/README", "app/build/", "app/link", "app/build/out.o"])


class Pieces(unittest.TestCase):
    def test_pieces_join_into_one_stream_of_the_data(self):
        data = os.urandom(20000) * 200  # 4 MB; repeats reach across pieces
        for level in (1, 6, 9):
            with self.subTest(level=level):
                out = b""
                dictionary = b""
                for at in range(0, len(data), kp.PIECE):
                    piece = data[at:at + kp.PIECE]
                    last = at + kp.PIECE >= len(data)
                    out += kp.deflate_piece(piece, dictionary, level, last)
                    dictionary = (dictionary + piece)[-kp.WINDOW:]
                d = zlib.decompressobj(-15)
                self.assertEqual(d.decompress(out), data)
                self.assertTrue(d.eof)
                self.assertEqual(d.unused_data, b"")
                # The dictionary is used: far smaller than the data.
                self.assertLess(len(out), len(data) // 10)

    def test_a_member_of_one_piece_is_plain_zlib(self):
        data = b"some text to deflate " * 500
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        self.assertEqual(kp.deflate_piece(data, b"", 6, True), c.compress(data) + c.flush())


class Output(unittest.TestCase):
    def setUp(self):
        self.tree = Tree()

    def tearDown(self):
        self.tree.close()

    def read_back(self, blob):
        z = zipfile.ZipFile(io.BytesIO(blob))
        self.assertIsNone(z.testzip())
        return z

    def test_same_bytes_on_one_thread_and_on_many(self):
        one = pack_bytes(self.tree, ["-9"], jobs=1)
        for jobs in (2, 5, 16):
            with self.subTest(jobs=jobs):
                self.assertEqual(pack_bytes(self.tree, ["-9"], jobs=jobs), one)
        z = self.read_back(one)
        with open(os.path.join(self.tree.root, "src/deep/big.bin"), "rb") as f:
            self.assertEqual(z.read("src/deep/big.bin"), f.read())
        self.assertTrue(one.startswith(b"STUB" * 100))

    def test_members_keep_modes_links_and_levels(self):
        os.chmod(os.path.join(self.tree.root, "README"), 0o640)
        for level, method in ((0, zipfile.ZIP_STORED), (1, zipfile.ZIP_DEFLATED)):
            with self.subTest(level=level):
                z = self.read_back(pack_bytes(self.tree, [f"-{level}"]))
                readme = z.getinfo("README")
                self.assertEqual(readme.compress_type, method)
                self.assertEqual(readme.external_attr >> 16, stat.S_IFREG | 0o640)
                link = z.getinfo("link")
                self.assertTrue(stat.S_ISLNK(link.external_attr >> 16))
                self.assertEqual(z.read("link"), b"src/a.c")
                self.assertEqual(z.getinfo("src/").external_attr & 0x10, 0x10)

    def test_source_date_epoch_clamps_times_and_fixes_the_bytes(self):
        epoch = 1600000000
        old = 1500000000  # before it: kept
        os.utime(os.path.join(self.tree.root, "src/a.o"), (old, old))
        os.environ["SOURCE_DATE_EPOCH"] = str(epoch)
        try:
            first = pack_bytes(self.tree)
            # Later times are clamped, so touching files changes nothing.
            for rel in ("README", "src/a.c", "src"):
                os.utime(os.path.join(self.tree.root, rel), (1800000000, 1800000000))
            self.assertEqual(pack_bytes(self.tree), first)
        finally:
            del os.environ["SOURCE_DATE_EPOCH"]
        z = self.read_back(first)
        for info in z.infolist():
            with self.subTest(name=info.filename):
                (sig, size, flags, mtime) = struct.unpack_from("<HHBl", info.extra)
                self.assertLessEqual(mtime, epoch)
                # The DOS stamp is written in UTC.
                self.assertEqual(info.date_time, tuple(time.gmtime(mtime)[:6]))
        self.assertEqual(struct.unpack_from("<HHBl", z.getinfo("README").extra)[3], epoch)
        self.assertEqual(struct.unpack_from("<HHBl", z.getinfo("src/a.o").extra)[3], old)

    def test_a_bad_source_date_epoch_is_refused(self):
        os.environ["SOURCE_DATE_EPOCH"] = "yesterday"
        try:
            with self.assertRaises(kp.Refused):
                pack_bytes(self.tree)
        finally:
            del os.environ["SOURCE_DATE_EPOCH"]


class UnchangedBelowTheLimits(unittest.TestCase):
    """A folder well inside the classic format's limits packs to the very
    bytes it packed to before ZIP64 could be written: the hashes were taken
    from a run of that code. The stored run needs nothing but the records;
    the deflated one holds zlib's output too, so it is compared only under
    the zlib that made it."""

    GOLDEN = {
        0: "156a4485c14a2ea0dcb183498e90350229734c76cbab01eed6ff79f77634fe5b",
        6: "6199da985583d93f7db04ae2f834bb4584dca88fb62ba59c883c707eb6f91f8a",
    }
    GOLDEN_ZLIB = "1.2.13"

    def packed(self, level):
        tree = Tree()
        try:
            tree.write("caf\u00e9.txt", "d\u00e9j\u00e0 vu\n".encode())
            tree.write("empty", b"")
            for dirpath, dirs, files in os.walk(tree.root):
                for name in dirs:
                    os.chmod(os.path.join(dirpath, name), 0o755)
                for name in files:
                    os.chmod(os.path.join(dirpath, name), 0o640)
            os.utime(os.path.join(tree.root, "empty"), (1234567890, 1234567890))
            os.utime(tree.root, (1700000000, 1700000000))
            opts = options([f"-{level}", "--into", "pkg-1.0"])
            opts.input = tree.root
            opts.jobs = 3
            out = io.BytesIO()
            os.environ["SOURCE_DATE_EPOCH"] = "1700000003"
            try:
                kp.pack_folder(opts, STUB_FILE, b"a comment\n", out)
            finally:
                del os.environ["SOURCE_DATE_EPOCH"]
            return out.getvalue()
        finally:
            tree.close()

    def test_stored_and_deflated_bytes_are_as_before(self):
        for level in (0, 6):
            with self.subTest(level=level):
                if level and zlib.ZLIB_RUNTIME_VERSION != self.GOLDEN_ZLIB:
                    self.skipTest(f"the deflated hash was taken with zlib {self.GOLDEN_ZLIB}")
                blob = self.packed(level)
                self.assertNotIn(b"PK\x06\x06", blob)
                self.assertEqual(hashlib.sha256(blob).hexdigest(), self.GOLDEN[level])


class Limits(unittest.TestCase):
    def test_each_limit(self):
        cases = [
            ((70000, 100, None, None), "it holds 70000 entries"),
            ((3, 1 << 32, None, None), "its archive may take up to 4294967296 bytes"),
            ((3, 100, "it has a ZIP64 end record", None), "it has a ZIP64 end record"),
            ((3, 100, None, b"c" * 65536), "the comment is 65536 bytes long"),
            ((3, 100, None, b"x PK\x05\x06"), "PK\\5\\6"),
        ]
        for args, text in cases:
            with self.subTest(text=text):
                with self.assertRaises(kp.Refused) as cm:
                    kp.refuse_beyond_stub_limits("in", *args)
                self.assertIn(text, str(cm.exception))
        kp.refuse_beyond_stub_limits("in", 65535, (1 << 32) - 1, None, b"c" * 65535)

    def test_a_folder_too_large_is_refused_before_anything_is_compressed(self):
        with tempfile.TemporaryDirectory() as d:
            root = os.path.join(d, "in")
            os.mkdir(root)
            with open(os.path.join(root, "huge"), "wb") as f:
                f.truncate(5 << 30)  # sparse
            opts = options([])
            opts.input = root
            called = []
            saved = kp.write_members
            kp.write_members = lambda *a: called.append(a)
            try:
                with self.assertRaises(kp.Refused) as cm:
                    kp.pack_folder(opts, STUB_FILE, None, io.BytesIO())
            finally:
                kp.write_members = saved
            self.assertIn("too large for a self-extracting file", str(cm.exception))
            self.assertEqual(called, [])


class Progress(unittest.TestCase):
    class Stream(io.StringIO):
        def __init__(self, tty):
            super().__init__()
            self.tty = tty

        def isatty(self):
            return self.tty

    def test_on_a_terminal_only(self):
        tree = Tree()
        try:
            entries = kp.plan_folder(tree.root, [], None)
            for tty in (True, False):
                stream = self.Stream(tty)
                p = kp.Progress(entries, stream)
                for e in entries:
                    p.add(e)
                p.finish()
                if tty:
                    total = sum(e.st.st_size for e in entries if stat.S_ISREG(e.st.st_mode))
                    self.assertIn(f"karvex-pack: 6 of 6 files, {total / 1e6:.1f} of "
                                  f"{total / 1e6:.1f} MB", stream.getvalue())
                    self.assertTrue(stream.getvalue().endswith("\n"))
                else:
                    self.assertEqual(stream.getvalue(), "")
        finally:
            tree.close()


class Stubs(unittest.TestCase):
    def test_elf_arch(self):
        cases = [((2, 1, 62), "x86_64"), ((1, 1, 3), "i686"), ((2, 1, 183), "aarch64"),
                 ((1, 1, 40), "armhf"), ((2, 1, 243), "riscv64"), ((2, 2, 22), "s390x")]
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "stub")
            for header, name in cases:
                with self.subTest(name=name):
                    with open(path, "wb") as f:
                        f.write(elf_header(*header) + b"rest")
                    self.assertEqual(kp.elf_arch(path)[0], name)
            with open(path, "wb") as f:
                f.write(b"#!/bin/sh\n" * 3)
            self.assertIsNone(kp.elf_arch(path))

    def test_arch_picks_a_stub_beside_the_others(self):
        with tempfile.TemporaryDirectory() as d:
            stub_dir = os.path.join(d, "lib", "karvex")
            os.makedirs(os.path.join(stub_dir, "aarch64"))
            with open(os.path.join(stub_dir, "karvex"), "wb") as f:
                f.write(elf_header(2, 1, 62))
            with open(os.path.join(stub_dir, "aarch64", "karvex"), "wb") as f:
                f.write(elf_header(2, 1, 183))
            self.assertEqual(kp.stub_for_arch(stub_dir, "aarch64"),
                             os.path.join(stub_dir, "aarch64", "karvex"))
            self.assertEqual(kp.stub_for_arch(stub_dir, "x86_64"), os.path.join(stub_dir, "karvex"))
            with self.assertRaises(kp.Refused) as cm:
                kp.stub_for_arch(stub_dir, "s390x")
            self.assertIn("(installed: aarch64, x86_64)", str(cm.exception))


class ResultCheck(unittest.TestCase):
    """A stub for a processor this machine cannot run, with no emulator."""

    def make(self, d, damaged):
        zbuf = io.BytesIO()
        with zipfile.ZipFile(zbuf, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("a.txt", b"alpha\n" * 100)
        blob = bytearray(elf_header(1, 2, 8) + bytes(200) + zbuf.getvalue())  # big-endian MIPS
        if damaged:
            at = blob.index(b"PK\x03\x04") + 30 + len("a.txt")
            blob[at + 2] ^= 0xFF
        path = os.path.join(d, "result")
        with open(path, "wb") as f:
            f.write(blob)
        os.chmod(path, 0o755)
        return path

    def test_the_archive_is_checked_instead_and_that_is_said(self):
        saved_path = os.environ.get("PATH", "")
        saved_err = sys.stderr
        try:
            os.environ["PATH"] = "/nonexistent"
            with tempfile.TemporaryDirectory() as d:
                for damaged in (False, True):
                    with self.subTest(damaged=damaged):
                        sys.stderr = io.StringIO()
                        path = self.make(d, damaged)
                        if damaged:
                            with self.assertRaises(kp.Refused):
                                kp.test_result(path, path, "out")
                        else:
                            kp.test_result(path, path, "out")
                        self.assertIn("the mips stub cannot run on this machine and no emulator "
                                      "(qemu-mips-static) was found", sys.stderr.getvalue())
        finally:
            os.environ["PATH"] = saved_path
            sys.stderr = saved_err


if __name__ == "__main__":
    unittest.main()
