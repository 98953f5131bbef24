// ZIP64 archives at the sizes that need it: 70,000 entries, a deflated
// member of more than 4 GiB, stored members behind offsets past 4 GiB, and
// members that Python's zipfile streams with ZIP64 descriptors. Each tests
// clean and extracts byte for byte, with names, modes and times. The big
// member is made on the fly from one compressed megabyte repeated; the
// offsets past 4 GiB lie behind a hole of a sparse file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "support/test_data.h"
#include "support/extract_box.h"
#include "support/runner.h"
#include "support/texts.h"
#include "support/zip_writer.h"

using namespace kvt;

namespace {

const int64_t k4GiB = int64_t(1) << 32;

// What every script may use: Member, zipfile's member record type, fetched
// from a scratch archive as the project's other scripts do.
const char kPrelude[] = R"(
import io, zipfile
def _member_type():
    with zipfile.ZipFile(io.BytesIO(), 'w') as z:
        z.writestr('m', b'')
        return type(z.infolist()[0])
Member = _member_type()
)";

// Runs a Python script with the given arguments in dir; false (and the
// test is skipped) where there is no Python.
bool python(const std::string &dir, const std::string &script,
            const std::vector<std::string> &args)
{
    Command cmd;
    cmd.exe = "python3";
    cmd.args = {"-c", std::string(kPrelude) + script};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.cwd = dir;
    cmd.timeout_ms = 240000;
    RunResult r = run(cmd);
    if (r.status == 127 || (r.status != 0 && r.err.find("No such file") != std::string::npos))
        return false;
    EXPECT_EQ(r.status, 0) << describe(r);
    return r.status == 0;
}

RunResult stub_run(const std::string &path, const std::string &cwd,
                   const std::vector<std::string> &args)
{
    Command cmd;
    cmd.argv0 = path;
    cmd.args = args;
    cmd.cwd = cwd;
    cmd.timeout_ms = 280000;
    return run(cmd);
}

const char kSeventyThousand[] = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for i in range(70000):
        info = Member('d%02d/f%05d.txt' % (i // 1000, i),
                               (1990 + i % 40, 1 + i % 12, 1 + i % 28, i % 24, i % 60, i % 30 * 2))
        info.create_system = 3
        info.external_attr = (0o100755 if i % 3 == 0 else 0o100644) << 16
        info.compress_type = zipfile.ZIP_DEFLATED if i % 2 else zipfile.ZIP_STORED
        z.writestr(info, ('file %d\n' % i) * (i % 5))
)";

// Python's zipfile writes a ZIP64 end record for more than 65,535 entries
// and saturates only the count. The archive tests clean behind stubs of two
// sizes, and every entry comes out with its name, mode, content and time.
TEST(Zip64Large, SeventyThousandEntries)
{
    Sandbox box;
    if (!python(box.dir(), kSeventyThousand, {"many.zip"}))
        GTEST_SKIP() << "no python3";
    const std::string archive = box.read("many.zip");
    for (size_t extra : {size_t(0), size_t(4321)}) {
        SCOPED_TRACE(extra);
        box.write("sfx", stub_bytes() + std::string(extra, '\0') + archive, 0755);
        RunResult r = stub_run("./sfx", box.dir(), {"-tq"});
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_NE(r.out.find("No errors detected in compressed data of ./sfx.\n"),
                  std::string::npos)
            << describe(r);
        EXPECT_EQ(r.err, "");
    }

    box.mkdir("out");
    RunResult r = stub_run("../sfx", box.path("out"), {"-qq"});
    ASSERT_EQ(r.status, 0) << describe(r);
    std::vector<TreeEntry> want;
    for (int i = 0; i < 70000; i++) {
        char name[32];
        snprintf(name, sizeof name, "d%02d/f%05d.txt", i / 1000, i);
        std::string content;
        for (int k = 0; k < i % 5; k++)
            content += "file " + std::to_string(i) + "\n";
        TreeEntry t;
        t.path = name;
        t.type = 'f';
        t.mode = i % 3 == 0 ? 0755 : 0644;
        t.size = int64_t(content.size());
        t.hash = crc_of(content);
        t.mtime = utc_time(1990 + i % 40, 1 + i % 12, 1 + i % 28, i % 24, i % 60, i % 30 * 2);
        want.push_back(t);
    }
    std::vector<TreeEntry> files;
    size_t dirs = 0;
    for (const TreeEntry &t : list_tree(box.path("out"))) {
        if (t.type == 'f')
            files.push_back(t);
        else
            dirs += t.type == 'd';
    }
    EXPECT_EQ(dirs, 70u);
    ASSERT_EQ(files.size(), want.size());
    size_t wrong = 0;
    for (size_t i = 0; i < want.size() && wrong < 5; i++) {
        const std::string got = format_tree({files[i]}), expected = format_tree({want[i]});
        if (got != expected) {
            wrong++;
            ADD_FAILURE() << "got " << got << "want " << expected;
        }
    }
}

