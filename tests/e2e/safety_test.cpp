// Hostile and awkward names on disk: nothing of an archive may be created,
// changed or removed outside the extraction directory, whether it tries an
// absolute name, a ".." component or a link; links at a member's path are
// replaced, never written through; owners with -X; and what a run without
// the needed permissions reports.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "support/extract_box.h"
#include "support/runner.h"
#include "support/texts.h"
#include "support/zip_writer.h"

using namespace kvt;

namespace {

// The harmless member that follows a refused one; last in every listing.
const std::string kOkName = "z.txt";
const std::string kOk = "harmless\n";

// Everything in the sandbox except the extraction directory, with times,
// so that a file made, changed or removed outside shows.
std::string outside(const ExtractBox &box)
{
    std::vector<TreeEntry> all = list_tree(box.box.dir()), kept;
    for (const TreeEntry &t : all)
        if (t.path != "out" && t.path.rfind("out/", 0) != 0)
            kept.push_back(t);
    return format_tree(kept, true);
}

// Fixtures name places outside by the sandbox's path, written "@".
std::string at_box(const ExtractBox &box, std::string s)
{
    for (size_t at; (at = s.find('@')) != std::string::npos;)
        s.replace(at, 1, box.box.dir());
    return s;
}

std::string not_a_directory(const std::string &path, const std::string &name)
{
    return "checkdir error:  " + path + " exists but is not directory\n" +
           "                 unable to process " + name + ".\n";
}

ZipEntry &add_link(ZipWriter &z, const std::string &name, const std::string &target)
{
    return z.add(name, target).unix_mode(0120777);
}

std::string linked(const std::string &name, const std::string &target)
{
    return progress("link", name) + "-> " + target + " \n";
}

TEST(Safety, NamesLeadingOutOfTheDirectoryAreRefused)
{
    const struct {
        const char *what;
        std::string name;   // "@" stands for the sandbox's own path
        std::vector<std::string> args;
        int status;
        std::string err;    // "@" as above
        std::string tree;
    } cases[] = {
        {"absolute file name", "@/outside/evil", {}, 2,
         "checkdir error:  can't create \n                 unable to process @/outside/evil.\n",
         ""},
        {"absolute directory entry", "@/outside/d/", {}, 2,
         "checkdir error:  can't create \n                 unable to process @/outside/d/.\n",
         ""},
        // -f creates no directory, so the empty first one is a silent skip.
        {"absolute name under -f", "@/outside/evil", {"-f"}, 0, "", ""},
        {"parent first", "../evil", {}, 2, "mapname:  conversion of ../evil failed\n", ""},
        {"parent of a parent behind a directory", "a/../../evil", {}, 2,
         "mapname:  conversion of a/../../evil failed\n", dir_line("a", 0755)},
        {"parent in the middle", "a/../evil", {}, 2, "mapname:  conversion of a/../evil failed\n",
         dir_line("a", 0755)},
        {"parent last", "a/..", {}, 2, "mapname:  conversion of a/.. failed\n", dir_line("a", 0755)},
        {"parent alone", "..", {}, 2, "mapname:  conversion of .. failed\n", ""},
        {"parent directory entry", "../d/", {}, 2, "mapname:  conversion of ../d/ failed\n", ""},
        // A quoting Ctrl-V cannot smuggle a separator into a component.
        {"quoted separator after a parent", "..\x16/evil", {}, 2,
         "mapname:  conversion of ..^V/evil failed\n", ""},
        {"quoted dot of a parent", "\x16../evil", {}, 2,
         "mapname:  conversion of ^V../evil failed\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The archive names the sandbox, so it goes in after the box.
        ExtractBox box("");
        box.box.mkdir("outside");
        ZipWriter z;
        z.add(at_box(box, c.name), "evil\n");
        z.add(kOkName, kOk);
        box.set_archive(z.bytes());
        const std::string before = outside(box);
        RunResult r = box.run(c.args);
        EXPECT_EQ(r.status, c.status) << describe(r);
        EXPECT_EQ(r.out, banner() + (c.args.empty() ? extracted(kOkName) : ""));
        EXPECT_EQ(r.err, at_box(box, c.err));
        EXPECT_EQ(box.tree(), c.tree + (c.args.empty() ? file_line(kOkName, 0644, kOk) : ""));
        EXPECT_EQ(outside(box), before);
        EXPECT_FALSE(path_exists(box.box.path("evil")));
    }
}

// An archive that first makes a link to somewhere else and then writes
// through it: the link is made, the member behind it is refused, and the
// rest of the archive is extracted.
TEST(Safety, MemberBehindALinkIsRefused)
{
    const struct {
        const char *what;
        std::string link, target, attack, blocked;  // "@" is the sandbox path
        std::string dirs;                           // tree lines before the link
    } cases[] = {
        {"link to the parent", "x", "..", "x/evil", "x", ""},
        {"link to an absolute directory", "x", "@/outside", "x/evil", "x", ""},
        {"deeper member", "x", "..", "x/sub/evil", "x", ""},
        {"directory entry behind the link", "x", "..", "x/d/", "x", ""},
        {"link in a subdirectory", "d/x", "../..", "d/x/evil", "d/x", dir_line("d", 0755)},
        {"link to its own directory", "x", ".", "x/evil", "x", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ExtractBox box("");
        box.box.mkdir("outside");
        ZipWriter z;
        add_link(z, c.link, at_box(box, c.target));
        z.add(c.attack, "evil\n");
        z.add(kOkName, kOk);
        box.set_archive(z.bytes());
        const std::string before = outside(box);
        RunResult r = box.run();
        EXPECT_EQ(r.status, 2) << describe(r);
        EXPECT_EQ(r.out, banner() + linked(c.link, at_box(box, c.target)) + extracted(kOkName));
        EXPECT_EQ(r.err, not_a_directory(c.blocked, c.attack));
        EXPECT_EQ(box.tree(),
                  c.dirs + link_line(c.link, at_box(box, c.target)) + file_line(kOkName, 0644, kOk));
        EXPECT_EQ(outside(box), before);
    }
}

// The other order: a directory the run made, even an empty one, cannot be
// turned into a link, so what later goes below it stays inside.
TEST(Safety, DirectoryMadeByTheRunIsNotReplacedByALink)
{
    ZipWriter z;
    z.add_dir("x/");
    add_link(z, "x", "..");
    z.add("x/evil", "evil\n");
    ExtractBox box(z.bytes());
    const std::string before = outside(box);
    RunResult r = box.run({"-o"});
    EXPECT_EQ(r.status, 50) << describe(r);
    EXPECT_EQ(r.out, banner() + "   creating: x/\n" + extracted("x/evil"));
    EXPECT_EQ(r.err, "error:  can't delete old x\n");
    EXPECT_EQ(box.tree(), dir_line("x", 0755) + file_line("x/evil", 0644, "evil\n"));
    EXPECT_EQ(outside(box), before);
}

TEST(Safety, LinkPlantedBeforeTheRunIsNotFollowed)
{
    ZipWriter z;
    z.add("x/evil", "evil\n");
    z.add(kOkName, kOk);
    ExtractBox box(z.bytes());
    box.box.mkdir("outside");
    ASSERT_EQ(symlink(box.box.path("outside").c_str(), box.out("x").c_str()), 0);
    const std::string before = outside(box);
    RunResult r = box.run();
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_EQ(r.out, banner() + extracted(kOkName));
    EXPECT_EQ(r.err, not_a_directory("x", "x/evil"));
    EXPECT_EQ(outside(box), before);
}

TEST(Safety, FileWhereADirectoryIsNeeded)
{
    const struct {
        const char *what;
        bool planted;  // the file stood there before the run
        std::string file, member, blocked;
        std::string tree;
    } cases[] = {
        {"earlier member", false, "f", "f/g", "f", file_line("f", 0644, "file\n")},
        {"deeper", false, "d/f", "d/f/g/h", "d/f",
         dir_line("d", 0755) + file_line("d/f", 0644, "file\n")},
        {"file there before", true, "f", "f/g", "f", file_line("f", 0644, "file\n")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ZipWriter z;
        if (!c.planted)
            z.add(c.file, "file\n");
        z.add(c.member, "member\n");
        z.add(kOkName, kOk);
        ExtractBox box(z.bytes());
        if (c.planted)
            write_file(box.out(c.file), "file\n");
        RunResult r = box.run();
        EXPECT_EQ(r.status, 2) << describe(r);
        EXPECT_EQ(r.out, banner() + (c.planted ? "" : extracted(c.file)) + extracted(kOkName));
        EXPECT_EQ(r.err, not_a_directory(c.blocked, c.member));
        EXPECT_EQ(box.tree(), c.tree + file_line(kOkName, 0644, kOk));
    }
}

TEST(Safety, DirectoryWhereAFileGoesIsLeftStanding)
{
    ZipWriter z;
    z.add("d", "file\n");
    z.add(kOkName, kOk);
    ExtractBox box(z.bytes());
    box.box.mkdir("out/d");
    write_file(box.out("d/inside"), "inside\n");
    RunResult r = box.run({"-o"});
    EXPECT_EQ(r.status, 50) << describe(r);
    EXPECT_EQ(r.out, banner() + extracted(kOkName));
    EXPECT_EQ(r.err, "error:  can't delete old d\n");
    EXPECT_EQ(box.tree(), dir_line("d", 0755) + file_line("d/inside", 0644, "inside\n") +
                              file_line(kOkName, 0644, kOk));
}

// The target is shown filtered, so that it cannot drive the terminal; the
// link itself keeps the bytes.
TEST(Safety, LinkTargetIsShownFiltered)
{
    const std::string target = "t\x1b[31mred\x07";
    ZipWriter z;
    add_link(z, "ln", target);
    ExtractBox box(z.bytes());
    RunResult r = box.run();
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, banner() + linked("ln", "t^[[31mred^G"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.tree(), link_line("ln", target));
}

// A target that cannot become a link, or whose size field claims more
// than the member holds, leaves nothing at the link's path, and the run
// says so with a warning status.
TEST(Safety, LinkThatCannotBeMadeLeavesNothing)
{
    const std::string long_target(5000, 't');
    const struct {
        const char *what;
        std::string target;
        std::optional<uint32_t> size;   // claimed in both headers
    } cases[] = {
        {"target longer than any path", long_target, {}},
        {"size field of 4 GiB", "short", 0xFFFFFFFFu},
        {"size field one more than the data", "short", 6u},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ZipWriter z;
        ZipEntry &e = add_link(z, "ln", c.target);
        e.local.uncompressed_size = c.size;
        e.central.uncompressed_size = c.size;
        z.add(kOkName, kOk);
        ExtractBox box(z.bytes());
        RunResult r = box.run();
        EXPECT_EQ(r.status, 1) << describe(r);
        EXPECT_EQ(r.out, banner() + progress("link", "ln") + "\n" + extracted(kOkName));
        EXPECT_EQ(r.err, "warning:  symbolic link (ln) failed\n");
        EXPECT_EQ(box.tree(), file_line(kOkName, 0644, kOk));
    }
}

// A link gets its member's time, as a file does (the link itself, not what
// it points to).
TEST(Safety, LinkGetsItsMembersTime)
{
    ZipWriter z;
    add_link(z, "ln", kOkName).time(2001, 2, 3, 4, 5, 6);
    z.add(kOkName, kOk).time(2010, 1, 1, 0, 0, 0);
    ExtractBox box(z.bytes());
    RunResult r = box.run();
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, banner() + linked("ln", kOkName) + extracted(kOkName));
    EXPECT_EQ(lstat_of(box.out("ln")).st_mtime, utc_time(2001, 2, 3, 4, 5, 6));
    EXPECT_EQ(lstat_of(box.out(kOkName)).st_mtime, utc_time(2010, 1, 1, 0, 0, 0));
}

// A link member whose data cannot be decoded leaves nothing at its path,
// and over an existing file with -o, that file as it was.
TEST(Safety, LinkWhoseDataFailsLeavesNothing)
{
    const std::string target(3000, 't');
    ZipWriter z;
    ZipEntry &e = add_link(z, "ln", target).deflate();
    std::string data = raw_deflate(target);
    e.data = data.substr(0, data.size() / 2);
    z.add(kOkName, kOk);
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "over a file" : "new");
        ExtractBox box(z.bytes());
        if (existing)
            write_file(box.out("ln"), "old\n", 0640);
        RunResult r = box.run({"-o"});
        EXPECT_EQ(r.status, 2) << describe(r);
        EXPECT_NE(r.err.find("warning:  symbolic link (ln) failed\n"), std::string::npos)
            << describe(r);
        EXPECT_EQ(box.tree(), (existing ? file_line("ln", 0640, "old\n") : "") +
                                  file_line(kOkName, 0644, kOk));
    }
}

// A link standing at a member's path is removed itself; what it points to
// is left as it was.
TEST(Safety, LinkAtTheMembersPathIsReplacedNotWrittenThrough)
{
    const struct {
        const char *what;
        bool planted;          // the link stood there before the run
        std::string target;    // "@" is the sandbox path
        bool second_is_link;   // the second member is a link to "other"
        std::string tree;
    } cases[] = {
        {"earlier link to a file outside", false, "@/victim", false,
         file_line("l", 0644, "replacement\n")},
        {"earlier dangling link", false, "missing", false, file_line("l", 0644, "replacement\n")},
        {"earlier link replaced by a link", false, "@/victim", true, link_line("l", "other")},
        {"planted link to a file outside", true, "@/victim", false,
         file_line("l", 0644, "replacement\n")},
        {"planted dangling link to outside", true, "@/absent", false,
         file_line("l", 0644, "replacement\n")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ExtractBox box("");
        box.box.write("victim", "victim\n");
        ZipWriter z;
        if (!c.planted)
            add_link(z, "l", at_box(box, c.target));
        if (c.second_is_link)
            add_link(z, "l", "other");
        else
            z.add("l", "replacement\n");
        box.set_archive(z.bytes());
        if (c.planted) {
            ASSERT_EQ(symlink(at_box(box, c.target).c_str(), box.out("l").c_str()), 0);
        }
        const std::string before = outside(box);
        RunResult r = box.run({"-o"});
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(r.out, banner() + (c.planted ? "" : linked("l", at_box(box, c.target))) +
                             (c.second_is_link ? linked("l", "other") : extracted("l")));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(box.tree(), c.tree);
        EXPECT_EQ(outside(box), before);
        EXPECT_EQ(box.box.read("victim"), "victim\n");
        EXPECT_FALSE(path_exists(box.box.path("absent")));
        EXPECT_FALSE(path_exists(box.out("missing")));
    }
}

TEST(Safety, HardLinkToAnOverwrittenFileKeepsTheOldContent)
{
    ZipWriter z;
    z.add("a.txt", "new\n");
    ExtractBox box(z.bytes());
    write_file(box.out("a.txt"), "old\n");
    ASSERT_EQ(link(box.out("a.txt").c_str(), box.out("h.txt").c_str()), 0);
    const ino_t old_inode = lstat_of(box.out("a.txt")).st_ino;
    RunResult r = box.run({"-o"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, banner() + extracted("a.txt"));
    EXPECT_EQ(box.tree(), file_line("a.txt", 0644, "new\n") + file_line("h.txt", 0644, "old\n"));
    EXPECT_NE(lstat_of(box.out("a.txt")).st_ino, old_inode);
    EXPECT_EQ(lstat_of(box.out("h.txt")).st_nlink, 1u);
}

// Owners come from the Unix owner block (0x7855) or the old Unix block
// (0x5855), only with -X; directories get theirs at the end.
TEST(Safety, OwnersAreRestoredWithX)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root may give files away";
    ZipWriter z;
    z.add_dir("d/").with_extra(extra_unix_owner(1234, 5678));
    z.add("d/a.txt", "a\n").with_extra(extra_unix_owner(1234, 5678));
    z.add("b.txt", "b\n").with_extra(extra_old_unix(1000000000, 1000000000, 4321, 8765));
    z.add_dir("e/").with_extra(extra_old_unix(1000000000, 1000000000, 4321, 8765));
    z.add("s.bin", "s\n").unix_mode(0104755).with_extra(extra_unix_owner(1234, 5678));
    z.add("plain.txt", "p\n");
    const struct {
        const char *path;
        uid_t uid;
        gid_t gid;
        unsigned mode;
    } with_x[] = {
        {"d", 1234, 5678, 0755},   {"d/a.txt", 1234, 5678, 0644}, {"b.txt", 4321, 8765, 0644},
        {"e", 4321, 8765, 0755},   {"s.bin", 1234, 5678, 04755},  {"plain.txt", 0, 0, 0644},
    };
    for (bool restore : {true, false}) {
        SCOPED_TRACE(restore ? "-X" : "without -X");
        ExtractBox box(z.bytes());
        RunResult r = box.run(restore ? std::vector<std::string>{"-X"} : std::vector<std::string>{});
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(r.err, "");
        for (const auto &w : with_x) {
            struct stat st = lstat_of(box.out(w.path));
            EXPECT_EQ(st.st_uid, restore ? w.uid : 0u) << w.path;
            EXPECT_EQ(st.st_gid, restore ? w.gid : 0u) << w.path;
            // The set-user-ID bit survives the change of owner.
            EXPECT_EQ(st.st_mode & 07777, w.mode) << w.path;
        }
        EXPECT_EQ(lstat_of(box.out("b.txt")).st_mtime, 1000000000);
    }
}

TEST(Safety, OwnerThatCannotBeSetIsAWarning)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the child as another user";
    ZipWriter z;
    z.add("a.txt", "a\n").with_extra(extra_unix_owner(1234, 5678));
    z.add_dir("d/").with_extra(extra_unix_owner(1234, 5678));
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        // The file's warning continues its progress line; the
        // directory's comes at the end, on its own, and counts.
        {{"-X"}, 1, banner() + extracted("a.txt") + "   creating: d/\n",
         " (warning) can't set UID 1234 and/or GID 5678"
         "warning:  can't set UID 1234 and/or GID 5678 for d/\n"},
        {{"-X", "-q"}, 1, banner(),
         "warning:  can't set UID 1234 and/or GID 5678 for a.txt\n"
         "warning:  can't set UID 1234 and/or GID 5678 for d/\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.size());
        ExtractBox box(z.bytes(), true);
        RunResult r = box.run(c.args);
        EXPECT_EQ(r.status, c.status) << describe(r);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // Times and mode are still applied after the failed change.
        EXPECT_EQ(box.tree(), file_line("a.txt", 0644, "a\n") + dir_line("d", 0755));
        EXPECT_EQ(lstat_of(box.out("a.txt")).st_mtime, 315532800);
        EXPECT_EQ(lstat_of(box.out("d")).st_mtime, 315532800);
        EXPECT_EQ(lstat_of(box.out("a.txt")).st_uid, unprivileged_uid());
    }
}

// A directory the run may not write into: the errors name what could not
// be made, and the run goes on with the next member.
TEST(Safety, DirectoryWithoutWritePermission)
{
    ZipWriter z;
    z.add("d/a.txt", "a\n");
    z.add("old.txt", "new\n");
    z.add("b.txt", "b\n");
    const bool root = geteuid() == 0;
    ExtractBox box(z.bytes(), root);
    write_file(box.out("old.txt"), "old\n");
    if (root) {
        ASSERT_EQ(chown(box.out_dir().c_str(), 0, 0), 0);
    } else {
        chmod(box.out_dir().c_str(), 0555);
    }
    const std::string before = box.tree(true);
    RunResult r = box.run({"-o"});
    EXPECT_EQ(r.status, 50) << describe(r);
    EXPECT_EQ(r.out, banner());
    EXPECT_EQ(r.err,
              "checkdir error:  can't create d\n                 unable to process d/a.txt.\n"
              "error:  can't delete old old.txt\n"
              "error:  can't create b.txt\n");
    EXPECT_EQ(box.tree(true), before);
}

}  // namespace
