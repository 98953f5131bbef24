// Finding the archive: the program's own file, the end record's backward
// search and its block edges, the stub-size compensation and its fallbacks,
// and files past 2 GiB.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/runner.h"
#include "support/texts.h"
#include "support/zip_writer.h"

using namespace kvt;

namespace {

const char kNoEnd[] = "  End-of-central-directory signature not found.\n";

std::string lines_of_length(size_t n)
{
    std::string s;
    while (s.size() < n)
        s += "comment line " + std::to_string(s.size()) + "\n";
    s.resize(n);
    if (n)
        s[n - 1] = '\n';
    return s;
}

ZipWriter one_member()
{
    ZipWriter z;
    z.add("a.txt", "alpha\n");
    return z;
}

TEST(Locate, BareNameFromAnotherDirectoryCannotFindItself)
{
    Sandbox box;
    box.mkdir("bin");
    box.mkdir("work");
    box.write_sfx("bin/app", one_member().bytes());
    Command r;
    r.exe = "app";  // found through PATH, so the first word holds no directory
    r.args = {"-t"};
    r.env = {"TZ=UTC", "PATH=" + box.path("bin") + ":/usr/bin:/bin"};

    r.cwd = box.path("work");
    RunResult elsewhere = run(r);
    EXPECT_EQ(elsewhere.status, 9) << describe(elsewhere);
    EXPECT_EQ(elsewhere.out, banner() + "karvex:  can't find myself! [app]\n");
    EXPECT_EQ(elsewhere.err, "");

    // The same start from the program's own directory finds the file.
    r.cwd = box.path("bin");
    RunResult home = run(r);
    EXPECT_EQ(home.status, 0) << describe(home);
    EXPECT_EQ(home.out, banner() + tested_ok("a.txt") +
                            "No errors detected in compressed data of app.\n");
}

TEST(Locate, MissingFileCannotFindItself)
{
    Sandbox box;
    RunResult r = box.run("gone.zip", {"-t"});
    EXPECT_EQ(r.status, 9) << describe(r);
    // In test mode every message goes to standard output.
    EXPECT_EQ(r.out, banner() + "karvex:  can't find myself! [gone.zip]\n");
    EXPECT_EQ(r.err, "");

    r = box.run("gone.zip");
    EXPECT_EQ(r.status, 9) << describe(r);
    EXPECT_EQ(r.out, banner());
    EXPECT_EQ(r.err, "karvex:  can't find myself! [gone.zip]\n");
}

TEST(Locate, UnreadableFileReportsTheOpenAndCannotFindItself)
{
    Sandbox box;
    chmod(box.dir().c_str(), 0755);
    box.write("locked.zip", one_member().bytes(), 0);
    Command r = box.stub_command("locked.zip");
    r.unprivileged = true;  // root would open it anyway
    // The build tree may be closed to the unprivileged user: run a copy.
    r.exe = box.write("karvex", stub_bytes(), 0755);
    RunResult res = run(r);
    EXPECT_EQ(res.status, 9) << describe(res);
    EXPECT_EQ(res.out, banner());
    EXPECT_EQ(res.err,
              "error:  can't open zipfile [ locked.zip ]\n"
              "karvex:  can't find myself! [locked.zip]\n");
}

TEST(Locate, DirectoryAsArchiveEndsWithStatus9Silently)
{
    Sandbox box;
    box.mkdir("d.zip");
    RunResult r = box.run("d.zip");
    EXPECT_EQ(r.status, 9) << describe(r);
    EXPECT_EQ(r.out, banner());
    EXPECT_EQ(r.err, "");
}

TEST(Locate, EmptyArchiveAloneOrBehindAnyStubWarns)
{
    // Stub sizes around the block size and the search range; 0 is the bare
    // 22-byte record.
    for (size_t stub : {0, 1, 100, 8169, 8170, 8171, 8192, 8200, 66000, 100000}) {
        SCOPED_TRACE(stub);
        Sandbox box;
        box.write("e.zip", std::string(stub, 'x') + empty_archive());
        RunResult r = box.run("e.zip");
        EXPECT_EQ(r.status, 1) << describe(r);
        EXPECT_EQ(r.out, banner());
        EXPECT_EQ(r.err, "warning [e.zip]:  zipfile is empty\n");
    }
    Sandbox box;
    box.write_sfx("app", empty_archive());
    RunResult r = box.run("app");
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.out, banner());
    EXPECT_EQ(r.err, "warning [app]:  zipfile is empty\n");
}

TEST(Locate, NoEndRecordInTheSearchedRange)
{
    std::string record_too_far = std::string(32767, 'x') + empty_archive();
    record_too_far.resize(100000, 'x');
    const struct {
        const char *what;
        std::string file;
    } cases[] = {
        {"empty file", ""},
        {"shorter than a record", std::string("PK\5\6", 4) + std::string(17, '\0')},
        {"one block of junk", std::string(3000, 'x')},
        {"many blocks of junk", std::string(100000, 'x')},
        {"record one byte below the searched range", record_too_far},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        box.write("j.zip", c.file);
        RunResult r = box.run("j.zip");
        EXPECT_EQ(r.status, 2) << describe(r);
        EXPECT_EQ(r.out, banner());
        EXPECT_EQ(r.err, kNoEnd);
        r = box.run("j.zip", {"-q"});
        EXPECT_EQ(r.status, 2) << describe(r);
        EXPECT_EQ(r.out, banner());
        EXPECT_EQ(r.err, "[j.zip]\n" + std::string(kNoEnd));
    }
}