// One megabyte of text, deflated with a full flush so that its compressed
// form can be repeated: every copy starts without history.
struct BigMember {
    std::string chunk;       // 1 MiB of content
    std::string data;        // the member's deflate stream
    int64_t size = 0;        // uncompressed bytes
    uint32_t crc = 0;
};

std::string deflate_part(const std::string &bytes, int flush)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, uLong(bytes.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    z.avail_in = uInt(bytes.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    EXPECT_NE(::deflate(&z, flush), Z_STREAM_ERROR);
    EXPECT_EQ(z.avail_in, 0u);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

BigMember big_member(int64_t size)
{
    BigMember m;
    std::string unit;
    for (int i = 0; unit.size() < 4096; i++)
        unit += "record " + std::to_string(i * 7919 % 10007) + ": the quick brown fox\n";
    while (m.chunk.size() < (1u << 20))
        m.chunk += unit;
    m.chunk.resize(1u << 20);
    const int64_t copies = size / int64_t(m.chunk.size());
    const std::string tail = m.chunk.substr(0, size_t(size % int64_t(m.chunk.size())));
    const std::string flushed = deflate_part(m.chunk, Z_FULL_FLUSH);
    m.data.reserve(flushed.size() * copies + 4096);
    for (int64_t i = 0; i < copies; i++)
        m.data += flushed;
    m.data += deflate_part(tail, Z_FINISH);
    const uLong chunk_crc = crc32(0, reinterpret_cast<const Bytef *>(m.chunk.data()),
                                  uInt(m.chunk.size()));
    uLong crc = crc32(0, nullptr, 0);
    for (int64_t i = 0; i < copies; i++)
        crc = crc32_combine64(crc, chunk_crc, z_off64_t(m.chunk.size()));
    crc = crc32_combine64(crc, crc32(0, reinterpret_cast<const Bytef *>(tail.data()),
                                     uInt(tail.size())),
                          z_off64_t(tail.size()));
    m.crc = uint32_t(crc);
    m.size = size;
    return m;
}

// The extracted file holds the chunk over and over, then its start.
void expect_repeated(const std::string &path, const BigMember &m)
{
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << path;
    std::string buf(m.chunk.size(), '\0');
    int64_t at = 0;
    for (;;) {
        ssize_t n = 0, got;
        while (size_t(n) < buf.size() && (got = read(fd, &buf[n], buf.size() - n)) > 0)
            n += got;
        if (n == 0)
            break;
        if (buf.compare(0, size_t(n), m.chunk, 0, size_t(n)) != 0) {
            ADD_FAILURE() << "content differs in the megabyte at " << at;
            break;
        }
        at += n;
    }
    close(fd);
    EXPECT_EQ(at, m.size);
}

// A deflated member of 4 GiB + 3 MiB + 12345 bytes: its uncompressed size
// in the central block alone (the compressed size fits), both in the local
// one.
TEST(Zip64Large, DeflatedMemberPastFourGiB)
{
    const BigMember m = big_member(k4GiB + (int64_t(3) << 20) + 12345);
    ZipWriter z;
    z.add("small.txt", "before the big one\n").unix_mode(0100644).time(2024, 1, 2, 3, 4, 6);
    ZipEntry &e = z.add("big.bin");
    e.method = 8;
    e.data = m.data;
    e.usize = uint64_t(m.size);
    e.central.crc = e.local.crc = m.crc;
    e.unix_mode(0100640).time(2025, 5, 6, 7, 8, 10);
    ExtractBox box(z.bytes());

    RunResult r = box.run({"-t"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, banner() + tested_ok("small.txt") + tested_ok("big.bin") +
                         "No errors detected in compressed data of " + box.sfx() + ".\n");

    r = box.run({"-qq"});
    ASSERT_EQ(r.status, 0) << describe(r);
    struct stat st = lstat_of(box.out("big.bin"));
    EXPECT_EQ(int64_t(st.st_size), m.size);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(int64_t(st.st_mtime), utc_time(2025, 5, 6, 7, 8, 10));
    expect_repeated(box.out("big.bin"), m);
    EXPECT_EQ(box.box.read("out/small.txt"), "before the big one\n");
    EXPECT_EQ(int64_t(lstat_of(box.out("small.txt")).st_mtime), utc_time(2024, 1, 2, 3, 4, 6));
    unlink(box.out("big.bin").c_str());
}

// Stored members whose local headers and directory stand past 4 GiB of a
// sparse file. First the archive's offsets count everything in front (the
// blocks carry the offsets, the end record saturates only the directory
// offset, as Python's zipfile does); then the same region is a stub that
// no stored offset counts, so that the ZIP64 end record and every member
// are found by the compensation.
TEST(Zip64Large, StoredMembersBehindOffsetsPastFourGiB)
{
    const std::string data = kvt::random_data(3 << 20, 64);
    for (bool counted : {true, false}) {
        SCOPED_TRACE(counted);
        const int64_t at = k4GiB + 777;
        ZipWriter z;
        z.add("first.txt", "first\n").unix_mode(0100600).time(2019, 8, 7, 6, 5, 4);
        z.add("stored.bin", data).unix_mode(0100755).time(2021, 10, 11, 12, 13, 14);
        z.add("last.txt", std::string(10000, 'z')).deflate().time(2022, 2, 2, 2, 2, 2);
        z.zip64_end = true;
        if (counted) {
            z.offset_bias = z.cd_offset_bias = at;
            z.saturate_end = false;
        }
        const std::string archive = z.bytes();
        Sandbox box;
        if (!write_sparse(box.path("big"), at + int64_t(archive.size()), {{at, archive}}))
            GTEST_SKIP() << "the temporary file system does not keep files sparse";
        RunResult r = stub_run("./big", box.dir(), {"-t"});
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(r.out, banner() + tested_ok("first.txt") + tested_ok("stored.bin") +
                             tested_ok("last.txt") +
                             "No errors detected in compressed data of ./big.\n");
        EXPECT_EQ(r.err, "");

        box.mkdir("out");
        r = stub_run("../big", box.path("out"), {"-q"});
        EXPECT_EQ(r.status, 0) << describe(r);
        std::vector<TreeEntry> tree = list_tree(box.path("out"));
        EXPECT_EQ(format_tree(tree),
                  format_tree({{"first.txt", 'f', 0600, 6, crc_of("first\n"), "",
                                utc_time(2019, 8, 7, 6, 5, 4)},
                               {"last.txt", 'f', 0644, 10000, crc_of(std::string(10000, 'z')), "",
                                utc_time(2022, 2, 2, 2, 2, 2)},
                               {"stored.bin", 'f', 0755, int64_t(data.size()), crc_of(data), "",
                                utc_time(2021, 10, 11, 12, 13, 14)}}));
    }
}

// CRC-32 of n zero bytes.
uint32_t zeros_crc(int64_t n)
{
    static const std::string block(1 << 20, '\0');
    const uLong block_crc =
        crc32(0, reinterpret_cast<const Bytef *>(block.data()), uInt(block.size()));
    uLong c = crc32(0, nullptr, 0);
    for (; n >= int64_t(block.size()); n -= int64_t(block.size()))
        c = crc32_combine64(c, block_crc, z_off64_t(block.size()));
    return uint32_t(crc32(c, reinterpret_cast<const Bytef *>(block.data()), uInt(n)));
}

// A stored member of zeros whose sizes exceed 4 GiB: its data is the hole,
// the directory and the ZIP64 end record stand behind it. The member bound
// runs on 64 bits, so the member ends where it should and the next record
// is found.
TEST(Zip64Large, StoredMemberOfMoreThanFourGiB)
{
    const int64_t size = k4GiB + 5;
    ZipWriter z;
    z.add("after.txt", "the member in front\n").unix_mode(0100644).time(2018, 3, 4, 5, 6, 8);
    ZipEntry &e = z.add("zeros.bin");
    e.data = "";
    e.usize = e.csize = uint64_t(size);
    e.central.crc = e.local.crc = zeros_crc(size);
    z.zip64_end = true;
    z.cd_offset_bias = size;
    ZipLayout layout;
    const std::string archive = z.bytes(&layout);
    const int64_t stub = int64_t(stub_bytes().size());
    const std::string members = archive.substr(0, layout.central);
    const std::string rest = archive.substr(layout.central);
    const int64_t data_end = stub + int64_t(members.size()) + size;
    Sandbox box;
    if (!write_sparse(box.path("big"), data_end + int64_t(rest.size()),
                      {{stub, members}, {data_end, rest}}))
        GTEST_SKIP() << "the temporary file system does not keep files sparse";
    RunResult r = stub_run("./big", box.dir(), {"-t"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, banner() + tested_ok("after.txt") + tested_ok("zeros.bin") +
                         "No errors detected in compressed data of ./big.\n");
    box.mkdir("out");
    r = stub_run("../big", box.path("out"), {"-q", "after.txt"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(format_tree(list_tree(box.path("out"))),
              format_tree({{"after.txt", 'f', 0644, 20, crc_of("the member in front\n"), "",
                            utc_time(2018, 3, 4, 5, 6, 8)}}));
}

const char kStreamed[] = R"(
import io, sys, zipfile
class Pipe(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
with open(sys.argv[1], 'wb') as f, zipfile.ZipFile(Pipe(f), 'w') as z:
    for name, method, mode, when, body in (
            ('s1.txt', zipfile.ZIP_DEFLATED, 0o640, (2023, 4, 5, 6, 7, 8), 'stream %d\n'),
            ('s2.bin', zipfile.ZIP_STORED, 0o755, (2001, 2, 3, 4, 5, 6), 'raw %d,')):
        info = Member(name, when)
        info.create_system = 3
        info.external_attr = (0o100000 | mode) << 16
        info.compress_type = method
        with z.open(info, 'w', force_zip64=True) as m:
            m.write(''.join(body % i for i in range(20000)).encode())
)";

std::string streamed_body(const char *fmt)
{
    std::string s;
    char buf[32];
    for (int i = 0; i < 20000; i++) {
        snprintf(buf, sizeof buf, fmt, i);
        s += buf;
    }
    return s;
}

// Python's zipfile writing to a pipe: bit 3, the ZIP64 block in the local
// header only (with zero sizes) and 8-byte sizes in the descriptor; the
// central entry is classic.
TEST(Zip64Large, StreamedMembersFromPython)
{
    Sandbox made;
    if (!python(made.dir(), kStreamed, {"streamed.zip"}))
        GTEST_SKIP() << "no python3";
    const std::string archive = made.read("streamed.zip");
    // Bit 3, the local block, a descriptor of 4 + 4 + 8 + 8 bytes. (Newer
    // versions of zipfile also write version 4.5 into both headers.)
    ASSERT_EQ(archive.substr(0, 4), std::string("PK\x03\x04", 4));
    ASSERT_EQ(archive[6], '\x08');
    ASSERT_EQ(archive.substr(30 + 6, 4), std::string("\x01\x00\x10\x00", 4));
    const size_t descriptor = archive.find("PK\x07\x08");
    ASSERT_NE(descriptor, std::string::npos);
    ASSERT_EQ(archive.compare(descriptor + 24, 4, "PK\x03\x04"), 0);
    ExtractBox box(archive);
    RunResult r = box.run({"-t"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, banner() + tested_ok("s1.txt") + tested_ok("s2.bin") +
                         "No errors detected in compressed data of " + box.sfx() + ".\n");
    r = box.run();
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.tree(), file_line("s1.txt", 0640, streamed_body("stream %d\n")) +
                              file_line("s2.bin", 0755, streamed_body("raw %d,")));
    EXPECT_EQ(int64_t(lstat_of(box.out("s1.txt")).st_mtime), utc_time(2023, 4, 5, 6, 7, 8));
    EXPECT_EQ(int64_t(lstat_of(box.out("s2.bin")).st_mtime), utc_time(2001, 2, 3, 4, 5, 6));
}

}  // namespace
