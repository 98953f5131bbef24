// Members past the 2 GiB mark of a sparse self-extracting file, tested with
// -t: offsets stored in the archive that count the padding in front (so
// they exceed what a signed 32-bit number holds), a member whose data
// crosses the mark, and a member whose stored size itself exceeds 2 GiB.
// Only the written ends take disk space; the sandbox removes the file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <string>

#include "support/runner.h"
#include "support/texts.h"
#include "support/zip_writer.h"

using namespace kvt;

namespace {

const int64_t k2GiB = int64_t(1) << 31;

RunResult test_run(const Sandbox &box)
{
    Command cmd;
    cmd.exe = "./big";
    cmd.cwd = box.dir();
    cmd.args = {"-t"};
    cmd.timeout_ms = 240000;
    return run(cmd);
}

// CRC-32 of n zero bytes.
uint32_t zeros_crc(int64_t n)
{
    static const std::string block(1 << 20, '\0');
    uLong c = crc32(0, nullptr, 0);
    for (; n > 0; n -= int64_t(block.size()))
        c = crc32(c, (const Bytef *)block.data(), uInt(std::min<int64_t>(n, block.size())));
    return uint32_t(c);
}

// The archive's own offsets count everything in front of it, so a stored
// local offset and the directory offset lie past 2 GiB and, in the second
// case, past 3 GiB, where the top bit of the 32-bit field is set.
TEST(LargeFile, StoredOffsetsPastTwoGiB)
{
    for (int64_t at : {k2GiB + 4096 + 7, 3 * k2GiB / 2 + 12345}) {
        SCOPED_TRACE(at);
        ZipWriter z;
        z.add("a.txt", "alpha\n");
        z.add("b.txt", std::string(5000, 'b')).deflate();
        z.offset_bias = at;
        z.cd_offset_bias = at;
        const std::string archive = z.bytes();
        Sandbox box;
        if (!write_sparse(box.path("big"), at + int64_t(archive.size()), {{at, archive}}))
            GTEST_SKIP() << "the temporary file system does not keep files sparse";
        RunResult r = test_run(box);
        EXPECT_EQ(r.status, 0) << describe(r);
        // Nothing stands in front that the offsets do not count: no
        // compensation message.
        EXPECT_EQ(r.out, banner() + tested_ok("a.txt") + tested_ok("b.txt") +
                             "No errors detected in compressed data of ./big.\n");
        EXPECT_EQ(r.err, "");
    }
}

// A stored member of zeros whose data runs across the 2 GiB mark, and one
// of more than 2 GiB, its compressed size above the signed 32-bit range.
// The data is the hole itself; the local header stands in front of it, the
// directory behind.
TEST(LargeFile, MemberDataAcrossAndAboveTwoGiB)
{
    struct Case {
        int64_t header;
        int64_t size;
    };
    for (const Case &c : {Case{k2GiB - (int64_t(3) << 20) - 1, int64_t(6) << 20},
                          Case{int64_t(1) << 24, k2GiB + 65536 + 3}}) {
        SCOPED_TRACE(c.size);
        const uint32_t crc = zeros_crc(c.size);
        ZipWriter z;
        ZipEntry &e = z.add("zeros.bin");
        e.data = "";
        e.local.crc = e.central.crc = crc;
        e.local.compressed_size = e.central.compressed_size = uint32_t(c.size);
        e.local.uncompressed_size = e.central.uncompressed_size = uint32_t(c.size);
        ZipLayout layout;
        z.offset_bias = c.header;
        z.cd_offset_bias = c.header + c.size;
        const std::string archive = z.bytes(&layout);
        const std::string local = archive.substr(0, layout.central);
        const std::string rest = archive.substr(layout.central);
        const int64_t data_end = c.header + int64_t(local.size()) + c.size;
        Sandbox box;
        if (!write_sparse(box.path("big"), data_end + int64_t(rest.size()),
                          {{c.header, local}, {data_end, rest}}))
            GTEST_SKIP() << "the temporary file system does not keep files sparse";
        RunResult r = test_run(box);
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(r.out, banner() + tested_ok("zeros.bin") +
                             "No errors detected in compressed data of ./big.\n");
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
