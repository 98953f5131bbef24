"""Unit tests of tools/karvex_pack.py: the command line, the plan of a
folder, the deflate pieces, byte-identical output whatever the number of
threads, SOURCE_DATE_EPOCH, the limits checked before any work, progress,
stubs by processor, and the check made when the stub cannot run here.

Run: python3 -m unittest discover -s tests/tools -p '*_test.py'
"""

import hashlib
import io
import lzma
import os
import signal
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.dont_write_bytecode = True  # no cache folder in the source tree
import karvex_pack as kp  # noqa: E402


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

    def test_words_options_and_the_end_of_options(self):
        o = kp.parse_args(["out", "-1", "--comment=c.txt", "in", "--jobs", "3"])
        self.assertEqual((o.output, o.input, o.level, o.level_given, o.comment, o.jobs),
                         ("out", "in", 1, True, "c.txt", 3))
        o = kp.parse_args(["-9", "--", "-out", "--help"])
        self.assertEqual((o.output, o.input, o.level), ("-out", "--help", 9))
        self.assertIsNone(kp.parse_args(["out", "--help", "--bogus"]))
        self.assertIsNone(kp.parse_args(["-h"]))

    def test_bad_command_lines(self):
        cases = [
            (["--into", "../x", "o", "i"], "--into needs a folder name"),
            (["--into", "a//b", "o", "i"], "--into needs a folder name"),
            (["--stub", "s", "--arch", "aarch64", "o", "i"], "--stub and --arch"),
            (["--jobs", "0", "o", "i"], "--jobs needs a number"),
            (["-x", "o", "i"], "unknown option -x"),
            (["--exclude"], "--exclude needs a PATTERN"),
            (["o"], "needs OUTPUT and INPUT"),
            (["-95", "o", "i"], "unknown option -95"),
            (["--com", "c", "o", "i"], "unknown option --com"),
            (["o", "i", "--", "x"], "needs OUTPUT and INPUT"),
        ]
        for argv, text in cases:
            with self.subTest(argv=argv):
                with self.assertRaises(kp.UsageError) as cm:
                    kp.parse_args(argv)
                self.assertIn(text, str(cm.exception))


def parse_setup_record(blob, zip_start):
    """The fields of the setup record that ends at zip_start, read back
    from the bytes as the stub reads them, its length and CRC checked."""
    (length, crc, version, reserved, sig) = struct.unpack_from("<LLHH8s", blob, zip_start - 20)
    assert (version, reserved, sig) == (1, 0, b"KVXSETUP"), (version, reserved, sig)
    body = blob[zip_start - 20 - length:zip_start - 20]
    assert len(body) == length and zlib.crc32(body) == crc
    fields = []
    at = 0
    while at < length:
        (tag, n) = struct.unpack_from("<BL", body, at)
        fields.append((tag, body[at + 5:at + 5 + n]))
        at += 5 + n
    assert at == length
    return fields, zip_start - 20 - length


