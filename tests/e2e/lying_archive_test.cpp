// Archives that lie about their members: data that goes on past the
// declared size, central entries whose data overlap, a link standing where
// -n, -u or -f look for a file, and a local header naming a method the
// central entry did not. Each ends soundly: output bounded, overlapping
// members refused, the link counted as a file, the old file kept.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/extract_box.h"
#include "support/runner.h"
#include "support/test_data.h"
#include "support/texts.h"
#include "support/zip_writer.h"

using namespace kvt;

namespace {

const std::string kOkName = "z.txt";
const std::string kOk = "harmless\n";

std::string too_much(const std::string &name, uint32_t declared)
{
    return "  error:  " + name + ":  more data than the declared size of " +
           std::to_string(declared) + " bytes\n";
}

std::string summary_error(const ExtractBox &box)
{
    return "At least one error was detected in " + box.sfx() + ".\n";
}

// A member whose data give more than its headers declare: what is written
// stops at the declared size, the member is damaged (status 2), and the
// members after it are extracted as usual.
TEST(LyingArchive, OutputStopsAtTheDeclaredSize)
{
    const std::string big = text_data(1 << 20, 1);
    const struct {
        const char *what;
        bool deflated;
        uint32_t declared;
    } cases[] = {
        {"deflated, 1 MiB declared as 100 bytes", true, 100},
        {"stored, 1 MiB declared as 100 bytes", false, 100},
        {"deflated, one byte past a window and a half", true, 49151},
        {"deflated, declared empty", true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ZipWriter z;
        ZipEntry &e = z.add("big.txt", big);
        if (c.deflated)
            e.deflate(9);
        e.local.uncompressed_size = e.central.uncompressed_size = c.declared;
        z.add(kOkName, kOk);
        ExtractBox box(z.bytes());
        RunResult r = box.run();
        EXPECT_EQ(r.status, 2) << describe(r);
        EXPECT_EQ(r.out, banner() + progress(c.deflated ? "inflat" : "extract", "big.txt") +
                             extracted(kOkName));
        EXPECT_EQ(r.err, "\n" + too_much("big.txt", c.declared));
        EXPECT_EQ(box.tree(), file_line("big.txt", 0644, big.substr(0, c.declared)) +
                                  file_line(kOkName, 0644, kOk));

        // Quietly the message stands alone, naming the member; the file
        // of the first run is not replaced by this one's cut output.
        r = box.run({"-qo"});
        EXPECT_EQ(r.status, 2) << describe(r);
        EXPECT_EQ(r.out, banner());
        EXPECT_EQ(r.err, too_much("big.txt", c.declared) +
                             "warning:  big.txt not replaced; the old file was kept\n");

        // To standard output the same bound holds.
        r = box.run({"-p", "big.txt"});
        EXPECT_EQ(r.status, 2) << describe(r);
        EXPECT_EQ(r.out, big.substr(0, c.declared));
    }
}

// Testing stops decoding at the declared size too: a stream whose later
// part is not Deflate at all is never read that far.
TEST(LyingArchive, TestModeStopsDecodingAtTheDeclaredSize)
{
    // A non-final stored block of 64 KiB, then a block of the reserved
    // type 3.
    const std::string block(65535, 'x');
    const std::string data = std::string("\x00", 1) + le16(65535) + le16(0) + block + "\x07";
    const struct {
        uint32_t declared;
        std::string verdict;
    } cases[] = {
        {1000, "\n" + too_much("bomb.bin", 1000)},
        // Declared as large as the good part: the reserved block is read.
        {65535, "\n  error:  invalid compressed data to inflate\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.declared);
        ZipWriter z;
        ZipEntry &e = z.add("bomb.bin", block.substr(0, c.declared));
        e.method = 8;
        e.data = data;
        e.local.uncompressed_size = e.central.uncompressed_size = c.declared;
        ExtractBox box(z.bytes());
        RunResult r = box.run({"-t"});
        EXPECT_EQ(r.status, 2) << describe(r);
        EXPECT_EQ(r.out, banner() + progress("test", "bomb.bin") + c.verdict + summary_error(box));
    }
}

// Central entries whose local header and data share bytes with another
// entry's, or with the central directory, are refused one by one; members
// that tile the archive go on as usual.
TEST(LyingArchive, OverlappingMembersAreRefused)
{
    const std::string refused = " overlaps another member; skipped\n";

    {
        SCOPED_TRACE("three entries naming one local header");
        ZipWriter z;
        ZipLayout layout;
        z.add("one.txt", text_data(5000, 1)).deflate();
        z.add(kOkName, kOk);
        z.bytes(&layout);
        ZipEntry &two = z.add("one.txt");
        two = z[0];
        two.write_local = false;
        two.central.local_offset = (uint32_t)layout.local[0];
        ZipEntry &three = z.add("one.txt");
        three = two;
        ExtractBox box(z.bytes());
        for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"-t"}}) {
            RunResult r = box.run(args);
            EXPECT_EQ(r.status, 2) << describe(r);
            const std::string err = "error:  one.txt" + refused;
            if (args.empty()) {
                EXPECT_EQ(r.out, banner() + extracted(kOkName));
                EXPECT_EQ(r.err, err + err + err);
                EXPECT_EQ(box.tree(), file_line(kOkName, 0644, kOk));
            } else {
                EXPECT_EQ(r.out,
                          banner() + err + tested_ok(kOkName) + err + err + summary_error(box));
            }
        }
    }
    {
        // The outer member's data hold the inner member's local header and
        // data, as in an archive that quotes its own members: only the
        // outer one shares bytes with another entry's start.
        SCOPED_TRACE("a member inside another one's data");
        ZipWriter inner;
        inner.add("inner.txt", "inner\n");
        inner.write_end = false;
        inner[0].write_central = false;
        const std::string quoted = inner.bytes();

        ZipWriter z;
        z.add("outer.bin", quoted);
        ZipEntry &in = z.add("inner.txt", "inner\n");
        in.write_local = false;
        in.central.local_offset = 30 + 9;  // behind outer.bin's local header
        z.add(kOkName, kOk);
        ExtractBox box(z.bytes());
        RunResult r = box.run();
        EXPECT_EQ(r.status, 2) << describe(r);
        EXPECT_EQ(r.out, banner() + extracted("inner.txt") + extracted(kOkName));
        EXPECT_EQ(r.err, "error:  outer.bin" + refused);
        EXPECT_EQ(box.tree(),
                  file_line("inner.txt", 0644, "inner\n") + file_line(kOkName, 0644, kOk));
    }
    {
        SCOPED_TRACE("data running into the central directory");
        ZipWriter z;
        z.add(kOkName, kOk);
        ZipEntry &e = z.add("long.bin", "short data");
        e.local.compressed_size = 10 + 40;
        ExtractBox box(z.bytes());
        RunResult r = box.run();
        EXPECT_EQ(r.status, 2) << describe(r);
        EXPECT_EQ(r.out, banner() + extracted(kOkName));
        EXPECT_EQ(r.err, "error:  long.bin runs into the central directory; skipped\n");
        EXPECT_EQ(box.tree(), file_line(kOkName, 0644, kOk));
    }
}

