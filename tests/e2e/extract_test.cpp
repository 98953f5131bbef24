// Extraction to disk: member names to paths (-j, -f), directories made on
// the way and from directory entries, permission bits, time stamps, links,
// and the directory attributes that wait for the end of the run.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "support/extract_box.h"
#include "support/runner.h"
#include "support/texts.h"
#include "support/zip_writer.h"

using namespace kvt;

namespace {

// Shared by the nested-name and junked-paths tests as member content and as the content expected
// on disk.
const std::string kReadme = "read me\n";

TEST(Extract, NestedNameWithAndWithoutPaths)
{
    // The archive has no entries for docs/ and docs/a/, so both directories must be made on the
    // way. They come out as 0755, while the file takes its stored 0640.
    ZipWriter z;
    z.add("docs/a/readme.txt", kReadme).unix_mode(0100640).time(2001, 2, 3, 4, 5, 6);
    const struct {
        std::vector<std::string> args;
        // Guards the time check below: under -f nothing lands on disk, so there is no file to ask
        // for its time.
        std::string path;   // where the member lands, or empty
        std::string tree;
        std::string out;
    } cases[] = {
        {{},
         "docs/a/readme.txt",
         dir_line("docs", 0755) + dir_line("docs/a", 0755) +
             file_line("docs/a/readme.txt", 0640, kReadme),
         banner() + extracted("docs/a/readme.txt")},
        {{"-j"}, "readme.txt", file_line("readme.txt", 0640, kReadme),
         banner() + extracted("readme.txt")},
        // Freshening makes nothing new, neither the file nor its directories.
        {{"-f"}, "", "", banner()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no options" : c.args[0]);
        // A fresh box for each case keeps earlier output away. The -f case depends on it, because
        // a readme.txt left by the case before could be freshened instead of skipped.
        ExtractBox box(z.bytes());
        RunResult r = box.run(c.args);
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(box.tree(), c.tree);
        if (!c.path.empty()) {
            EXPECT_EQ(lstat_of(box.out(c.path)).st_mtime, utc_time(2001, 2, 3, 4, 5, 6));
        }
    }
}

// A version is a semicolon followed by nothing but digits up to the end of the last component, and
// no digits at all also counts. So "a;" becomes "a", "x;1a" stays whole, and "dir;1/f;2" loses
// only the ";2".
TEST(Extract, NamesAreMappedToLocalPaths)
{
    const struct {
        const char *what;
        // The raw bytes stored in the archive. The DEL row splits its literal because c is a hex
        // digit and would otherwise be read as part of the \x7f escape.
        std::string name;
        std::vector<std::string> args;
        std::string shown;   // on the progress line
        std::string tree;
    } cases[] = {
        {"version suffix dropped", "FILE.TXT;12", {}, "FILE.TXT", file_line("FILE.TXT", 0644, "m")},
        {"empty version dropped", "a;", {}, "a", file_line("a", 0644, "m")},
        {"version kept with -V", "FILE.TXT;12", {"-V"}, "FILE.TXT;12",
         file_line("FILE.TXT;12", 0644, "m")},
        {"not a version", "a;b", {}, "a;b", file_line("a;b", 0644, "m")},
        {"digits then more", "x;1a", {}, "x;1a", file_line("x;1a", 0644, "m")},
        {"directories keep theirs", "dir;1/f;2", {}, "dir;1/f",
         dir_line("dir;1", 0755) + file_line("dir;1/f", 0644, "m")},
        {"tab and DEL dropped", "a\tb\x7f" "c", {}, "abc", file_line("abc", 0644, "m")},
        {"tab kept behind Ctrl-V", "a\x16\tb", {}, "a^Ib", file_line("a\tb", 0644, "m")},
        {"escape kept behind Ctrl-V, shown filtered", "d\x16\x1b/f", {}, "d^[/f",
         dir_line("d\x1b", 0755) + file_line("d\x1b/f", 0644, "m")},
        {"high bytes kept", "caf\xc3\xa9", {}, "caf\xc3\xa9", file_line("caf\xc3\xa9", 0644, "m")},
        {"-j keeps the last component", "a/b/c.txt", {"-j"}, "c.txt", file_line("c.txt", 0644, "m")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ZipWriter z;
        // No mode is set, so the 0644 in the expected trees is what a member gets from the
        // writer's defaults.
        z.add(c.name, "m");
        ExtractBox box(z.bytes());
        RunResult r = box.run(c.args);
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(r.out, banner() + extracted(c.shown));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(box.tree(), c.tree);
    }
}

TEST(Extract, JunkedPathsLeaveDirectoryEntriesOut)
{
    ZipWriter z;
    // Under -j directory entries are passed over without a "creating" line and without an error.
    // The expected tree holds just the file, so a docs directory made by mistake would fail the
    // comparison.
    z.add_dir("docs/").unix_mode(040700);
    z.add_dir("docs/a/").unix_mode(040700);
    z.add("docs/a/readme.txt", kReadme);
    ExtractBox box(z.bytes());
    RunResult r = box.run({"-j"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, banner() + extracted("readme.txt"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.tree(), file_line("readme.txt", 0644, kReadme));
}

TEST(Extract, DirectoryEntryIsAnnouncedAndGetsItsModeAndTimeAfterItsContents)
{
    ZipWriter z;
    // 0750 differs from the 0755 that directories made on the way receive, so the tree shows that
    // the stored mode was really applied.
    z.add_dir("docs/").unix_mode(040750).time(1999, 12, 31, 23, 59, 58);
    z.add("docs/x.txt", "x\n");
    // One -q drops the progress lines and keeps the banner, -qq drops the banner as well. What
    // ends up on disk is the same in the three cases.
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{}, banner() + "   creating: docs/\n" + extracted("docs/x.txt")},
        {{"-q"}, banner()},
        {{"-qq"}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no options" : c.args[0]);
        ExtractBox box(z.bytes());
        RunResult r = box.run(c.args);
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(box.tree(), dir_line("docs", 0750) + file_line("docs/x.txt", 0644, "x\n"));
        // Writing x.txt touched the directory; its own time came after.
        EXPECT_EQ(lstat_of(box.out("docs")).st_mtime, utc_time(1999, 12, 31, 23, 59, 58));
    }
}

TEST(Extract, PermissionBitsFollowTheHostOfTheMember)
{
    const struct {
        const char *name;
        uint8_t host;
        // A Unix mode sits in the upper half, the DOS attribute bits in the low byte. A plain DOS
        // file starts from 0666 and loses 022, giving 0644; with bit 0x01 set it starts from 0444,
        // which the mask leaves alone. In the Amiga row the 5 is r-x, repeated for owner, group
        // and others: 0555.
        uint32_t external_attr;
        unsigned mode;
    } cases[] = {
        {"rwxr-xr-x", 3, unix_attr(0100755), 0755},
        {"private", 3, unix_attr(0100600), 0600},
        {"read-only", 3, unix_attr(0100444), 0444},
        {"no-bits", 3, unix_attr(0100000), 0000},
        // A Unix mode is taken whole: the file-creation mask does not apply.
        {"group-write", 3, unix_attr(0100664), 0664},
        {"set-uid", 3, unix_attr(0104755), 04755},
        {"set-gid", 3, unix_attr(0102750), 02750},
        {"sticky", 3, unix_attr(0101777), 01777},
        // Other hosts: read-only and directory bits, less the mask (022).
        {"dos-plain", 0, 0x00, 0644},
        {"dos-read-only", 0, 0x01, 0444},
        {"dos-archive-bit", 0, 0x20, 0644},
        {"ntfs-read-only", 11, 0x21, 0444},
        {"amiga-r-x", 1, 5u << 17, 0555},
    };
    ZipWriter z;
    std::string tree;
    for (const auto &c : cases) {
        // The content is the member's own name, so a mode that lands on the wrong file cannot go
        // unnoticed.
        ZipEntry &e = z.add(c.name, c.name);
        e.host(c.host);
        e.external_attr = c.external_attr;
    }
    // The table is grouped by host, but the tree is listed by name. Sort the names, then look each
    // one up in the table; they are unique, so each adds exactly one line.
    std::vector<std::string> names;
    for (const auto &c : cases)
        names.push_back(c.name);
    std::sort(names.begin(), names.end());
    for (const std::string &n : names)
        for (const auto &c : cases)
            if (n == c.name)
                tree += file_line(c.name, c.mode, c.name);

    // True only when root runs the test, to have the extraction itself run unprivileged. For other
    // users it already is.
    ExtractBox box(z.bytes(), geteuid() == 0);
    RunResult r = box.run();
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.tree(), tree);
}

TEST(Extract, TimesComeFromTheExtraFieldOrTheDosStamp)
{
    // A DOS stamp counts in steps of two seconds, so an odd result can only have come from the
    // extra field.
    const uint32_t mod = 1234567891, acc = 1300000001;  // odd: beyond DOS resolution
    const struct {
        const char *what;
        // Mind the argument order: the time stamp block takes the modification time first, the old
        // Unix block the access time first. The leading 3 or 1 is the flag set, bit 0 for
        // modification and bit 1 for access.
        std::string extra;
        // Where no access time is stored, the modification time is expected to serve for both.
        int64_t mtime, atime;
    } cases[] = {
        {"DOS stamp only, read in UTC", "", 900409296, 900409296},
        {"time stamp block with both times", extra_timestamp(3, {mod, acc}), mod, acc},
        {"time stamp block with the modification time", extra_timestamp(1, {mod}), mod, mod},
        {"old Unix block", extra_old_unix(acc, mod), mod, acc},
        {"old Unix block with owner", extra_old_unix(acc, mod, 1, 1), mod, acc},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The same times must result whether the data was copied or inflated.
        for (bool deflated : {false, true}) {
            ZipWriter z;
            ZipEntry &e = z.add("t.txt", "time\n").with_extra(c.extra);
            // Date bits 0010010 0111 01110 are 1980+18, month 7, day 14; time bits 01001 101001
            // 10010 are 9, 41 and 18*2 seconds. Read as UTC that is 900409296, the number in the
            // first row.
            e.mod_date = 0x24EE;  // 1998-07-14 09:41:36
            e.mod_time = 0x4D32;
            if (deflated)
                e.deflate();
            ExtractBox box(z.bytes());
            RunResult r = box.run();
            EXPECT_EQ(r.status, 0) << describe(r);
            EXPECT_EQ(r.err, "");
            // Taken before tree(), which has to read the file to compare its content and might
            // thereby move the access time.
            struct stat st = lstat_of(box.out("t.txt"));
            EXPECT_EQ(st.st_mtime, c.mtime);
            EXPECT_EQ(st.st_atime, c.atime);
            EXPECT_EQ(box.tree(), file_line("t.txt", 0644, "time\n"));
        }
    }
}

// DOS stamps reach 2107: times past the signed 32-bit second counter
// (2038-01-19 03:14:07), and past the unsigned one (2106-02-07), are set as
// they are on every build of the stub, 32-bit ones included.
TEST(Extract, DosTimesPast2038AreSetExactly)
{
    // The first row is second 2^31, one past the signed limit, and would wrap to 1901. The fourth
    // is exactly 2^32 and would wrap to 1970. The last is the latest stamp a seven-bit year from
    // 1980 can hold. Between them lie a leap day and the day after February in 2100, which is no
    // leap year.
    const struct {
        int year, month, day, hour, minute, second;
    } cases[] = {
        {2038, 1, 19, 3, 14, 8},
        {2040, 2, 29, 12, 0, 0},
        {2100, 3, 1, 0, 0, 0},
        {2106, 2, 7, 6, 28, 16},
        {2107, 12, 31, 23, 59, 58},
    };
    ZipWriter z;
    for (const auto &c : cases)
        z.add(std::to_string(c.year) + ".txt", "late\n").time(c.year, c.month, c.day, c.hour, c.minute, c.second);
    // A directory gets its time at the end of the run, apart from the files, so it needs a late
    // date of its own.
    z.add("dir/").time(2099, 9, 9, 9, 9, 8).unix_mode(040755);
    ExtractBox box(z.bytes());
    RunResult r = box.run();
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    for (const auto &c : cases) {
        // Kept in 64 bits, since the last two rows do not fit in 32.
        const int64_t want = utc_time(c.year, c.month, c.day, c.hour, c.minute, c.second);
        EXPECT_EQ(int64_t(lstat_of(box.out(std::to_string(c.year) + ".txt")).st_mtime), want)
            << c.year;
    }
    EXPECT_EQ(int64_t(lstat_of(box.out("dir")).st_mtime), utc_time(2099, 9, 9, 9, 9, 8));
}

// Read-only directories are made writable for the members below them; the
// stored modes and times follow after the last member.
TEST(Extract, ReadOnlyDirectoryTreeIsFilledAndClosedAtTheEnd)
{
    ZipWriter z;
    // With 0555 even the owner cannot create a/f1 or a/b/ until write permission is added. A
    // different day for each level exposes times given to the wrong directory.
    z.add_dir("a/").unix_mode(040555).time(2003, 1, 1, 0, 0, 0);
    z.add_dir("a/b/").unix_mode(040555).time(2003, 1, 2, 0, 0, 0);
    z.add_dir("a/b/c/").unix_mode(040555).time(2003, 1, 3, 0, 0, 0);
    z.add("a/f1", "one\n");
    z.add("a/b/f2", "two\n").deflate();
    z.add("a/b/c/f3", "three\n");
    // The run is unprivileged, so that the modes are enforced on it.
    ExtractBox box(z.bytes(), geteuid() == 0);
    RunResult r = box.run();
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, banner() + "   creating: a/\n" + "   creating: a/b/\n" +
                         "   creating: a/b/c/\n" + extracted("a/f1") +
                         progress("inflat", "a/b/f2") + "\n" + extracted("a/b/c/f3"));
    EXPECT_EQ(r.err, "");
    // The listing goes by name and descends at once, so a/b/c and its file come before a/b/f2, and
    // all of a/b before a/f1.
    EXPECT_EQ(box.tree(), dir_line("a", 0555) + dir_line("a/b", 0555) + dir_line("a/b/c", 0555) +
                              file_line("a/b/c/f3", 0644, "three\n") +
                              file_line("a/b/f2", 0644, "two\n") + file_line("a/f1", 0644, "one\n"));
    EXPECT_EQ(lstat_of(box.out("a")).st_mtime, utc_time(2003, 1, 1, 0, 0, 0));
    EXPECT_EQ(lstat_of(box.out("a/b")).st_mtime, utc_time(2003, 1, 2, 0, 0, 0));
    EXPECT_EQ(lstat_of(box.out("a/b/c")).st_mtime, utc_time(2003, 1, 3, 0, 0, 0));
}

// Without search permission a directory closes everything below it, so
// its attributes can only be applied after those of its subdirectories.
TEST(Extract, DirectoryAttributesAreAppliedDeepestFirst)
{
    // Parents come before their children, so archive order would be wrong for the attributes: once
    // a is 0444, a/b can no longer be reached. The branches a/x and z check that siblings are
    // covered too.
    const char *dirs[] = {"a/", "a/b/", "a/b/c/", "a/x/", "a/x/y/", "z/"};
    ZipWriter z;
    for (const char *d : dirs)
        z.add_dir(d).unix_mode(040444).time(2004, 5, 6, 7, 8, 10);
    // Root passes through directories without search permission, so a privileged run would succeed
    // in any order and prove nothing.
    ExtractBox box(z.bytes(), geteuid() == 0);
    RunResult r = box.run();
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    std::string tree;
    for (const char *d : {"a", "a/b", "a/b/c", "a/x", "a/x/y", "z"})
        tree += dir_line(d, 0444);
    EXPECT_EQ(box.tree(), tree);
    for (const char *d : {"a", "a/b", "a/b/c", "a/x", "a/x/y", "z"})
        EXPECT_EQ(lstat_of(box.out(d)).st_mtime, utc_time(2004, 5, 6, 7, 8, 10)) << d;
}

TEST(Extract, DirectoryThatAlreadyExistedKeepsItsModeAndTime)
{
    ZipWriter z;
    z.add_dir("docs/").unix_mode(040755).time(2001, 1, 1, 0, 0, 0);
    // Lies outside docs, so extracting it does not touch the time checked at the end.
    z.add("other.txt", "o\n");
    ExtractBox box(z.bytes());
    box.box.mkdir("out/docs", 0700);
    // Settles the mode at exactly 0700 whatever the file-creation mask is. It differs from the
    // 0755 in the archive, so an applied entry would show.
    chmod(box.out("docs").c_str(), 0700);
    set_times(box.out("docs"), 1111111111, 1111111111);
    RunResult r = box.run();
    EXPECT_EQ(r.status, 0) << describe(r);
    // No "creating" line for docs, because the directory was already there.
    EXPECT_EQ(r.out, banner() + extracted("other.txt"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.tree(), dir_line("docs", 0700) + file_line("other.txt", 0644, "o\n"));
    EXPECT_EQ(lstat_of(box.out("docs")).st_mtime, 1111111111);
}

TEST(Extract, LinkMembersBecomeLinksWhateverTheirForm)
{
    const struct {
        const char *what;
        bool deflated;
        bool descriptor;
        // The word follows the compression method, not the file type: a deflated link is announced
        // as inflating, like a deflated file.
        std::string word;
    } cases[] = {
        {"stored", false, false, "link"},
        {"deflated", true, false, "inflat"},
        // A streaming archiver leaves the sizes to the data descriptor.
        {"stored, sizes after the data", false, true, "link"},
        {"deflated, sizes after the data", true, true, "inflat"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ZipWriter z;
        // The type bits 0120000 mark a link, and the member's data is its target. Nothing named
        // target.txt is extracted, so the link must be made without its target existing.
        ZipEntry &e = z.add("dir/ln", "../target.txt").unix_mode(0120777);
        if (c.deflated)
            e.deflate();
        if (c.descriptor)
            e.with_descriptor();
        ExtractBox box(z.bytes());
        RunResult r = box.run();
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(r.out, banner() + progress(c.word, "dir/ln") + "-> ../target.txt \n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(box.tree(), dir_line("dir", 0755) + link_line("dir/ln", "../target.txt"));
    }
}

// The target continues the progress line even when -q left that out.
TEST(Extract, LinkTargetIsShownUnderQuiet)
{
    ZipWriter z;
    z.add("ln", "target").unix_mode(0120777);
    ExtractBox box(z.bytes());
    RunResult r = box.run({"-q"});
    EXPECT_EQ(r.status, 0) << describe(r);
    // Without the progress line its newline is gone too, so the output ends in the space after the
    // target.
    EXPECT_EQ(r.out, banner() + "-> target ");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.tree(), link_line("ln", "target"));
}

TEST(Extract, LinkModeFromAHostWithoutLinksGivesAPlainFile)
{
    ZipWriter z;
    // The same attribute value as for the links above, but host 0 means the upper half is not read
    // as a Unix mode. The target text becomes the content of the file, and the mode is the plain
    // 0644.
    z.add("ln", "target").host(0).external_attr = unix_attr(0120777);
    ExtractBox box(z.bytes());
    RunResult r = box.run();
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, banner() + extracted("ln"));
    EXPECT_EQ(box.tree(), file_line("ln", 0644, "target"));
}

}  // namespace