TEST(Locate, RecordAtTheLowestSearchedByteIsFound)
{
    // 100000 bytes: the tail of 1696 bytes and 8 blocks below it are
    // searched, down to offset 32768.
    std::string file = std::string(32768, 'x') + empty_archive();
    file.resize(100000, 'x');
    Sandbox box;
    box.write("j.zip", file);
    RunResult r = box.run("j.zip");
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.err, "warning [j.zip]:  zipfile is empty\n");
}

TEST(Locate, EndRecordAtBlockEdgesIsFound)
{
    // The record starts `before` bytes below the block boundary at block *
    // 8192. Without a comment the file's tail is 22 - before bytes: 19 to 21
    // need the tail's first bytes as hold bytes, 18 is not read at all. With
    // a comment the record straddles two full blocks.
    const struct {
        int block, before;
        size_t comment;
    } cases[] = {
        {1, 0, 0}, {1, 1, 0}, {1, 2, 0}, {1, 3, 0}, {1, 4, 0},
        {2, 1, 9000}, {2, 3, 9000}, {3, 2, 20000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "block " << c.block << ", " << c.before
                                        << " bytes before, comment " << c.comment);
        ZipWriter z = one_member();
        z.comment = lines_of_length(c.comment);
        ZipLayout lay;
        const std::string archive = z.bytes(&lay);
        const size_t record = size_t(c.block) * 8192 - size_t(c.before);
        ASSERT_GT(record, lay.end);
        Sandbox box;
        box.write("s.zip", std::string(record - lay.end, 'x') + archive);
        ASSERT_EQ(read_file(box.path("s.zip")).substr(record, 4), std::string("PK\5\6", 4));
        RunResult r = box.run("s.zip", {"-t"});
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(r.out, banner() + z.comment + tested_ok("a.txt") +
                             "No errors detected in compressed data of s.zip.\n");
        EXPECT_EQ(r.err, "");
    }
}

// How the archive is put behind its stub.
enum class Front { none, junk, stub };

std::string assemble(Front front, ZipWriter z, int64_t *front_size)
{
    const size_t n = front == Front::none ? 0 : front == Front::junk ? 5000
                                                                     : stub_bytes().size();
    *front_size = int64_t(n);
    std::string head = front == Front::stub ? stub_bytes() : std::string(n, 'x');
    return head + z.bytes();
}

TEST(Locate, EndRecordBeforeWhereTheDirectoryEndsReportsMissingBytes)
{
    // Written for a 100-byte stub that is no longer there.
    ZipWriter z = one_member();
    z.add("b.txt", "beta\n").deflate();
    z.offset_bias = 100;
    z.cd_offset_bias = 100;
    Sandbox box;
    box.write("m.zip", z.bytes());
    RunResult r = box.run("m.zip", {"-p"});
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_EQ(r.out, "alpha\nbeta\n");
    EXPECT_EQ(r.err, "error [m.zip]:  missing 100 bytes in zipfile\n"
                     "  (attempting to process anyway)\n");
}

TEST(Locate, NullDirectoryOffsetIsReplacedAndReported)
{
    for (Front front : {Front::none, Front::junk, Front::stub}) {
        SCOPED_TRACE(int(front));
        ZipWriter z = one_member();
        z.add("b.txt", "beta\n").deflate();
        z.cd_offset = 0;
        int64_t n = 0;
        assemble(front, z, &n);
        z.offset_bias = n;  // the local offsets count the stub
        Sandbox box;
        box.write("n.zip", assemble(front, z, &n));
        RunResult r = box.run("n.zip", {"-p"});
        EXPECT_EQ(r.status, 2) << describe(r);
        EXPECT_EQ(r.out, "alpha\nbeta\n");
        EXPECT_EQ(r.err, "error [n.zip]:  NULL central directory offset\n"
                         "  (attempting to process anyway)\n");
    }
}