// An entry whose local offset falls inside another member's data, where no
// local header stands, names no member: the member around it is not
// refused for it, also when the offsets need the stub compensation undone.
TEST(LyingArchive, EntryWithoutALocalHeaderOverlapsNothing)
{
    const std::string big = text_data(3000, 4);
    for (bool recompensate : {false, true}) {
        SCOPED_TRACE(recompensate ? "offsets that need re-compensation" : "plain offsets");
        ZipWriter z;
        // Local offsets that count the stub in front, the directory's not;
        // the padding puts the doubly compensated offsets inside the file.
        if (recompensate) {
            z.offset_bias = (int64_t)stub_bytes().size();
            z.before_central = std::string(stub_bytes().size() + 8192, 'p');
        }
        z.add("big.txt", big);
        z.add(kOkName, kOk);
        ZipEntry &ghost = z.add("ghost", "ghost\n");
        ghost.write_local = false;
        ghost.central.local_offset = (uint32_t)(z.offset_bias + 30 + 7 + 1000);
        ExtractBox box(z.bytes());
        RunResult r = box.run();
        EXPECT_EQ(r.err.find("overlaps"), std::string::npos) << describe(r);
        EXPECT_NE(r.err.find("file #2:  bad zipfile offset (local header sig)"),
                  std::string::npos)
            << describe(r);
        EXPECT_NE(r.out.find(extracted("big.txt")), std::string::npos) << describe(r);
        EXPECT_EQ(box.tree(), file_line("big.txt", 0644, big) + file_line(kOkName, 0644, kOk));
    }
}