class SetupRecord(unittest.TestCase):
    def setUp(self):
        self.tree = Tree()
        self.licence = os.path.join(self.tree.tmp.name, "LICENCE")
        with open(self.licence, "wb") as f:
            f.write(b"You may use this.\n\xc2\xa9 nobody\n")

    def tearDown(self):
        self.tree.close()

    def pack(self, argv, source=None):
        opts = options(argv)
        opts.input = source or self.tree.root
        out = io.BytesIO()
        record = kp.setup_record(kp.setup_of(opts))
        if os.path.isdir(opts.input):
            kp.pack_folder(opts, STUB_FILE, None, out, record)
        else:
            kp.pack_archive(opts, STUB_FILE, None, out, record)
        return out.getvalue()

    def zip_start(self, blob):
        """Where the archive begins: its directory's place less the offset
        its end record gives."""
        end = blob.rindex(kp.END_SIG)
        (cd_size, cd_offset) = struct.unpack_from("<LL", blob, end + 12)
        return end - cd_size - cd_offset

    def test_every_field_in_tag_order_between_stub_and_archive(self):
        blob = self.pack(["--label", "Sample 1.0 \u00e9", "--licence", self.licence,
                          "--run", "./install.sh --prefix '/opt/my app' \"a\\\"b\"", "--temp"])
        start = self.zip_start(blob)
        (fields, record_at) = parse_setup_record(blob, start)
        self.assertEqual(record_at, len(b"STUB" * 100))
        self.assertTrue(blob.startswith(b"STUB" * 100))
        self.assertEqual(fields, [
            (1, b"./install.sh\0--prefix\0/opt/my app\0a\"b\0"),
            (2, b""),
            (4, b"You may use this.\n\xc2\xa9 nobody\n"),
            (5, "Sample 1.0 \u00e9".encode()),
        ])
        # The archive is an ordinary one, its offsets from its own start.
        self.assertEqual(blob[start:start + 4], kp.LOCAL_SIG)
        z = zipfile.ZipFile(io.BytesIO(blob))
        self.assertIsNone(z.testzip())
        with open(os.path.join(self.tree.root, "src/a.c"), "rb") as f:
            self.assertEqual(z.read("src/a.c"), f.read())
        plain = self.pack([])
        self.assertEqual(self.zip_start(plain), len(b"STUB" * 100))
        self.assertEqual(blob[start:], plain[self.zip_start(plain):])

    def test_a_target_alone_and_a_plain_file_without_a_record(self):
        blob = self.pack(["--target", "/opt/sample"])
        self.assertEqual(parse_setup_record(blob, self.zip_start(blob))[0], [(3, b"/opt/sample")])
        plain = self.pack([])
        self.assertNotIn(b"KVXSETUP", plain)

    def test_an_archive_input_gets_the_record_in_front_of_its_offsets(self):
        zbuf = io.BytesIO()
        with zipfile.ZipFile(zbuf, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("a.txt", b"alpha\n" * 100)
            z.writestr("b/c.txt", b"gamma\n")
        archive = zbuf.getvalue()
        cases = [
            ("as it is", archive),
            # Bytes in front that its offsets do not count stay out.
            ("behind junk", b"junk" * 50 + archive),
        ]
        for what, data in cases:
            with self.subTest(what):
                path = os.path.join(self.tree.tmp.name, "in.zip")
                with open(path, "wb") as f:
                    f.write(data)
                blob = self.pack(["--run", "sh -c 'echo done'"], path)
                start = self.zip_start(blob)
                (fields, record_at) = parse_setup_record(blob, start)
                self.assertEqual(fields, [(1, b"sh\0-c\0echo done\0")])
                self.assertEqual(record_at, len(b"STUB" * 100))
                self.assertEqual(blob[start:], archive)
                self.assertEqual(zipfile.ZipFile(io.BytesIO(blob)).read("b/c.txt"), b"gamma\n")

    def test_refusals(self):
        cases = [
            (["--temp", "--target", "x", "--run", "a"], "--temp and --target name two places"),
            (["--temp"], "--temp removes its folder after the command"),
            (["--run", ""], "--run needs a command"),
            (["--run", "a '' b"], "--run holds an empty word: a '' b"),
            (["--run", "a 'b"], "--run cannot be split into words"),
            (["--run", "a\0b"], "--run holds a NUL byte"),
            (["--target", ""], "--target needs a folder name"),
            (["--target", "a\0b"], "--target holds a NUL byte"),
            (["--label", "one\ntwo"], "--label is one line"),
            (["--label", "a\0"], "--label holds a NUL byte"),
            (["--run"], "--run needs a COMMAND"),
        ]
        for argv, text in cases:
            with self.subTest(argv=argv):
                with self.assertRaises(kp.UsageError) as cm:
                    kp.parse_args(argv + ["o", "i"] if argv != ["--run"] else argv)
                self.assertIn(text, str(cm.exception))
        with open(self.licence, "wb") as f:
            f.write(b"x" * kp.SETUP_MAX_BODY)
        with self.assertRaises(kp.Refused) as cm:
            self.pack(["--licence", self.licence])
        self.assertEqual(str(cm.exception), "the setup record would be 1048581 bytes long; it "
                         "holds at most 1048576 (a licence that long cannot go in)")
        with open(self.licence, "wb") as f:
            f.write(b"x" * (kp.SETUP_MAX_BODY - 5))
        blob = self.pack(["--licence", self.licence])
        self.assertEqual(parse_setup_record(blob, self.zip_start(blob))[0][0][0], 4)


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

    def test_a_pattern_ending_in_a_slash_matches_folders_only(self):
        self.tree.write("src/build", b"a file named build\n")
        self.assertEqual(self.names(["build/", "deep/"]),
                         ["README", "link", "src/", "src/a.c", "src/a.o", "src/build"])
        self.assertEqual(self.names(["src/deep/"]), ["README", "build/", "link", "src/",
                                                     "build/out.o", "src/a.c", "src/a.o",
                                                     "src/build"])
        self.assertEqual(self.names(["a.c/"]), self.names())

    def test_into_puts_everything_under_one_top_folder(self):
        names = self.names(["src"], into="app")
        self.assertEqual(names, ["app/", "app/README", "app/build/", "app/link", "app/build/out.o"])


def entries_named(*names):
    """Entries of these names (bytes), as plan_folder would give them."""
    found = []
    for raw in names:
        mode = stat.S_IFDIR | 0o755 if raw.endswith(b"/") else stat.S_IFREG | 0o644
        found.append(kp.Entry("/x", os.fsdecode(raw), stat_of(mode)))
    return found


def quiet(call, *args):
    """call(*args) with standard error caught: (result or exception, text)."""
    saved, sys.stderr = sys.stderr, io.StringIO()
    try:
        try:
            result = call(*args)
        except (kp.Refused, kp.UsageError) as err:
            result = err
        return result, sys.stderr.getvalue()
    finally:
        sys.stderr = saved


class Names(unittest.TestCase):
    def test_the_path_the_stub_makes_of_a_name(self):
        cases = [
            (b"a\nb", b"ab"),
            (b"d\t/e\x1b[0m\x7f", b"d/e[0m"),
            (b"caf\xe9\xff", b"caf\xe9"),
            (b"quoted\x16\nnewline", b"quoted\nnewline"),
            (b"notes;12", b"notes"),
            (b"notes;", b"notes"),
            (b"notes;v2", b"notes;v2"),
            (b"folder;1/", b"folder;1"),
            (b"folder;1/f", b"folder;1/f"),
        ]
        for name, path in cases:
            with self.subTest(name=name):
                self.assertEqual(kp.extracted_path(name), path)

    def test_only_names_over_the_stubs_limits_are_too_long(self):
        fits = [b"f" * 1023, b"d" * 1021 + b"/"]
        for raw in fits:
            (kept, err) = quiet(kp.review_names, entries_named(raw), False)
            self.assertEqual(len(kept), 1)
            self.assertEqual(err, "")
        for raw in (b"f" * 1024, b"d" * 1022 + b"/"):
            with self.subTest(length=len(raw)):
                (refusal, _) = quiet(kp.review_names, entries_named(raw), False)
                self.assertIsInstance(refusal, kp.Refused)
                self.assertIn(f"{len(raw)} bytes long", str(refusal))

    def test_every_problem_in_one_message_and_force_packs_the_rest(self):
        deep = b"d" * 1100 + b"/"
        entries = entries_named(b"ab", b"a\nb", b"a\rb", b"ok", b"\x01\x02", b"x\ty",
                                deep, deep + b"below", b"e\n/", b"e/", b"e\n/f", b"e/f")
        (refusal, err) = quiet(kp.review_names, entries, False)
        self.assertIsInstance(refusal, kp.Refused)
        self.assertEqual(str(refusal).split("\n"), [
            "4 names the stub cannot extract as they are (--force packs the rest anyway):",
            f"  {'d' * 48}...{'d' * 47}/: 1101 bytes long (and all in it), over the 1022 the "
            "stub extracts",
            "  ab and a\\nb and a\\rb would be extracted to the same path, ab",
            "  \\x01\\x02: nothing of the name is left once extraction drops its control "
            "characters",
            # The folders clash, so their files do: only the folders are told.
            "  e\\n/ and e/ would be extracted to the same path, e",
        ])
        self.assertEqual(err.split("\n"), [
            "karvex-pack: warning: a\\nb: extraction leaves out its control characters (\\n)",
            "karvex-pack: warning: a\\rb: extraction leaves out its control characters (\\r)",
            "karvex-pack: warning: \\x01\\x02: extraction leaves out its control characters "
            "(\\x01 \\x02)",
            "karvex-pack: warning: x\\ty: extraction leaves out its control characters (\\t)",
            "karvex-pack: warning: e\\n/: extraction leaves out its control characters (\\n)",
            ""])
        (kept, err) = quiet(kp.review_names, entries, True)
        self.assertEqual([e.name_bytes() for e in kept],
                         [b"ab", b"a\nb", b"a\rb", b"ok", b"\x01\x02", b"x\ty", b"e\n/", b"e/",
                          b"e\n/f", b"e/f"])
        self.assertIn("karvex-pack: --force: packing anyway, without the names too long to "
                      "extract:\n", err)

    def test_names_that_are_not_utf8_are_stored_as_their_bytes(self):
        with tempfile.TemporaryDirectory() as d:
            root = os.path.join(os.fsencode(d), b"in")
            os.mkdir(root)
            for name in (b"caf\xe9", "caf\u00e9-utf8".encode(), b"plain"):
                with open(os.path.join(root, name), "wb") as f:
                    f.write(name)
            opts = options([])
            opts.input = os.fsdecode(root)
            out = io.BytesIO()
            kp.pack_folder(opts, STUB_FILE, None, out)
            blob = out.getvalue()
        found = {}
        at = blob.find(kp.LOCAL_SIG)
        while at >= 0:
            (flags, csize, name_len, extra_len) = struct.unpack_from("<6xH10xL4xHH", blob, at)
            name = blob[at + 30:at + 30 + name_len]
            found[name] = flags & 0x800
            at = blob.find(kp.LOCAL_SIG, at + 30 + name_len + extra_len + csize)
        self.assertEqual(found, {b"caf\xe9": 0, "caf\u00e9-utf8".encode(): 0x800, b"plain": 0})
        z = zipfile.ZipFile(io.BytesIO(blob))
        self.assertEqual(z.getinfo(b"caf\xe9".decode("cp437")).flag_bits & 0x800, 0)
        self.assertEqual(z.read("caf\u00e9-utf8"), "caf\u00e9-utf8".encode())


class Owners(unittest.TestCase):
    def local_extra(self, blob):
        (name_len, extra_len) = struct.unpack_from("<HH", blob, 26)
        return blob[30 + name_len:30 + name_len + extra_len]

    def test_the_owner_goes_in_the_local_header_where_the_stub_reads_it(self):
        cases = [((1234, 5678), struct.pack("<HHHH", 0x7855, 4, 1234, 5678)),
                 ((65535, 0), struct.pack("<HHHH", 0x7855, 4, 65535, 0)),
                 ((65536, 5), b""), ((5, 70000), b"")]
        for (uid, gid), block in cases:
            with self.subTest(uid=uid, gid=gid):
                st = os.stat_result((stat.S_IFREG | 0o644, 0, 0, 1, uid, gid, 0, 1, 1700000000, 1))
                out = io.BytesIO()
                zout = kp.ZipOut(out, None)
                e = kp.Entry("/f", "f", st)
                zout.end(zout.begin(e, zipfile.ZIP_STORED, 0, 0, 0), 0, 0, 0)
                zout.close(None)
                blob = out.getvalue()
                self.assertEqual(self.local_extra(blob), block + kp.unix_time_block(1700000000))
                z = zipfile.ZipFile(io.BytesIO(blob))
                self.assertEqual(z.getinfo("f").extra, kp.unix_time_block(1700000000))

    def test_owners_the_field_cannot_hold_are_told(self):
        if os.geteuid() != 0:
            self.skipTest("giving a file away needs root")
        tree = Tree()
        try:
            os.chown(os.path.join(tree.root, "src/a.c"), 100000, 0)
            (blob, err) = quiet(pack_bytes, tree)
            self.assertEqual(err, f"karvex-pack: warning: {tree.root}/src/a.c: its user or group "
                             "is above 65535, which the owner field cannot hold; -X leaves it as "
                             "extraction makes it\n")
            os.chown(os.path.join(tree.root, "src/a.o"), 0, 70000)
            (blob, err) = quiet(pack_bytes, tree)
            self.assertEqual(err, f"karvex-pack: warning: 2 members, the first {tree.root}/src/a.c, "
                             "have users or groups above 65535, which the owner field cannot "
                             "hold; -X leaves them as extraction makes them\n")
            self.assertIsNone(zipfile.ZipFile(io.BytesIO(blob)).testzip())
        finally:
            tree.close()

    def test_a_file_owned_by_another_user_keeps_its_owner(self):
        if os.geteuid() != 0:
            self.skipTest("giving a file away needs root")
        tree = Tree()
        try:
            os.chown(os.path.join(tree.root, "README"), 4321, 8765)
            blob = pack_bytes(tree)
            at = blob.index(b"PK\x03\x04\x14\x00\x00\x00\x08\x00")
            self.assertEqual(blob[at + 30:at + 36], b"README")
            self.assertEqual(self.local_extra(blob[at:])[:8],
                             struct.pack("<HHHH", 0x7855, 4, 4321, 8765))
        finally:
            tree.close()


SHELL_STUB = "#!/bin/sh\nexit 0\n"  # a stub whose test of the result passes


def run_packer(argv, stub=None):
    """kp.main with a stub that passes its test: (status, standard error)."""
    with tempfile.TemporaryDirectory() as d:
        if stub is None:
            stub = os.path.join(d, "stub")
            with open(stub, "w") as f:
                f.write(SHELL_STUB)
        (status, err) = quiet(kp.main, ["--stub", stub] + list(argv))
    return status, err


class Runs(unittest.TestCase):
    """Whole runs of the packer: what it leaves out, tells and cleans up."""

    def setUp(self):
        self.tree = Tree()

    def tearDown(self):
        self.tree.close()

    def test_output_inside_input_is_never_packed(self):
        out = os.path.join(self.tree.root, "app")
        for run in ("first", "again"):
            with self.subTest(run):
                # The second run finds the first one's OUTPUT in the folder.
                self.assertEqual(run_packer([out, self.tree.root]), (0, ""))
                names = zipfile.ZipFile(out).namelist()
                self.assertEqual([n for n in names if "karvex-pack" in n or n == "app"], [])
                self.assertIn("src/a.c", names)

    def test_a_file_that_changes_while_it_is_read_is_told(self):
        # A small file goes in a batch, a big one in pieces, or in one
        # stream with LZMA: each is checked.
        for (rel, method) in (("src/a.c", "deflate"), ("src/deep/big.bin", "deflate"),
                              ("src/deep/big.bin", "lzma")):
            with self.subTest(rel=rel, method=method):
                path = os.path.join(self.tree.root, rel)
                with open(path, "rb") as f:
                    before = f.read()
                planned = kp.plan_folder

                def plan_then_change(*args):
                    entries = planned(*args)
                    with open(path, "ab") as f:
                        f.write(b"more")
                    return entries

                kp.plan_folder = plan_then_change
                try:
                    out = os.path.join(self.tree.tmp.name, "app")
                    (status, err) = run_packer(["--method", method, out, self.tree.root])
                finally:
                    kp.plan_folder = planned
                self.assertEqual(status, 3)
                self.assertEqual(err, f"karvex-pack: {path}: file changed as we read it\n"
                                      f"karvex-pack: {out} was written, but a file changed as "
                                      "we read it: the members hold what was read\n")
                z = zipfile.ZipFile(out)
                self.assertIsNone(z.testzip())
                # What was read: all of the small file, the big one as long
                # as the walk saw it.
                self.assertIn(z.read(rel), (before, before + b"more"))
                with open(path, "wb") as f:
                    f.write(before)
        (status, err) = run_packer([out, self.tree.root])
        self.assertEqual((status, err), (0, ""))

    def test_errors_of_writing_name_output(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run the packer as another user")
        locked = os.path.join(self.tree.tmp.name, "locked")
        os.mkdir(locked, 0o555)
        os.chmod(self.tree.tmp.name, 0o755)
        stub = os.path.join(self.tree.tmp.name, "stub")
        with open(stub, "w") as f:
            f.write(SHELL_STUB)
        os.chmod(stub, 0o644)
        # The system's Python, which every user may run.
        python = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
        child = subprocess.run(
            [python, os.path.join(HERE, "..", "..", "tools", "karvex_pack.py"),
             "--stub", stub, os.path.join(locked, "app"), self.tree.root],
            user=65534, group=65534, extra_groups=[], capture_output=True, text=True,
            env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        self.assertEqual(child.returncode, 1, child.stderr)
        self.assertEqual(child.stderr, f"karvex-pack: cannot write {locked}/app: Permission denied\n")

    def test_sigterm_and_sighup_remove_the_file_being_written(self):
        with tempfile.TemporaryDirectory() as d:
            stub = os.path.join(d, "stub")
            started = os.path.join(d, "started")
            # A stub whose test runs until it is ended.
            with open(stub, "w") as f:
                f.write(f"#!/bin/sh\ntouch {started}\nexec sleep 60\n")
            out_dir = os.path.join(d, "out")
            os.mkdir(out_dir)
            for signum in (signal.SIGTERM, signal.SIGHUP):
                with self.subTest(signal=signum):
                    child = subprocess.Popen(
                        [sys.executable, os.path.join(HERE, "..", "..", "tools", "karvex_pack.py"),
                         "--stub", stub, os.path.join(out_dir, "app"), self.tree.root],
                        stderr=subprocess.PIPE, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
                    while not os.path.exists(started) and child.poll() is None:
                        time.sleep(0.01)
                    self.assertEqual(len(os.listdir(out_dir)), 1)
                    child.send_signal(signum)
                    (_, err) = child.communicate(timeout=60)
                    self.assertEqual(child.returncode, 128 + signum, err)
                    self.assertEqual(os.listdir(out_dir), [])
                    os.unlink(started)


def local_members(blob):
    """(name, flags, method, version needed, data) of each local header
    and its data, read from the raw bytes; sizes from the directory."""
    z = zipfile.ZipFile(io.BytesIO(blob))
    found = []
    for info in z.infolist():
        at = info.header_offset
        (needed, flags, method, name_len, extra_len) = struct.unpack_from("<4xHHH16xHH", blob, at)
        start = at + 30 + name_len + extra_len
        found.append((info.filename, flags, method, needed,
                      blob[start:start + info.compress_size], info))
    return found


def unzstd(data):
    return kp.zstd_module().ZstdDecompressor().decompressobj().decompress(data)


class Methods(unittest.TestCase):
    """LZMA and Zstandard members, read back with the libraries."""

    def setUp(self):
        self.tree = Tree()
        self.tree.write("small", b"4 KiB of text " * 292)
        self.tree.write("medium", bytes(range(256)) * 400 + b"tail")

    def tearDown(self):
        self.tree.close()

    def contents(self):
        found = {}
        for e in kp.plan_folder(self.tree.root, [], None):
            if stat.S_ISREG(e.st.st_mode):
                with open(e.path, "rb") as f:
                    found[e.name] = f.read()
        return found

    def test_lzma_members_as_the_format_stores_them(self):
        contents = self.contents()
        for level in (1, 6, 9):
            with self.subTest(level=level):
                blob = pack_bytes(self.tree, ["--method", "lzma", f"-{level}"])
                for (name, flags, method, needed, data, info) in local_members(blob):
                    if name not in contents:
                        self.assertEqual(method, 0)  # folders and links are stored
                        continue
                    self.assertEqual((method, needed, flags & 2), (14, 63, 2))
                    self.assertEqual(info.create_version, 63)
                    (major, minor, props_size, props, dict_size) = struct.unpack_from(
                        "<BBHBL", data)
                    self.assertEqual(props_size, 5)
                    self.assertEqual(props, (2 * 5 + 0) * 9 + 3)  # pb 2, lp 0, lc 3
                    size = len(contents[name])
                    # The dictionary fits the member: at least 4 KiB, at most
                    # the preset's.
                    self.assertEqual(dict_size, max(4096, min(size, kp.LZMA_PRESET_DICT[level])))
                    raw = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=[
                        {"id": lzma.FILTER_LZMA1, "dict_size": dict_size, "lc": 3, "lp": 0,
                         "pb": 2}])
                    self.assertEqual(raw.decompress(data[9:]), contents[name])
                    self.assertTrue(raw.eof)  # the end marker bit 1 tells of
                    self.assertEqual(raw.unused_data, b"")
                z = zipfile.ZipFile(io.BytesIO(blob))
                self.assertIsNone(z.testzip())
        big = [d for (n, _, _, _, d, _) in local_members(blob) if n == "src/deep/big.bin"][0]
        self.assertEqual(struct.unpack_from("<L", big, 5)[0], len(contents["src/deep/big.bin"]))

    def test_zstd_members(self):
        zstd = kp.zstd_module()
        if zstd is None:
            self.skipTest(f"{sys.executable} has no zstandard module ({kp.ZSTD_PACKAGE})")
        contents = self.contents()
        for level in (1, 9):
            with self.subTest(level=level):
                blob = pack_bytes(self.tree, ["--method", "zstd", f"-{level}"])
                for (name, flags, method, needed, data, info) in local_members(blob):
                    if name not in contents:
                        continue
                    self.assertEqual((method, needed, flags & 2), (93, 63, 0))
                    self.assertEqual(unzstd(data), contents[name])
                    frame = zstd.get_frame_parameters(data)
                    # No window larger than the member needs.
                    self.assertLessEqual(frame.window_size, max(1 << 10, 2 * len(contents[name])))
                    if len(contents[name]) <= kp.PIECE:
                        self.assertEqual(frame.content_size, len(contents[name]))
                with tempfile.NamedTemporaryFile() as f:
                    f.write(blob)
                    f.flush()
                    kp.self_check(f.name)

    def test_same_bytes_on_one_thread_and_on_many(self):
        methods = ["lzma"] + (["zstd"] if kp.zstd_module() else [])
        for method in methods:
            with self.subTest(method=method):
                one = pack_bytes(self.tree, ["--method", method], jobs=1)
                self.assertEqual(pack_bytes(self.tree, ["--method", method], jobs=6), one)

    def test_level_0_stores_whatever_the_method(self):
        blob = pack_bytes(self.tree, ["--method", "lzma", "-0"])
        self.assertEqual({m[2] for m in local_members(blob)}, {0})
        self.assertEqual({m[3] for m in local_members(blob)}, {20})

    def test_damage_in_a_member_of_either_method_fails_the_check(self):
        methods = ["lzma"] + (["zstd"] if kp.zstd_module() else [])
        for method in methods:
            with self.subTest(method=method):
                blob = bytearray(pack_bytes(self.tree, ["--method", method]))
                info = [m[5] for m in local_members(bytes(blob)) if m[0] == "medium"][0]
                (name_len, extra_len) = struct.unpack_from("<HH", blob, info.header_offset + 26)
                blob[info.header_offset + 30 + name_len + extra_len + info.compress_size // 2] ^= 0x55
                with tempfile.NamedTemporaryFile() as f:
                    f.write(blob)
                    f.flush()
                    with self.assertRaises(kp.Refused) as cm:
                        kp.self_check(f.name)
                    self.assertEqual(str(cm.exception),
                                     "the result does not check clean: medium is damaged")

    def test_the_wrapper_runs_the_python_that_has_debians_modules(self):
        system = "/usr/bin/python3"
        if subprocess.run([system, "-c", "import zstandard"], stderr=subprocess.DEVNULL).returncode:
            self.skipTest(f"{system} has no zstandard module ({kp.ZSTD_PACKAGE})")
        d = self.tree.tmp.name
        bin_dir = os.path.join(d, "bin")
        os.mkdir(bin_dir)
        # Another python3 first on PATH, as a user's own may be.
        with open(os.path.join(bin_dir, "python3"), "w") as f:
            f.write("#!/bin/sh\necho not this one >&2\nexit 99\n")
        os.chmod(os.path.join(bin_dir, "python3"), 0o755)
        stub = os.path.join(d, "stub")
        with open(stub, "w") as f:
            f.write(SHELL_STUB)
        out = os.path.join(d, "app")
        env = dict(os.environ, PATH=bin_dir + ":/usr/bin:/bin", PYTHONDONTWRITEBYTECODE="1")
        env.pop("KARVEX_PACK_PYTHON", None)
        child = subprocess.run([os.path.join(HERE, "..", "..", "tools", "karvex-pack"), "--stub",
                                stub, "--method", "zstd", out, self.tree.root], env=env,
                               capture_output=True, text=True)
        self.assertEqual((child.returncode, child.stderr), (0, ""))
        self.assertEqual({i.compress_type for i in zipfile.ZipFile(out).infolist()
                          if not i.is_dir() and i.filename != "link"}, {93})

    def test_method_refusals(self):
        with self.assertRaises(kp.UsageError) as cm:
            kp.parse_args(["--method", "bzip2", "o", "i"])
        self.assertEqual(str(cm.exception), "--method is one of deflate, lzma, zstd: bzip2")
        zbuf = io.BytesIO()
        with zipfile.ZipFile(zbuf, "w") as z:
            z.writestr("a", b"a")
        archive = os.path.join(self.tree.tmp.name, "in.zip")
        with open(archive, "wb") as f:
            f.write(zbuf.getvalue())
        out = os.path.join(self.tree.tmp.name, "app")
        (status, err) = run_packer(["--method", "lzma", out, archive])
        self.assertEqual(status, 2)
        self.assertTrue(err.startswith("karvex-pack: --method applies to a folder INPUT only: "
                                       "an archive goes in as it is\nUsage: "), err)
        saved = kp.zstd_module
        kp.zstd_module = lambda: None
        try:
            (status, err) = run_packer(["--method", "zstd", out, self.tree.root])
        finally:
            kp.zstd_module = saved
        self.assertEqual((status, err), (1, "karvex-pack: --method zstd needs Python's zstandard "
                                            f"module, which {sys.executable} lacks: install the "
                                            "Debian package python3-zstandard\n"))
        self.assertFalse(os.path.exists(out))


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
    bytes it packed to before ZIP64 could be written, but for the owner
    blocks, left out here: the hashes were taken from a run of that code.
    The stored run needs nothing but the records; the deflated one holds
    zlib's output too, so it is compared only under the zlib that made it."""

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
            saved = kp.owner_block
            kp.owner_block = lambda st: b""
            try:
                kp.pack_folder(opts, STUB_FILE, b"a comment\n", out)
            finally:
                del os.environ["SOURCE_DATE_EPOCH"]
                kp.owner_block = saved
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
            (b"c" * 65536, "the comment is 65536 bytes long"),
            (b"x PK\x05\x06", "PK\\5\\6"),
        ]
        for comment, text in cases:
            with self.subTest(text=text):
                with self.assertRaises(kp.Refused) as cm:
                    kp.refuse_beyond_stub_limits(comment)
                self.assertIn(text, str(cm.exception))
        for comment in (None, b"", b"c" * 65535, b"PK\x06\x06 PK\x06\x07"):
            kp.refuse_beyond_stub_limits(comment)

    def test_the_comment_is_refused_before_anything_is_compressed(self):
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
                    kp.pack_folder(opts, STUB_FILE, b"c" * 65536, io.BytesIO())
                self.assertIn("the comment is 65536 bytes long", str(cm.exception))
                self.assertEqual(called, [])
                # Past 4 GiB is no refusal now.
                kp.pack_folder(opts, STUB_FILE, None, io.BytesIO())
                self.assertEqual(len(called), 1)
            finally:
                kp.write_members = saved


def stat_of(mode, size=0, mtime=1700000000):
    return os.stat_result((mode, 0, 0, 1, 0, 0, size, mtime, mtime, mtime))


def central_entries(blob):
    """(offset in blob, version needed, csize, usize, local offset, extra)
    of every directory entry, read from the raw bytes."""
    found = []
    at = blob.find(kp.CENTRAL_SIG)
    while at >= 0 and blob[at:at + 4] == kp.CENTRAL_SIG:
        (needed, csize, usize, name_len, extra_len, comment_len, offset) = \
            struct.unpack_from("<6xH12xLLHHH8xL", blob, at)
        extra = blob[at + 46 + name_len:at + 46 + name_len + extra_len]
        found.append((at, needed, csize, usize, offset, extra))
        at += 46 + name_len + extra_len + comment_len
    return found


class Zip64Records(unittest.TestCase):
    """ZipOut writes ZIP64 records where a classic field cannot hold the
    value, and nowhere else."""

    ORIGIN = 400  # the stub in front
    OWNER = 8     # the owner block of a local header

    def test_more_than_65535_entries_get_a_zip64_end_record(self):
        for n in (65535, 65536, 70000):
            with self.subTest(n=n):
                out = io.BytesIO(b"S" * self.ORIGIN)
                out.seek(0, 2)
                zout = kp.ZipOut(out, None)
                st = stat_of(stat.S_IFDIR | 0o755)
                for i in range(n):
                    e = kp.Entry("/", f"d{i:05d}/", st)
                    zout.end(zout.begin(e, zipfile.ZIP_STORED), 0, 0, 0)
                zout.close(b"the comment")
                blob = out.getvalue()
                end = len(blob) - 22 - len(b"the comment")
                (this_disk, total, cd_size, cd_offset) = struct.unpack_from("<HHLL", blob, end + 8)
                self.assertEqual((this_disk, total), (min(n, 0xFFFF),) * 2)
                self.assertEqual(cd_offset, blob.index(kp.CENTRAL_SIG) - self.ORIGIN)
                self.assertEqual(cd_size, end - blob.index(kp.CENTRAL_SIG) - (76 if n > 0xFFFF else 0))
                self.assertEqual(kp.ZIP64_END_SIG in blob, n > 0xFFFF)
                if n > 0xFFFF:
                    record = end - 76
                    self.assertEqual(blob[end - 20:end - 16], kp.ZIP64_LOCATOR_SIG)
                    self.assertEqual(struct.unpack_from("<LQL", blob, end - 16),
                                     (0, record - self.ORIGIN, 1))
                    self.assertEqual(struct.unpack_from("<4sQHHLLQQQQ", blob, record),
                                     (kp.ZIP64_END_SIG, 44, 3 << 8 | 45, 45, 0, 0, n, n,
                                      cd_size, cd_offset))
                z = zipfile.ZipFile(io.BytesIO(blob))
                self.assertEqual(len(z.infolist()), n)
                self.assertEqual(z.infolist()[-1].filename, f"d{n - 1:05d}/")
                self.assertEqual(z.comment, b"the comment")
                # No entry needs a 0x0001 block.
                self.assertTrue(all(c[1] == 20 for c in central_entries(blob)))

    def test_sizes_and_offsets_past_4_gib_go_into_blocks(self):
        big_size = (1 << 32) + 5
        with tempfile.TemporaryFile() as f:
            f.write(b"S" * self.ORIGIN)
            zout = kp.ZipOut(f, None)
            big = kp.Entry("/big", "big", stat_of(stat.S_IFREG | 0o644, big_size))
            member = zout.begin(big, zipfile.ZIP_STORED, most=big_size)
            # Its data stand in a hole of the file: the writer is moved
            # past them as writing them would.
            zout.flush()
            f.seek(big_size, 1)
            zout.pos += big_size
            zout.end(member, 0x12345678, big_size, big_size)
            small = kp.Entry("/small", "small", stat_of(stat.S_IFREG | 0o600, 6))
            crc = zlib.crc32(b"alpha\n")
            zout.end(zout.begin(small, zipfile.ZIP_STORED, crc, 6, 6), crc, 6, 6)
            zout.write(b"alpha\n")
            zout.close(None)
            f.seek(0)
            big_head = 30 + 3 + 20 + self.OWNER + 9
            head = f.read(self.ORIGIN + big_head)
            f.seek(self.ORIGIN + big_head + big_size)
            rest = f.read()
            small_local = self.ORIGIN + big_head + big_size

            (version, csize, usize, name_len, extra_len) = struct.unpack_from(
                "<H12xLLHH", head, self.ORIGIN + 4)
            self.assertEqual((version, csize, usize, name_len, extra_len), (45, kp.FULL32, kp.FULL32, 3, 20 + self.OWNER + 9))
            self.assertEqual(head[self.ORIGIN + 33:self.ORIGIN + 53],
                             struct.pack("<HHQQ", 1, 16, big_size, big_size))
            self.assertEqual(struct.unpack_from("<L", head, self.ORIGIN + 14)[0], 0x12345678)
            self.assertEqual(struct.unpack_from("<HH", rest, 4), (20, 0))  # small: classic
            ((_, v1, c1, u1, o1, x1), (_, v2, c2, u2, o2, x2)) = central_entries(rest)
            self.assertEqual((v1, c1, u1, o1), (45, kp.FULL32, kp.FULL32, 0))
            self.assertEqual(x1[:20], struct.pack("<HHQQ", 1, 16, big_size, big_size))
            self.assertEqual((v2, c2, u2, o2), (45, 6, 6, kp.FULL32))
            self.assertEqual(x2[:12], struct.pack("<HHQ", 1, 8, small_local - self.ORIGIN))
            # The directory lies past 4 GiB: the end record points to the
            # ZIP64 one, its count and size still classic.
            self.assertEqual(struct.unpack_from("<HHLL", rest, len(rest) - 14),
                             (2, 2, len(rest) - 22 - 76 - (30 + 5 + self.OWNER + 9 + 6),
                              kp.FULL32))
            self.assertIn(kp.ZIP64_END_SIG, rest)

            z = zipfile.ZipFile(f)
            (a, b) = z.infolist()
            # zipfile counts the bytes in front into its offsets.
            self.assertEqual((a.file_size, a.compress_size, a.header_offset),
                             (big_size, big_size, self.ORIGIN))
            self.assertEqual(b.header_offset, small_local)
            self.assertEqual(z.read("small"), b"alpha\n")

    def test_a_member_that_might_pass_4_gib_is_zip64_in_both_headers(self):
        # Its local header was written before its size was known.
        out = io.BytesIO()
        zout = kp.ZipOut(out, None)
        e = kp.Entry("/f", "f", stat_of(stat.S_IFREG | 0o644, 5))
        member = zout.begin(e, zipfile.ZIP_DEFLATED, most=kp.FULL32)
        packed = kp.deflate_piece(b"hello", b"", 6, True)
        zout.write(packed)
        zout.end(member, zlib.crc32(b"hello"), len(packed), 5)
        zout.close(None)
        blob = out.getvalue()
        self.assertEqual(struct.unpack_from("<HH", blob, 4)[0], 45)
        self.assertEqual(blob[31:51], struct.pack("<HHQQ", 1, 16, 5, len(packed)))
        ((_, needed, csize, usize, offset, extra),) = central_entries(blob)
        self.assertEqual((needed, csize, usize, offset), (45, kp.FULL32, kp.FULL32, 0))
        self.assertEqual(extra[:20], struct.pack("<HHQQ", 1, 16, 5, len(packed)))
        self.assertNotIn(kp.ZIP64_END_SIG, blob)
        z = zipfile.ZipFile(io.BytesIO(blob))
        self.assertIsNone(z.testzip())
        self.assertEqual(z.read("f"), b"hello")

        # One whose local header has no room for ZIP64 sizes cannot grow
        # past 4 GiB.
        zout = kp.ZipOut(io.BytesIO(), None)
        member = zout.begin(e, zipfile.ZIP_STORED)
        with self.assertRaises(kp.Refused) as cm:
            zout.end(member, 0, kp.FULL32, kp.FULL32)
        self.assertEqual(str(cm.exception), "/f: it grew past 4 GiB while it was packed")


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
            self.assertEqual(str(cm.exception), f"no stub for s390x in {stub_dir}; the stubs "
                             "installed are for: aarch64, x86_64")
            with self.assertRaises(kp.Refused) as cm:
                kp.stub_for_arch(stub_dir, "vax")
            self.assertEqual(str(cm.exception), "unknown processor vax (known: aarch64, armhf, "
                             "i686, mips, mipsel, ppc64el, riscv64, s390x, x86_64); the stubs in "
                             f"{stub_dir} are for: aarch64, x86_64")


class ResultTest(unittest.TestCase):
    """The run of the result's own test, and the folder it runs in."""

    def test_a_test_that_hangs_is_ended_with_all_it_started(self):
        with tempfile.TemporaryDirectory() as d:
            result = os.path.join(d, "result")
            pid_file = os.path.join(d, "pid")
            with open(result, "w") as f:
                f.write(f"#!/bin/sh\nsleep 60 &\necho $! > {pid_file}\nwait\n")
            os.chmod(result, 0o755)
            saved = kp.TEST_TIMEOUT
            kp.TEST_TIMEOUT = 1
            try:
                with self.assertRaises(kp.Refused) as cm:
                    kp.test_result(result, result, "app")
            finally:
                kp.TEST_TIMEOUT = saved
            self.assertEqual(str(cm.exception),
                             "the test of the result did not end within 1 seconds; "
                             "app was not written")
            with open(pid_file) as f:
                pid = int(f.read())
            # The sleep it started was killed with it: it ends (a zombie at
            # most, until init reaps it) instead of sleeping on. It may be
            # closing its files still.
            for _ in range(1000):
                try:
                    with open(f"/proc/{pid}/stat") as f:
                        state = f.read().rsplit(")", 1)[1].split()[0]
                except FileNotFoundError:
                    state = "gone"
                if state in ("gone", "Z", "X"):
                    break
                time.sleep(0.01)
            self.assertIn(state, ("gone", "Z", "X"))

    def test_a_noexec_folder_is_refused_before_any_work(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a noexec file system needs root")
        native = shutil.which("true")
        if native is None or not kp.runs_here(os.path.realpath(native)):
            self.skipTest("no program of this machine's processor to stand for the stub")
        with tempfile.TemporaryDirectory() as d:
            mount = os.path.join(d, "noexec")
            os.mkdir(mount)
            if subprocess.run(["mount", "-t", "tmpfs", "-o", "noexec,size=1m", "tmpfs", mount],
                              stderr=subprocess.DEVNULL).returncode != 0:
                self.skipTest("cannot mount a tmpfs here")
            try:
                os.mkdir(os.path.join(d, "in"))
                with open(os.path.join(d, "in", "a"), "wb") as f:
                    f.write(b"alpha\n")
                out = os.path.join(mount, "app")
                saved_err, sys.stderr = sys.stderr, io.StringIO()
                saved_write = kp.write_members
                kp.write_members = lambda *a: self.fail("packed on a noexec mount")
                try:
                    status = kp.main(["--stub", os.path.realpath(native), out,
                                      os.path.join(d, "in")])
                    err = sys.stderr.getvalue()
                finally:
                    sys.stderr = saved_err
                    kp.write_members = saved_write
                self.assertEqual(status, 1)
                self.assertEqual(err, f"karvex-pack: {mount} is on a file system mounted noexec, "
                                      f"where no program may run, so the stub cannot test {out} "
                                      "there; write it to another folder\n")
                self.assertEqual(os.listdir(mount), [])
            finally:
                subprocess.run(["umount", mount])


class ResultCheck(unittest.TestCase):
    """A stub for a processor this machine cannot run, with no emulator."""

    def make(self, d, damaged, zip64=False):
        zbuf = io.BytesIO()
        if zip64:
            # 65536 entries, as karvex-pack writes them.
            zout = kp.ZipOut(zbuf, None)
            data = b"alpha\n" * 100
            packed = kp.deflate_piece(data, b"", 6, True)
            e = kp.Entry("/a", "a.txt", stat_of(stat.S_IFREG | 0o644, len(data)))
            zout.end(zout.begin(e, zipfile.ZIP_DEFLATED, zlib.crc32(data), len(packed), len(data)),
                     zlib.crc32(data), len(packed), len(data))
            zout.write(packed)
            for i in range(65535):
                e = kp.Entry("/", f"d{i}/", stat_of(stat.S_IFDIR | 0o755))
                zout.end(zout.begin(e, zipfile.ZIP_STORED), 0, 0, 0)
            zout.close(None)
        else:
            with zipfile.ZipFile(zbuf, "w", zipfile.ZIP_DEFLATED) as z:
                z.writestr("a.txt", b"alpha\n" * 100)
        blob = bytearray(elf_header(1, 2, 8) + bytes(200) + zbuf.getvalue())  # big-endian MIPS
        self.assertEqual(kp.ZIP64_END_SIG in blob, zip64)
        if damaged:
            at = blob.index(b"PK\x03\x04")
            at += 30 + sum(struct.unpack_from("<HH", blob, at + 26))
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
                for damaged, zip64 in ((False, False), (True, False), (False, True), (True, True)):
                    with self.subTest(damaged=damaged, zip64=zip64):
                        sys.stderr = io.StringIO()
                        path = self.make(d, damaged, zip64)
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