TEST(Locate, DirectoryFoundOnlyWithoutCompensationIsASilentError)
{
    // Junk between the directory and the end record makes the compensated
    // position wrong; the stored offset itself is right.
    for (Front front : {Front::none, Front::stub}) {
        SCOPED_TRACE(int(front));
        ZipWriter z = one_member();
        z.add("b.txt", "beta\n").deflate();
        z.before_end = std::string(37, 'j');
        int64_t n = 0;
        assemble(front, z, &n);
        z.offset_bias = n;
        z.cd_offset_bias = n;
        Sandbox box;
        box.write("u.zip", assemble(front, z, &n));
        RunResult r = box.run("u.zip", {"-p"});
        EXPECT_EQ(r.status, 2) << describe(r);
        EXPECT_EQ(r.out, "alpha\nbeta\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(Locate, DirectoryFoundNowhereIsSevere)
{
    for (Front front : {Front::none, Front::junk, Front::stub}) {
        SCOPED_TRACE(int(front));
        ZipWriter z = one_member();
        z[0].central.signature = std::string("PK\1\3", 4);
        int64_t n = 0;
        Sandbox box;
        box.write("c.zip", assemble(front, z, &n));
        RunResult r = box.run("c.zip", {"-p"});
        EXPECT_EQ(r.status, 3) << describe(r);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "error [c.zip]:  start of central directory not found;\n"
                         "  zipfile corrupt.\n" + std::string(kReportMsg));
    }
}

// Records whose fixed part runs past the end of the file: the part that is
// there must not be decoded together with whatever the rest of the buffer
// held. Both signatures stand near the end of the archive comment; the
// central one is found through the fallback to the stored offset.
TEST(Locate, RecordsCutByTheFileEndArePrematureEnds)
{
    // 148 bytes: the end record at 0, its comment up to the file's end; the
    // directory offset points at a central signature 16 bytes before it.
    ZipWriter central;
    central.entries_this_disk = 1;
    central.entries_total = 1;
    central.cd_size = 0;
    central.cd_offset = 128;
    central.comment = std::string(106, 'c') + std::string("PK\1\2", 4) + std::string(16, 'x');
    const std::string central_bytes = central.bytes();
    ASSERT_EQ(central_bytes.size(), 148u);

    // A sound directory whose one entry points at a local signature ten
    // bytes before the end of the comment.
    ZipWriter local;
    local.add("a.txt", "alpha\n").write_local = false;
    local.comment = std::string(20, 'c') + std::string("PK\3\4", 4) + std::string(10, 'x');
    ZipLayout layout;
    local.bytes(&layout);
    local[0].central.local_offset = uint32_t(layout.end + 22 + 20);
    const std::string local_bytes = local.bytes();

    // An end signature 15 bytes before the end of a file one block and ten
    // bytes long: the last block is too short to be searched on its own.
    std::string end_bytes(8202, 'e');
    end_bytes.replace(8187, 4, std::string("PK\5\6", 4));

    struct Case {
        const char *name;
        std::string archive;
        std::string out;  // behind the banner
    };
    const Case cases[] = {
        {"central", central_bytes,
         "error [r.zip]:  missing 128 bytes in zipfile\n  (attempting to process anyway)\n"
         "At least one error was detected in r.zip.\n"},
        {"local", local_bytes,
         "file #0:  bad local header\nAt least one error was detected in r.zip.\n"},
        {"end", end_bytes, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        box.write("r.zip", c.archive);
        RunResult r = box.run("r.zip", {"-tq"});
        EXPECT_EQ(r.status, 51) << describe(r);
        EXPECT_EQ(r.out, banner() + c.out) << describe(r);
        EXPECT_EQ(r.err, "");
    }
}

TEST(Locate, LocalOffsetsThatAlreadyCountTheStubAreRecompensated)
{
    // The directory offset is relative to the archive, the local offsets
    // count the stub as well. The second member is big enough that the
    // doubly compensated first offset still lies inside the file.
    const int64_t stub = int64_t(stub_bytes().size());
    ZipWriter z = one_member();
    z.add("big.bin", std::string(size_t(stub) + 10000, 'z'));
    z.add("c.txt", "gamma\n");
    z.offset_bias = stub;
    Sandbox box;
    box.write_sfx("app", z.bytes());
    RunResult r = box.run("app", {"-t"});
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_EQ(r.out, banner() + "file #0:  bad zipfile offset (local header sig):  " +
                         std::to_string(2 * stub) + "\n" +
                         "  (attempting to re-compensate)\n" + tested_ok("a.txt") +
                         tested_ok("big.bin") + tested_ok("c.txt") +
                         "At least one error was detected in app.\n");
    EXPECT_EQ(r.err, "");
}

TEST(Locate, FilesPastTwoAndFourGibibytesAreFound)
{
    // Stub, a sparse hole, then the archive: only the ends take disk space.
    for (int64_t pad : {(int64_t(1) << 31) + 4096 + 7, (int64_t(1) << 32) + 100}) {
        SCOPED_TRACE(pad);
        ZipWriter z = one_member();
        z.add("b.txt", std::string(100000, 'b')).deflate(9);
        const std::string archive = z.bytes();
        Sandbox box;
        const std::string path = box.write("big", stub_bytes(), 0755);
        int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, pad), 0);
        ASSERT_EQ(pwrite(fd, archive.data(), archive.size(), pad), ssize_t(archive.size()));
        close(fd);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        ASSERT_EQ(st.st_size, pad + int64_t(archive.size()));
        if (int64_t(st.st_blocks) * 512 > (int64_t(64) << 20))
            GTEST_SKIP() << "the temporary file system does not keep files sparse";

        Command run_big;
        run_big.exe = "./big";
        run_big.cwd = box.dir();
        run_big.args = {"-t"};
        RunResult r = run(run_big);
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(r.out, banner() + tested_ok("a.txt") + tested_ok("b.txt") +
                             "No errors detected in compressed data of ./big.\n");
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