// When the list of entry starts cannot be held, the archive is refused with
// the memory error: nothing is extracted or tested unchecked.
TEST(LyingArchive, OverlapCheckWithoutMemoryRefusesTheArchive)
{
    if (!emulator_words().empty())
        GTEST_SKIP() << "an emulator's address space is not the stub's";
    // The 5 MiB below is measured for this tree's own stub: a static one
    // starts in far less, and the list then fits.
    if (getenv("KARVEX_TEST_STUB"))
        GTEST_SKIP() << "another stub's footprint is not this build's";
    // 300,000 central entries naming one member: the list needs megabytes.
    ZipWriter z;
    z.add("one.txt", "one\n");
    z.zip64_end = true;
    ZipLayout layout;
    z.bytes(&layout);
    for (int i = 0; i < 300000; i++) {
        ZipEntry &e = z.add("one.txt");
        e = z[0];
        e.write_local = false;
        e.central.local_offset = (uint32_t)layout.local[0];
    }
    Sandbox box;
    box.write_sfx("sfx", z.bytes());
    // Room for the stub itself, 5 MiB of address space; the list does not
    // fit as well.
    Command cmd = box.stub_command("sfx");
    cmd.exe = "/bin/sh";
    cmd.argv0 = "sh";
    cmd.args = {"-c", "ulimit -v 5120 && exec \"$0\" -h", box.path("sfx")};
    if (run(cmd).status != 0)
        GTEST_SKIP() << "this build of the stub does not start in 5 MiB (a sanitizer)";
    cmd.args = {"-c", "ulimit -v 5120 && exec \"$0\" -t", box.path("sfx")};
    RunResult r = run(cmd);
    EXPECT_EQ(r.status, 4) << r.out.substr(0, 500) << r.err.substr(0, 500);
    EXPECT_EQ(r.out.find("testing:"), std::string::npos) << r.out.substr(0, 500);
    EXPECT_NE(r.out.find("error:  not enough memory to check where the members lie\n"),
              std::string::npos)
        << r.out.substr(0, 500);
}

// A symbolic link at the member's path is a file standing there, whether or
// not its target exists: -n and -u leave it, -f compares its own time, and
// without either the question is asked.
TEST(LyingArchive, LinkAtThePathCountsAsAFile)
{
    ZipWriter z;
    z.add("l", "member\n").time(2020, 6, 15, 12, 0, 0);
    const struct {
        const char *what;
        std::vector<std::string> args;
        int64_t link_time;
        int status;
        std::string out, err;
        bool replaced;
    } cases[] = {
        {"-n", {"-n"}, utc_time(2019, 1, 1, 0, 0, 0), 0, banner(), "", false},
        {"-u, link newer", {"-u"}, utc_time(2021, 1, 1, 0, 0, 0), 0, banner(), "", false},
        {"-f, link newer", {"-f"}, utc_time(2021, 1, 1, 0, 0, 0), 0, banner(), "", false},
        {"-f -o, link older",
         {"-f", "-o"},
         utc_time(2019, 1, 1, 0, 0, 0),
         0,
         banner() + extracted("l"),
         "",
         true},
        {"no option",
         {},
         utc_time(2019, 1, 1, 0, 0, 0),
         1,
         banner(),
         "replace l? [y]es, [n]o, [A]ll, [N]one, [r]ename:  NULL\n(assuming [N]one)\n",
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ExtractBox box(z.bytes());
        ASSERT_EQ(symlink("nowhere", box.out("l").c_str()), 0);
        struct timespec t[2] = {{(time_t)c.link_time, 0}, {(time_t)c.link_time, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, box.out("l").c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
        RunResult r = box.run(c.args);
        EXPECT_EQ(r.status, c.status) << describe(r);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(box.tree(),
                  c.replaced ? file_line("l", 0644, "member\n") : link_line("l", "nowhere"));
        EXPECT_FALSE(path_exists(box.out("nowhere")));
    }
}

// A local header naming a method the central entry did not: the member
// cannot be decoded, so the file it would replace stays, and none is left
// where there was none.
TEST(LyingArchive, UndecodableMemberLeavesTheOldFile)
{
    ZipWriter z;
    z.add("a.txt", "new\n").deflate().local.method = 12;
    z.add("b.txt", "new b\n").local.method = 99;
    z.add(kOkName, kOk);
    ExtractBox box(z.bytes());
    write_file(box.out("a.txt"), "old\n");
    RunResult r = box.run({"-o"});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.out, banner() + extracted(kOkName));
    EXPECT_EQ(r.err, "a.txt:  unknown compression method\nb.txt:  unknown compression method\n");
    EXPECT_EQ(box.tree(), file_line("a.txt", 0644, "old\n") + file_line(kOkName, 0644, kOk));
}

}  // namespace
