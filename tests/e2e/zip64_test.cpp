// ZIP64 archives, small ones: the end record found through its locator
// behind stubs of several sizes, 64-bit values from the extended-information
// blocks of central and local headers, the version check that applies to
// ZIP64 members, damaged ZIP64 records, and a sweep of cuts and seeded
// damage over a ZIP64 archive. Members past 4 GiB and archives of 70,000
// entries are in zip64_large_test.cpp.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/test_data.h"
#include "support/extract_box.h"
#include "support/runner.h"
#include "support/texts.h"
#include "support/zip_writer.h"

using namespace kvt;

namespace {

void patch(std::string &s, size_t at, const std::string &bytes)
{
    s.replace(at, bytes.size(), bytes);
}

// Every kind of ZIP64 member: all three central fields in the block, a
// stored one, a streamed one with an 8-byte descriptor, the offset alone,
// and a link; the end record saturates everything.
ZipWriter zip64_fixture()
{
    ZipWriter z;
    z.zip64_end = true;
    z.add_dir("docs/").time(2021, 2, 3, 4, 5, 6).with_zip64(ZIP64_OFFSET);
    z.add("docs/readme.txt", text_data(5000, 64)).deflate().unix_mode(0100644)
        .time(2023, 3, 4, 5, 6, 8).with_zip64();
    z.add("bin/tool", kvt::random_data(3000, 7)).unix_mode(0100755).time(2022, 12, 31, 23, 59, 58)
        .with_zip64();
    z.add("docs/streamed.txt", text_data(2000, 64)).deflate().unix_mode(0100600)
        .time(2024, 6, 7, 8, 9, 10).with_descriptor().with_zip64();
    z.add("docs/small.txt", "small\n").unix_mode(0100640).time(2020, 1, 2, 3, 4, 6)
        .with_zip64(ZIP64_OFFSET);
    z.add("docs/link", "readme.txt").unix_mode(0120777).with_zip64(ZIP64_OFFSET);
    return z;
}

const char *const kFixtureNames[] = {"docs/", "docs/readme.txt", "bin/tool", "docs/streamed.txt",
                                     "docs/small.txt", "docs/link"};

std::string tested_all(const std::string &path)
{
    std::string s = banner();
    for (const char *name : kFixtureNames)
        s += tested_ok(name);
    return s + "No errors detected in compressed data of " + path + ".\n";
}

// What the fixture extracts to, and the times its files get.
void expect_fixture_tree(const ExtractBox &box, const ZipWriter &z)
{
    EXPECT_EQ(box.tree(), dir_line("bin", 0755) +
                              file_line("bin/tool", 0755, z.entries[2].content) +
                              dir_line("docs", 0755) + link_line("docs/link", "readme.txt") +
                              file_line("docs/readme.txt", 0644, z.entries[1].content) +
                              file_line("docs/small.txt", 0640, "small\n") +
                              file_line("docs/streamed.txt", 0600, z.entries[3].content));
    EXPECT_EQ(lstat_of(box.out("docs/readme.txt")).st_mtime, utc_time(2023, 3, 4, 5, 6, 8));
    EXPECT_EQ(lstat_of(box.out("bin/tool")).st_mtime, utc_time(2022, 12, 31, 23, 59, 58));
    EXPECT_EQ(lstat_of(box.out("docs/streamed.txt")).st_mtime, utc_time(2024, 6, 7, 8, 9, 10));
    EXPECT_EQ(lstat_of(box.out("docs/small.txt")).st_mtime, utc_time(2020, 1, 2, 3, 4, 6));
    EXPECT_EQ(lstat_of(box.out("docs")).st_mtime, utc_time(2021, 2, 3, 4, 5, 6));
}

// The same archive behind the stub alone and behind the stub with 12345
// more bytes (a larger stub): the ZIP64 end record, the directory and the
// members are each found at their stored offset plus the stub's size. With
// offsets that already count the stub, nothing is compensated.
TEST(Zip64, ArchiveBehindStubsOfSeveralSizes)
{
    const ZipWriter z = zip64_fixture();
    const std::string archive = z.bytes();
    for (size_t extra : {size_t(0), size_t(12345), size_t(1)}) {
        SCOPED_TRACE(extra);
        Sandbox box;
        box.write("self", stub_bytes() + std::string(extra, 'x') + archive, 0755);
        RunResult r = box.run("self", {"-t"});
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(r.out, tested_all("self"));
        EXPECT_EQ(r.err, "");

        ExtractBox x(std::string(extra, 'x') + archive);
        r = x.run();
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(r.err, "");
        expect_fixture_tree(x, z);
    }

    // Offsets that count the stub: the record stands at its stored offset.
    ZipWriter counted = zip64_fixture();
    counted.offset_bias = counted.cd_offset_bias = int64_t(stub_bytes().size());
    Sandbox box;
    box.write_sfx("self", counted.bytes());
    RunResult r = box.run("self", {"-t"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, tested_all("self"));
}

// An archive without stub, and one with a comment, which -z shows before
// any ZIP64 record is read.
TEST(Zip64, BareArchiveAndComment)
{
    ZipWriter z = zip64_fixture();
    z.comment = "ZIP64 archive comment\n";
    Sandbox box;
    box.write("a.zip", z.bytes());
    RunResult r = box.run("a.zip", {"-t"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, banner() + "ZIP64 archive comment\n" +
                         tested_all("a.zip").substr(banner().size()));
    r = box.run("a.zip", {"-z"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, banner() + "ZIP64 archive comment\n");
}

// No member at all: the ZIP64 records stand between the (empty) directory
// and the end record, which is still an empty archive.
TEST(Zip64, EmptyArchive)
{
    ZipWriter z;
    z.zip64_end = true;
    Sandbox box;
    box.write_sfx("self", z.bytes());
    RunResult r = box.run("self", {"-t"});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.out, banner() + "warning [self]:  zipfile is empty\n");
    box.write("bare", z.bytes());
    r = box.run("bare", {"-t"});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.out, banner() + "warning [bare]:  zipfile is empty\n");
}

// Python's zipfile saturates only what does not fit; the rest of the end
// record keeps its plain values. Here a member offset and the directory
// offset are ZIP64 values while the count is plain.
TEST(Zip64, OnlyTheSaturatedEndFieldsComeFromTheRecord)
{
    ZipWriter z;
    z.zip64_end = true;
    z.saturate_end = false;
    z.add("a.txt", "alpha\n").with_zip64(ZIP64_OFFSET);
    z.add("b.txt", text_data(300, 64)).deflate();
    z.cd_offset = 0xFFFFFFFF;
    Sandbox box;
    box.write_sfx("self", z.bytes());
    RunResult r = box.run("self", {"-t"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, banner() + tested_ok("a.txt") + tested_ok("b.txt") +
                         "No errors detected in compressed data of self.\n");
}

// Which members are checked against version 4.5, and what the others see.
TEST(Zip64, VersionCheck)
{
    const std::string can_do_20 = "(can do v2.0)", can_do_45 = "(can do v4.5)";
    const struct {
        const char *what;
        void (*shape)(ZipWriter &, ZipEntry &);
        std::string line;  // the member's line; empty: tested OK
        int status;
    } cases[] = {
        {"ZIP64 end record, version 4.5", [](ZipWriter &z, ZipEntry &e) {
             z.zip64_end = true;
             e.needs(45);
         }, "", 0},
        {"ZIP64 end record, version 4.6", [](ZipWriter &z, ZipEntry &e) {
             z.zip64_end = true;
             e.needs(46);
         }, "need PK compat. v4.6 " + can_do_45, 81},
        {"central block, version 4.5", [](ZipWriter &, ZipEntry &e) { e.with_zip64(ZIP64_OFFSET); },
         "", 0},
        {"central block with nothing saturated", [](ZipWriter &, ZipEntry &e) {
             e.with_extra(extra_block(1, "")).needs(45);
         }, "", 0},
        {"central block, version 5.1", [](ZipWriter &, ZipEntry &e) {
             e.with_zip64(ZIP64_OFFSET).needs(51);
         }, "need PK compat. v5.1 " + can_do_45, 81},
        {"streamed, version 4.5, no block", [](ZipWriter &, ZipEntry &e) {
             e.with_descriptor().needs(45);
         }, "", 0},
        {"streamed, version 4.5, local block only", [](ZipWriter &, ZipEntry &e) {
             e.with_descriptor().zip64_local_only = true;
         }, "", 0},
        {"streamed, version 4.6", [](ZipWriter &, ZipEntry &e) {
             e.with_descriptor().needs(46);
         }, "need PK compat. v4.6 " + can_do_20, 81},
        {"version 4.5 without any ZIP64 record", [](ZipWriter &, ZipEntry &e) { e.needs(45); },
         "need PK compat. v4.5 " + can_do_20, 81},
        {"local block only, not streamed", [](ZipWriter &, ZipEntry &e) {
             e.needs(45).zip64_local_only = true;
         }, "need PK compat. v4.5 " + can_do_20, 81},
        {"ZIP64, VMS host", [](ZipWriter &z, ZipEntry &e) {
             z.zip64_end = true;
             e.needs(43, 2);
         }, "need VMS compat. v4.3 (can do v4.2)", 81},
        {"ZIP64, method 12", [](ZipWriter &z, ZipEntry &e) {
             z.zip64_end = true;
             e.method = 12;
             e.needs(45);
         }, "unsupported compression method 12", 81},
        {"ZIP64, encrypted", [](ZipWriter &, ZipEntry &e) { e.with_zip64().encrypted(); },
         "encrypted (not supported)", 81},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ZipWriter z;
        c.shape(z, z.add("m.txt", "member\n"));
        Sandbox box;
        box.write_sfx("self", z.bytes());
        RunResult r = box.run("self", {"-t"});
        EXPECT_EQ(r.status, c.status) << describe(r);
        if (c.line.empty()) {
            EXPECT_EQ(r.out, banner() + tested_ok("m.txt") +
                                 "No errors detected in compressed data of self.\n");
        } else {
            EXPECT_EQ(r.out,
                      banner() + skipping("m.txt", c.line) +
                          "Caution:  zero files tested in self.\n"
                          "1 file skipped because of unsupported compression or encoding.\n");
        }
    }
}

// A local header's ZIP64 block gives the size that bounds the member's data
// when no descriptor follows; with one, the central sizes count.
TEST(Zip64, LocalSizesFromTheLocalBlock)
{
    ZipWriter z;
    z.add("a.txt", text_data(4000, 64)).deflate().with_zip64(ZIP64_CSIZE);
    z.add("b.txt", "bravo\n").with_zip64(ZIP64_USIZE);
    Sandbox box;
    box.write_sfx("self", z.bytes());
    RunResult r = box.run("self", {"-c", "b.txt", "a.txt"});
    EXPECT_EQ(r.status, 0) << describe(r);
    // The stored member ends where its local block says, not 4 GiB later.
    EXPECT_EQ(r.out, banner() + progress("inflat", "a.txt", "", "\n") + z[0].content + "\n" +
                         progress("extract", "b.txt", "", "\n") + "bravo\n\n");
}

struct Damaged {
    const char *what;
    std::string archive;
    int status;
    std::string message;        // somewhere in the output
    std::string still_tested;   // a member that tests OK all the same, or empty
};

// A damaged member "bad.txt" in front of a sound ZIP64 member "good.txt".
std::string with_bad_member(bool zip64_end, void (*damage)(ZipEntry &))
{
    ZipWriter z;
    z.zip64_end = zip64_end;
    damage(z.add("bad.txt", "bad\n"));
    z.add("good.txt", "good\n").with_zip64();
    return z.bytes();
}

// A sound ZIP64 archive with bytes of one of its end records replaced:
// at the given offset into the record that the layout field names.
std::string with_end_damage(size_t ZipLayout::*record, size_t at, const std::string &bytes)
{
    ZipWriter z;
    z.zip64_end = true;
    z.add("good.txt", "good\n").with_zip64();
    ZipLayout lay;
    std::string s = z.bytes(&lay);
    patch(s, lay.*record + at, bytes);
    return s;
}

TEST(Zip64, DamagedRecordsEndSoundly)
{
    const std::string where = "error [self]:  ZIP64 end-of-central-directory ";
    const std::string outside = where + "locator points outside the zipfile\n";
    const std::string count = where + "record damaged (entry count)\n";
    size_t ZipLayout::*const locator = &ZipLayout::zip64_locator;
    size_t ZipLayout::*const record = &ZipLayout::zip64_end;
    const Damaged cases[] = {
        {"locator pointing past the file", with_end_damage(locator, 8, le64(uint64_t(1) << 40)),
         3, outside, ""},
        {"locator offset with the top bit set",
         with_end_damage(locator, 8, le64(uint64_t(1) << 63)), 3, outside, ""},
        {"record without its signature", with_end_damage(record, 0, "PK\x06\x05"), 2,
         where + "record not found\n", ""},
        {"record size too small", with_end_damage(record, 4, le64(43)), 3,
         where + "record damaged (record size)\n", ""},
        {"count the directory cannot hold", with_end_damage(record, 32, le64(2)), 3, count, ""},
        {"count of 2^64 - 1", with_end_damage(record, 32, le64(~uint64_t(0))), 3, count, ""},
        {"plain count disagreeing", with_end_damage(&ZipLayout::end, 10, le16(2)), 3, count, ""},
        {"directory larger than the file", with_end_damage(record, 40, le64(uint64_t(1) << 62)),
         3, where + "record damaged (central directory size)\n", ""},
        {"directory offset past the file", with_end_damage(record, 48, le64(~uint64_t(0))), 3,
         where + "record damaged (central directory offset)\n", ""},
        // The directory is found by the stub compensation, as in a plain
        // archive, and the members then are not.
        {"directory offset one off", with_end_damage(record, 48, le64(1)), 3,
         "file #0:  bad zipfile offset (local header sig)", ""},
        {"central block too short", with_bad_member(false, [](ZipEntry &e) {
             e.with_extra(extra_block(1, "1234")).central.compressed_size = 0xFFFFFFFF;
         }), 2,
         "bad.txt:  ZIP64 extra field missing or too short (central)\n", "good.txt"},
        {"central block missing", with_bad_member(true, [](ZipEntry &e) {
             e.central.local_offset = 0xFFFFFFFF;
         }), 2,
         "bad.txt:  ZIP64 extra field missing or too short (central)\n", "good.txt"},
        {"local block too short", with_bad_member(false, [](ZipEntry &e) {
             e.with_zip64().local.extra = extra_block(1, le64(4));
         }), 2,
         "bad.txt:  ZIP64 extra field missing or too short (local)\n", "good.txt"},
        {"local block missing", with_bad_member(true, [](ZipEntry &e) {
             e.local.compressed_size = 0xFFFFFFFF;
         }), 2,
         "bad.txt:  ZIP64 extra field missing or too short (local)\n", "good.txt"},
    };
    for (const Damaged &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        box.write_sfx("self", c.archive);
        RunResult r = box.run("self", {"-t"});
        EXPECT_EQ(r.status, c.status) << describe(r);
        EXPECT_NE(r.out.find(c.message), std::string::npos) << describe(r);
        if (!c.still_tested.empty()) {
            EXPECT_NE(r.out.find(tested_ok(c.still_tested)), std::string::npos) << describe(r);
        }
        // Extraction ends the same way, and writes nothing of a bad member.
        box.mkdir("work");
        Command cmd = box.stub_command("../self");
        cmd.cwd = box.path("work");
        r = run(cmd);
        EXPECT_EQ(r.status, c.status) << describe(r);
        EXPECT_FALSE(box.exists("work/bad.txt"));
    }
}

// Without a ZIP64 end record and block, saturated values mean what they
// say, as before: a locator standing in front of an end record that
// saturates nothing is not read, and a local size of 0xFFFFFFFF in a plain
// archive is taken as it stands, and reaches into the central directory.
TEST(Zip64, PlainArchivesIgnoreZip64Markers)
{
    ZipWriter z;
    z.add("a.txt", "alpha\n");
    z.before_end = "PK\x06\x07" + le32(0) + le64(0) + le32(1);
    Sandbox box;
    box.write("a.zip", z.bytes());
    RunResult r = box.run("a.zip", {"-t"});
    // The 20 bytes in front of the end record look like a stub's: the
    // directory is found only at its stored offset, which costs status 2
    // without a message.
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_EQ(r.out,
              banner() + tested_ok("a.txt") + "No errors detected in compressed data of a.zip.\n");

    ZipWriter sat;
    sat.add("s.txt", "stored\n");
    sat[0].local.compressed_size = 0xFFFFFFFF;
    box.write_sfx("sat", sat.bytes());
    r = box.run("sat", {"-t"});
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_NE(r.out.find("s.txt runs into the central directory; skipped"), std::string::npos)
        << describe(r);
    EXPECT_EQ(r.out.find("ZIP64"), std::string::npos) << describe(r);
}

TEST(Zip64, StubHoldsNoZip64Signature)
{
    for (const char *sig : {"PK\x06\x06", "PK\x06\x07"})
        EXPECT_EQ(stub_bytes().find(sig), std::string::npos) << "signature " << int(sig[3]);
}

// Byte ranges of the fixture that hold ZIP64 values: the ZIP64 end record,
// the locator, the end record, and every 0x0001 block.
std::vector<std::pair<size_t, size_t>> zip64_fields(const std::string &s, const ZipLayout &lay)
{
    std::vector<std::pair<size_t, size_t>> ranges = {
        {lay.zip64_end, 56}, {lay.zip64_locator, 20}, {lay.end, 22}};
    for (size_t at = 0; (at = s.find(std::string("\x01\x00", 2), at)) != std::string::npos; at++) {
        size_t n = (uint8_t)s[at + 2] | (uint8_t)s[at + 3] << 8;
        if ((n == 8 || n == 16 || n == 24) && at + 4 + n <= s.size())
            ranges.push_back({at, 4 + n});
    }
    return ranges;
}

std::vector<std::string> cuts_and_damage(const std::string &archive, const ZipLayout &lay)
{
    std::vector<std::string> all;
    // Cuts at every byte of the trailing records.
    for (size_t n = lay.zip64_end; n < archive.size(); n++)
        all.push_back(archive.substr(0, n));
    // Seeded damage to the ZIP64 fields: a byte, or an edge value over a
    // 2-, 4- or 8-byte field.
    const auto ranges = zip64_fields(archive, lay);
    const uint64_t edges[] = {0, 1, 45, 46, 0xFFFF, 0xFFFFFFFF, 0x100000000, archive.size(),
                              archive.size() - 1, lay.central, uint64_t(INT64_MAX),
                              uint64_t(1) << 63, ~uint64_t(0), ~uint64_t(0) - 55};
    std::mt19937 rng(64);
    auto below = [&](size_t n) { return (size_t)(rng() % n); };
    while (all.size() < archive.size() - lay.zip64_end + 600) {
        std::string s = archive;
        const auto &[start, len] = ranges[below(ranges.size())];
        if (below(3) == 0) {
            size_t at = start + below(len);
            s[at] = (char)(s[at] ^ (1 + below(255)));
        } else {
            const size_t widths[] = {2, 4, 8};
            size_t width = std::min(widths[below(3)], len);
            size_t at = start + below(len - width + 1);
            uint64_t v = edges[below(std::size(edges))];
            for (size_t i = 0; i < width; i++)
                s[at + i] = (char)(v >> (8 * i));
        }
        if (s != archive)
            all.push_back(s);
    }
    return all;
}

class Zip64Sweep : public ::testing::TestWithParam<bool> {};

// Every run over a damaged ZIP64 archive ends by itself with a documented
// status, without a sanitizer report, and writes nothing outside its
// directory; in test mode, and extracting.
TEST_P(Zip64Sweep, EveryRunEndsCleanly)
{
    const bool extract = GetParam();
    ZipLayout lay;
    const std::string archive = zip64_fixture().bytes(&lay);
    const std::vector<std::string> cases = cuts_and_damage(archive, lay);
    Sandbox box;
    std::map<int, size_t> statuses;
    size_t failures = 0;
    for (size_t i = 0; i < cases.size() && failures < 10; i++) {
        const SweepRun s = run_damaged(box, cases[i], extract);
        statuses[s.result.status]++;
        if (!s.trouble.empty()) {
            failures++;
            ADD_FAILURE() << "case " << i << " (" << cases[i].size() << " bytes): " << s.trouble
                          << describe(s.result);
        }
    }
    printf("ZIP64 sweep, %s: %zu runs; statuses", extract ? "extract" : "test", cases.size());
    for (const auto &[status, n] : statuses)
        printf(" %d x%zu", status, n);
    printf("\n");
    EXPECT_GT(statuses.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Zip64, Zip64Sweep, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "extract" : "test");
                         });

}  // namespace
