// The pack helper tools/karvex-pack: a folder or a ZIP archive put behind the
// stub, the comment option, the default stub beside an installed helper, and
// every refusal, each of which leaves OUTPUT as it was.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "support/runner.h"
#include "support/texts.h"
#include "support/zip_writer.h"

using namespace kvt;

namespace {

const std::string kHelper = std::string(KARVEX_SOURCE_DIR) + "/tools/karvex-pack";
const std::string kHelperPython = std::string(KARVEX_SOURCE_DIR) + "/tools/karvex_pack.py";

RunResult pack(const Sandbox &box, const std::vector<std::string> &args,
               const std::string &helper = kHelper, int timeout_ms = 0)
{
    Command c;
    c.exe = helper;
    c.args = args;
    c.cwd = box.dir();
    if (timeout_ms > 0)
        c.timeout_ms = timeout_ms;
    return run(c);
}

// Packs with the built stub.
RunResult pack_with_stub(const Sandbox &box, std::vector<std::string> args, int timeout_ms = 0)
{
    args.insert(args.begin(), {"--stub", stub_path()});
    return pack(box, args, kHelper, timeout_ms);
}

// Runs a self-extracting file in a directory of the sandbox.
RunResult run_sfx(const Sandbox &box, const std::string &sfx, const std::string &cwd_rel,
                  const std::vector<std::string> &args = {})
{
    Command c;
    c.exe = box.path(sfx);
    c.args = args;
    c.cwd = box.path(cwd_rel);
    return run(c);
}

void set_mode(const Sandbox &box, const std::string &rel, mode_t mode)
{
    ASSERT_EQ(chmod(box.path(rel).c_str(), mode), 0) << rel;
}

void set_mtime(const Sandbox &box, const std::string &rel, time_t when)
{
    struct timespec t[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, box.path(rel).c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << rel;
}

// Files the helper left in a directory besides the ones named.
std::vector<std::string> leftovers(const Sandbox &box)
{
    std::vector<std::string> found;
    DIR *d = opendir(box.dir().c_str());
    if (!d)
        return found;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.rfind(".karvex-pack.", 0) == 0)
            found.push_back(n);
    }
    closedir(d);
    return found;
}

// A folder with what a release holds: files of several modes, nested and
// empty folders, an empty file, links to a file and to a folder, and fixed
// modification times.
void make_sample(Sandbox &box)
{
    box.mkdir("sample");
    box.write("sample/README.txt", "Read me first.\n");
    box.mkdir("sample/bin");
    box.write("sample/bin/run.sh", "#!/bin/sh\necho run\n");
    box.write("sample/bin/big.dat", std::string(200000, 'x') + "tail\n");
    box.mkdir("sample/private");
    box.write("sample/private/key", "secret\n");
    box.write("sample/private/empty", "");
    box.mkdir("sample/empty");
    ASSERT_EQ(symlink("bin/run.sh", box.path("sample/latest").c_str()), 0);
    ASSERT_EQ(symlink("private", box.path("sample/keys").c_str()), 0);
    set_mode(box, "sample/README.txt", 0644);
    set_mode(box, "sample/bin", 0755);
    set_mode(box, "sample/bin/run.sh", 0755);
    set_mode(box, "sample/bin/big.dat", 0640);
    set_mode(box, "sample/private/key", 0600);
    set_mode(box, "sample/private/empty", 0444);
    set_mode(box, "sample/empty", 0750);
    time_t t = 1700000000;
    for (const char *p : {"README.txt", "bin/run.sh", "bin/big.dat", "private/key", "private/empty",
                          "latest", "keys", "bin", "private", "empty"})
        set_mtime(box, std::string("sample/") + p, t += 3601);
    set_mode(box, "sample/private", 0700);
}

// The tree with the modification times of everything but links, whose own
// times are not restored.
std::string tree_text(const std::vector<TreeEntry> &tree)
{
    std::string lines = format_tree(tree, false);
    for (const TreeEntry &e : tree)
        if (e.type != 'l')
            lines += e.path + " " + std::to_string(e.mtime) + "\n";
    return lines;
}

std::string tree_of(const std::string &dir)
{
    return tree_text(list_tree(dir));
}

TEST(Pack, FolderUnpacksToTheSameTree)
{
    Sandbox box;
    make_sample(box);
    box.mkdir("run");

    RunResult p = pack_with_stub(box, {"app", "sample"});
    ASSERT_EQ(p.status, 0) << describe(p);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "");

    struct stat st;
    ASSERT_EQ(stat(box.path("app").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // the runner's umask is 022
    const std::string sfx = box.read("app");
    EXPECT_EQ(sfx.substr(0, stub_bytes().size()), stub_bytes());

    RunResult r = run_sfx(box, "app", "run");
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.out.find("    linking: latest                  -> bin/run.sh"), std::string::npos)
        << r.out;
    EXPECT_EQ(tree_of(box.path("run")), tree_of(box.path("sample")));
    EXPECT_TRUE(leftovers(box).empty());
}

// Pack with extra words in the environment (SOURCE_DATE_EPOCH=...).
RunResult pack_with_env(const Sandbox &box, std::vector<std::string> args,
                        const std::vector<std::string> &env)
{
    Command c;
    c.exe = kHelper;
    args.insert(args.begin(), {"--stub", stub_path()});
    c.args = args;
    c.cwd = box.dir();
    c.env.insert(c.env.end(), env.begin(), env.end());
    return run(c);
}

// A file of several deflate pieces, so that more than one thread has a
// share of it.
std::string big_text()
{
    std::string s;
    for (int i = 0; s.size() < (3u << 20); i++)
        s += "line " + std::to_string(i * 7919 % 100003) + " of the big file\n";
    return s;
}

TEST(Pack, LevelExcludeAndIntoShapeTheMembers)
{
    Sandbox box;
    make_sample(box);
    box.write("sample/bin/big.txt", big_text());
    box.write("sample/bin/run.o", "object\n");
    box.mkdir("run");
    RunResult p = pack_with_stub(box, {"-9", "--exclude", "*.o", "--exclude", "private",
                                       "--into", "app-1.0", "app", "sample"});
    ASSERT_EQ(p.status, 0) << describe(p);
    EXPECT_EQ(p.err, "");
    RunResult r = run_sfx(box, "app", "run");
    ASSERT_EQ(r.status, 0) << describe(r);
    // What was left out goes from the folder too, its time kept.
    struct stat bin;
    ASSERT_EQ(stat(box.path("sample/bin").c_str(), &bin), 0);
    ASSERT_EQ(unlink(box.path("sample/bin/run.o").c_str()), 0);
    set_mtime(box, "sample/bin", bin.st_mtime);
    remove_tree(box.path("sample/private"));
    EXPECT_EQ(tree_of(box.path("run/app-1.0")), tree_of(box.path("sample")));

    // -9 against -1 on the same folder: smaller, the same tree.
    RunResult fast = pack_with_stub(box, {"-1", "fast", "sample"});
    ASSERT_EQ(fast.status, 0) << describe(fast);
    RunResult best = pack_with_stub(box, {"-9", "best", "sample"});
    ASSERT_EQ(best.status, 0) << describe(best);
    EXPECT_LT(box.read("best").size(), box.read("fast").size());
    RunResult stored = pack_with_stub(box, {"-0", "stored", "sample"});
    ASSERT_EQ(stored.status, 0) << describe(stored);
    EXPECT_GT(box.read("stored").size(), stub_bytes().size() + big_text().size());
}

TEST(Pack, SameBytesWhateverTheThreadsAndWithSourceDateEpochWhateverTheTimes)
{
    Sandbox box;
    make_sample(box);
    box.write("sample/bin/big.txt", big_text());
    const std::string epoch = "SOURCE_DATE_EPOCH=1700000000";
    RunResult one = pack_with_env(box, {"--jobs", "1", "one", "sample"}, {epoch});
    ASSERT_EQ(one.status, 0) << describe(one);
    RunResult many = pack_with_env(box, {"--jobs", "7", "many", "sample"}, {epoch});
    ASSERT_EQ(many.status, 0) << describe(many);
    EXPECT_TRUE(box.read("one") == box.read("many"));

    // Times after the epoch are clamped to it: touching the files now
    // changes no byte, and the files unpack with the epoch as their time.
    set_mtime(box, "sample/README.txt", 1800000000);
    set_mtime(box, "sample/bin/big.txt", 1800000001);
    RunResult again = pack_with_env(box, {"again", "sample"}, {epoch});
    ASSERT_EQ(again.status, 0) << describe(again);
    EXPECT_TRUE(box.read("again") == box.read("one"));
    box.mkdir("run");
    RunResult r = run_sfx(box, "again", "run");
    ASSERT_EQ(r.status, 0) << describe(r);
    struct stat st;
    ASSERT_EQ(stat(box.path("run/README.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1700000000);
    EXPECT_EQ(box.read("run/bin/big.txt"), big_text());
}

TEST(Pack, SelfExtractingInputGivesItsArchiveAndOneStub)
{
    ZipWriter plain;
    plain.add("notes.txt", "some notes\n").unix_mode(0100644);
    plain.add("lib/data.bin", std::string(50000, 'd')).unix_mode(0100600).deflate();
    const std::string archive = plain.bytes();
    // The same archive with offsets that count the stub in front.
    ZipWriter counted = plain;
    counted.offset_bias = counted.cd_offset_bias = int64_t(stub_bytes().size());
    const struct {
        const char *what;
        std::string sfx;
    } cases[] = {
        {"offsets from the archive", stub_bytes() + archive},
        {"offsets that count the stub", stub_bytes() + counted.bytes()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        box.write("old-app", c.sfx, 0755);
        box.mkdir("run");
        RunResult p = pack_with_stub(box, {"app", "old-app"});
        ASSERT_EQ(p.status, 0) << describe(p);
        EXPECT_EQ(p.err, "karvex-pack: old-app is a self-extracting file already: taking the "
                         "archive behind its stub, without the stub\n");
        EXPECT_TRUE(box.read("app") == stub_bytes() + archive);
        RunResult r = run_sfx(box, "app", "run");
        ASSERT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(box.read("run/notes.txt"), "some notes\n");
    }
}

TEST(Pack, ArchStubsLieSideBySide)
{
    Sandbox box;
    for (const char *d : {"prefix", "prefix/bin", "prefix/share", "prefix/share/karvex", "prefix/lib",
                          "prefix/lib/karvex", "prefix/lib/karvex/testarch", "in"})
        box.mkdir(d);
    box.write("prefix/bin/karvex-pack", read_file(kHelper), 0755);
    box.write("prefix/share/karvex/karvex_pack.py", read_file(kHelperPython));
    box.write("prefix/lib/karvex/testarch/karvex", stub_bytes(), 0755);
    box.write("in/a.txt", "alpha\n");
    RunResult p = pack(box, {"--arch", "testarch", "app", "in"}, box.path("prefix/bin/karvex-pack"));
    ASSERT_EQ(p.status, 0) << describe(p);
    EXPECT_EQ(box.read("app").substr(0, stub_bytes().size()), stub_bytes());

    RunResult none = pack(box, {"--arch", "vax", "app2", "in"}, box.path("prefix/bin/karvex-pack"));
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "karvex-pack: unknown processor vax (known: aarch64, armhf, i686, mips, "
                        "mipsel, ppc64el, riscv64, s390x, x86_64); the stubs in " +
                            box.path("prefix") + "/lib/karvex are for: testarch\n");
    EXPECT_FALSE(box.exists("app2"));
    RunResult missing =
        pack(box, {"--arch", "s390x", "app2", "in"}, box.path("prefix/bin/karvex-pack"));
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "karvex-pack: no stub for s390x in " + box.path("prefix") +
                               "/lib/karvex; the stubs installed are for: testarch\n");
    EXPECT_FALSE(box.exists("app2"));
}

// The setup record a file made with --run 'sh -c "exit 0"' --label L holds.
std::string setup_record()
{
    const std::string run = std::string("sh\0-c\0exit 0\0", 13);
    const std::string body =
        std::string(1, '\1') + le32(run.size()) + run + std::string(1, '\5') + le32(1) + "L";
    return body + le32(body.size()) + le32(crc_of(body)) + le16(1) + le16(0) + "KVXSETUP";
}

// A setup file is the stub, the record and an ordinary archive; the stub's
// test of it passes, so the packer writes it.
TEST(Pack, SetupFileIsTheStubTheRecordAndTheArchive)
{
    ZipWriter z;
    z.add("notes.txt", "some notes\n").unix_mode(0100644);
    z.add("lib/data.bin", std::string(50000, 'd')).unix_mode(0100600).deflate();
    const std::string archive = z.bytes();
    Sandbox box;
    box.write("in.zip", archive);
    box.write("junk.zip", std::string(999, 'j') + archive);
    box.mkdir("in");
    box.write("in/a.txt", "alpha\n");
    const std::vector<std::string> setup = {"--run", "sh -c 'exit 0'", "--label", "L"};
    const struct {
        const char *input;
        bool archive;  // the ZIP archive goes in as it is, without the junk
    } cases[] = {{"in.zip", true}, {"junk.zip", true}, {"in", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        std::vector<std::string> args = setup;
        args.insert(args.end(), {"app", c.input});
        RunResult p = pack_with_stub(box, args);
        ASSERT_EQ(p.status, 0) << describe(p);
        EXPECT_EQ(p.err, "");
        const std::string sfx = box.read("app");
        const std::string front = stub_bytes() + setup_record();
        ASSERT_GT(sfx.size(), front.size());
        EXPECT_TRUE(sfx.substr(0, front.size()) == front);
        if (c.archive)
            EXPECT_TRUE(sfx.substr(front.size()) == archive);
        else
            EXPECT_EQ(sfx.substr(front.size(), 4), "PK\x03\x04");
        RunResult t = run_sfx(box, "app", ".", {"-t", "-qq"});
        EXPECT_EQ(t.status, 0) << describe(t);
    }
}

TEST(Pack, ProgressOnATerminalOnly)
{
    Sandbox box;
    make_sample(box);
    Command c;
    c.exe = kHelper;
    c.args = {"--stub", stub_path(), "app", "sample"};
    c.cwd = box.dir();
    PtyOptions pty;
    pty.stdout_on_tty = false;
    Child child(c, pty);
    RunResult r = child.finish();
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.tty.find("karvex-pack: 7 of 7 files, 0.2 of 0.2 MB\n"), std::string::npos) << r.tty;
    EXPECT_EQ(r.out, "");
    // Without a terminal, nothing (Pack.FolderUnpacksToTheSameTree).
}

TEST(Pack, ArchiveGoesBehindTheStubUnchanged)
{
    const struct {
        const char *what;
        void (*shape)(ZipWriter &);
    } cases[] = {
        {"plain", [](ZipWriter &) {}},
        {"with its own comment", [](ZipWriter &z) { z.comment = "made elsewhere\n"; }},
        {"behind bytes its offsets do not count", [](ZipWriter &z) { z.prefix = std::string(777, 'j'); }},
        {"with data descriptors", [](ZipWriter &z) {
             for (ZipEntry &e : z.entries)
                 e.with_descriptor();
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ZipWriter z;
        z.add("notes.txt", "some notes\n").unix_mode(0100644);
        z.add("lib/data.bin", std::string(50000, 'd') + "end").unix_mode(0100600).deflate();
        c.shape(z);
        const std::string archive = z.bytes();

        Sandbox box;
        box.write("in.zip", archive);
        box.mkdir("run");
        box.mkdir("out");
        RunResult p = pack_with_stub(box, {"out/app", "in.zip"});
        ASSERT_EQ(p.status, 0) << describe(p);
        EXPECT_EQ(box.read("out/app"), stub_bytes() + archive);

        RunResult r = run_sfx(box, "out/app", "run");
        ASSERT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(box.read("run/notes.txt"), "some notes\n");
        EXPECT_EQ(box.read("run/lib/data.bin"), std::string(50000, 'd') + "end");
    }
}

TEST(Pack, CommentIsShownBeforeExtraction)
{
    const std::string welcome = "Welcome to the sample.\nIt unpacks below the current folder.\n";
    const struct {
        const char *what;
        bool folder;
        std::string old_comment, comment;
    } cases[] = {
        {"folder", true, "", welcome},
        {"archive without a comment", false, "", welcome},
        {"archive whose comment is replaced", false, "old comment\n", welcome},
        {"archive whose comment is cleared", false, "old comment\n", ""},
        {"the longest comment", false, "", std::string(65535, 'c')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        box.mkdir("run");
        box.write("comment.txt", c.comment);
        if (c.folder) {
            box.mkdir("in");
            box.write("in/a.txt", "alpha\n");
        } else {
            ZipWriter z;
            z.add("a.txt", "alpha\n").unix_mode(0100644);
            z.comment = c.old_comment;
            z.trailer = "junk after the old comment";
            box.write("in", z.bytes());
        }
        RunResult p = pack_with_stub(box, {"--comment", "comment.txt", "app", "in"});
        ASSERT_EQ(p.status, 0) << describe(p);
        const std::string sfx = box.read("app");
        ASSERT_GE(sfx.size(), c.comment.size() + 2);
        EXPECT_EQ(sfx.substr(sfx.size() - c.comment.size() - 2),
                  le16(c.comment.size()) + c.comment);

        std::string shown = c.comment;
        if (!shown.empty() && shown.back() != '\n')
            shown += '\n';
        RunResult z = run_sfx(box, "app", "run", {"-z"});
        EXPECT_EQ(z.status, 0) << describe(z);
        EXPECT_EQ(z.out, banner() + shown);
        RunResult r = run_sfx(box, "app", "run");
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(r.out.substr(0, banner().size() + shown.size()), banner() + shown);
        EXPECT_EQ(box.read("run/a.txt"), "alpha\n");
    }
}

TEST(Pack, CommentCanComeFromStandardInput)
{
    Sandbox box;
    box.mkdir("in");
    box.write("in/a.txt", "alpha\n");
    Command c;
    c.exe = kHelper;
    c.args = {"--stub", stub_path(), "--comment", "/dev/stdin", "app", "in"};
    c.input = "Piped in.\n";
    c.cwd = box.dir();
    RunResult p = run(c);
    ASSERT_EQ(p.status, 0) << describe(p);
    RunResult z = run_sfx(box, "app", ".", {"-z"});
    EXPECT_EQ(z.out, banner() + "Piped in.\n");
}

TEST(Pack, DefaultStubIsTheOneInstalledBesideIt)
{
    Sandbox box;
    box.mkdir("prefix");
    box.mkdir("prefix/bin");
    box.mkdir("prefix/lib");
    box.mkdir("prefix/lib/karvex");
    box.mkdir("prefix/share");
    box.mkdir("prefix/share/karvex");
    box.write("prefix/bin/karvex-pack", read_file(kHelper), 0755);
    box.write("prefix/share/karvex/karvex_pack.py", read_file(kHelperPython));
    box.write("prefix/lib/karvex/karvex", stub_bytes(), 0755);
    box.mkdir("elsewhere");
    ASSERT_EQ(symlink("../prefix/bin/karvex-pack", box.path("elsewhere/kp").c_str()), 0);
    box.mkdir("in");
    box.write("in/a.txt", "alpha\n");

    for (const char *helper : {"prefix/bin/karvex-pack", "elsewhere/kp"}) {
        SCOPED_TRACE(helper);
        RunResult p = pack(box, {"app", "in"}, box.path(helper));
        ASSERT_EQ(p.status, 0) << describe(p);
        EXPECT_EQ(box.read("app").substr(0, stub_bytes().size()), stub_bytes());
    }

    ASSERT_EQ(unlink(box.path("prefix/lib/karvex/karvex").c_str()), 0);
    RunResult p = pack(box, {"app2", "in"}, box.path("elsewhere/kp"));
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.err, "karvex-pack: no stub at " + box.path("prefix") +
                         "/lib/karvex/karvex; name one with --stub PATH\n");
    EXPECT_FALSE(box.exists("app2"));
}

TEST(Pack, BareOutputNameReplacesTheOldFile)
{
    Sandbox box;
    box.mkdir("in");
    box.write("in/a.txt", "alpha\n");
    box.write("app", "old contents", 0600);
    struct stat before;
    ASSERT_EQ(stat(box.path("app").c_str(), &before), 0);
    // A bare OUTPUT must be run as ./app, not looked up in PATH.
    RunResult p = pack_with_stub(box, {"app", "in"});
    ASSERT_EQ(p.status, 0) << describe(p);
    struct stat after;
    ASSERT_EQ(stat(box.path("app").c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0755u);
    RunResult t = run_sfx(box, "app", ".", {"-t", "-qq"});
    EXPECT_EQ(t.status, 0) << describe(t);
}

TEST(Pack, SkipsWhatIsNeitherFileFolderNorLink)
{
    Sandbox box;
    box.mkdir("in");
    box.mkdir("run");
    box.write("in/a.txt", "alpha\n");
    ASSERT_EQ(mkfifo(box.path("in/pipe").c_str(), 0644), 0);
    RunResult p = pack_with_stub(box, {"app", "in"});
    ASSERT_EQ(p.status, 0) << describe(p);
    EXPECT_EQ(p.err, "karvex-pack: skipping in/pipe: not a file, folder or link\n");
    RunResult r = run_sfx(box, "app", "run");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(box.read("run/a.txt"), "alpha\n");
    EXPECT_FALSE(box.exists("run/pipe"));
}

// Archives the stub cannot read, each small: the markers stand where a
// writer puts them for sizes, offsets or counts past the plain fields.
std::string zip_with(void (*shape)(ZipWriter &))
{
    ZipWriter z;
    z.add("a.txt", "alpha\n").unix_mode(0100644);
    shape(z);
    return z.bytes();
}

std::string zip64_end_record()
{
    // A plain archive whose end record is preceded by a ZIP64 locator.
    ZipWriter z;
    z.add("a.txt", "alpha\n");
    z.before_end = "PK\x06\x07" + le32(0) + le32(0) + le32(0) + le32(1);
    return z.bytes();
}

// The line -qq leaves of a member whose data does not match its CRC.
std::string bad_crc_line(const std::string &name, uint32_t got, uint32_t stored)
{
    char line[128];
    snprintf(line, sizeof line, "%-22s  bad CRC %08x  (should be %08x)\n", name.c_str(), got, stored);
    return line;
}

std::string many_entries()
{
    ZipWriter z;
    // Not "f" + std::to_string(i): g++ 12 at -O3 warns falsely on it (-Wrestrict).
    for (int i = 0; i < 65536; i++)
        z.add(std::string("f").append(std::to_string(i)));
    return z.bytes();
}

TEST(Pack, RefusesWhatTheStubCannotUseAndLeavesOutputAlone)
{
    const struct {
        const char *what;
        std::string input;             // written as in.zip unless empty
        std::vector<std::string> args; // after --stub STUB
        int status;
        std::string err;               // expected standard error, or the start of it
        bool err_is_prefix = false;
    } cases[] = {
        {"not a ZIP", "just text\n", {"app", "in.zip"}, 1,
         "karvex-pack: in.zip is not a ZIP archive (it has no end-of-central-directory record)\n"},
        {"missing input", "", {"app", "nothing.zip"}, 1,
         "karvex-pack: nothing.zip: no such file or folder\n"},
        {"a bad CRC", zip_with([](ZipWriter &z) { z[0].central.crc = z[0].local.crc = 1; }),
         {"app", "in.zip"}, 1,
         bad_crc_line("a.txt", crc_of("alpha\n"), 1) +
             "karvex-pack: the result does not test clean (status 2); app was not written\n"},
        {"an encrypted member", zip_with([](ZipWriter &z) { z[0].encrypted(); }),
         {"app", "in.zip"}, 1,
         "karvex-pack: the result does not test clean (status 81); app was not written\n", true},
        {"an empty archive", empty_archive(), {"app", "in.zip"}, 1,
         "warning [app]:  zipfile is empty\n"
         "karvex-pack: the result does not test clean (status 1); app was not written\n"},
        {"a comment too long", zip_with([](ZipWriter &) {}),
         {"--comment", "long.txt", "app", "in.zip"}, 1,
         "karvex-pack: the comment is 65536 bytes long; the format holds at most 65535\n"},
        {"a comment holding the end signature", zip_with([](ZipWriter &) {}),
         {"--comment", "sig.txt", "app", "in.zip"}, 1,
         "karvex-pack: the comment holds the bytes PK\\5\\6 of an end-record signature, which "
         "would hide the real end record from the stub\n"},
        {"a missing comment file", zip_with([](ZipWriter &) {}),
         {"--comment", "none.txt", "app", "in.zip"}, 1,
         "karvex-pack: none.txt: no such readable file\n"},
        {"OUTPUT a folder", zip_with([](ZipWriter &) {}), {"dir", "in.zip"}, 1,
         "karvex-pack: dir is a folder\n"},
        {"OUTPUT in a missing folder", zip_with([](ZipWriter &) {}), {"nodir/app", "in.zip"}, 1,
         "karvex-pack: cannot write nodir/app: there is no folder nodir\n"},
        {"folder options for an archive", zip_with([](ZipWriter &) {}), {"-9", "app", "in.zip"}, 2,
         "karvex-pack: -0 to -9, --exclude, --into and --jobs apply to a folder INPUT only\nUsage: ",
         true},
        {"a missing stub", zip_with([](ZipWriter &) {}), {"--stub", "nostub", "app", "in.zip"}, 1,
         "karvex-pack: no stub at nostub; name one with --stub PATH\n"},
        {"no INPUT", "", {"app"}, 2, "karvex-pack: needs OUTPUT and INPUT\nUsage: ", true},
        {"three words", "", {"app", "in.zip", "more"}, 2,
         "karvex-pack: needs OUTPUT and INPUT\nUsage: ", true},
        {"an unknown option", "", {"--level", "9", "app", "in.zip"}, 2,
         "karvex-pack: unknown option --level\nUsage: ", true},
        {"--comment without FILE", "", {"--comment"}, 2,
         "karvex-pack: --comment needs a FILE\nUsage: ", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        if (!c.input.empty())
            box.write("in.zip", c.input);
        box.write("long.txt", std::string(65536, 'l'));
        box.write("sig.txt", "see PK\x05\x06 here");
        box.mkdir("dir");
        box.write("app", "the old app", 0755);
        const std::string &want = c.err;
        RunResult p = pack_with_stub(box, c.args);
        EXPECT_EQ(p.status, c.status) << describe(p);
        if (c.err_is_prefix)
            EXPECT_EQ(p.err.substr(0, want.size()), want);
        else
            EXPECT_EQ(p.err, want);
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(box.read("app"), "the old app");
        EXPECT_TRUE(leftovers(box).empty());
    }
}

// Classic archives whose fields hold the markers of ZIP64 values without
// the ZIP64 records: nothing refuses them before the stub's test, which
// fails, and OUTPUT stays as it was.
TEST(Pack, Zip64MarkersWithoutTheirRecordsFailTheCheck)
{
    const struct {
        const char *what;
        std::string input;
        int status;
    } cases[] = {
        {"a ZIP64 locator without its record", zip64_end_record(), 3},
        {"65536 entries in a classic end record", many_entries(), 11},
        {"a central offset marker",
         zip_with([](ZipWriter &z) { z[0].central.local_offset = 0xFFFFFFFF; }), 3},
        {"a local size marker",
         zip_with([](ZipWriter &z) { z[0].local.compressed_size = 0xFFFFFFFF; }), 2},
        {"a directory offset marker", zip_with([](ZipWriter &z) { z.cd_offset = 0xFFFFFFFF; }), 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        box.write("in.zip", c.input);
        box.write("app", "the old app", 0755);
        RunResult p = pack_with_stub(box, {"app", "in.zip"});
        EXPECT_EQ(p.status, 1) << describe(p);
        const std::string tail = "karvex-pack: the result does not test clean (status " +
                                 std::to_string(c.status) + "); app was not written\n";
        ASSERT_GE(p.err.size(), tail.size()) << p.err;
        EXPECT_EQ(p.err.substr(p.err.size() - tail.size()), tail);
        EXPECT_EQ(box.read("app"), "the old app");
        EXPECT_TRUE(leftovers(box).empty());
    }
}

// ZIP64 archives go behind the stub as they are; out of a self-extracting
// file whose offsets count its stub, with every offset moved, the 64-bit
// ones in the 0x0001 blocks, the ZIP64 end record and its locator too.
TEST(Pack, Zip64ArchiveGoesBehindTheStubAndOutOfOne)
{
    const struct {
        const char *what;
        void (*shape)(ZipWriter &);
    } cases[] = {
        {"every field in the ZIP64 records", [](ZipWriter &z) {
             z.zip64_end = true;
             for (ZipEntry &e : z.entries)
                 e.with_zip64();
         }},
        {"offsets in blocks, the end record saturating only its counts", [](ZipWriter &z) {
             z.zip64_end = true;
             z.saturate_end = false;
             for (ZipEntry &e : z.entries)
                 e.with_zip64(ZIP64_OFFSET);
             for (int i = 0; i < 65536; i++)
                 z.add(std::string("e/").append(std::to_string(i)));
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ZipWriter plain;
        plain.add("notes.txt", "some notes\n").unix_mode(0100644);
        plain.add("lib/data.bin", std::string(50000, 'd') + "end").unix_mode(0100600).deflate();
        c.shape(plain);
        const std::string archive = plain.bytes();
        ASSERT_NE(archive.find("PK\x06\x06"), std::string::npos);
        ZipWriter counted = plain;
        counted.offset_bias = counted.cd_offset_bias = int64_t(stub_bytes().size());

        Sandbox box;
        box.write("in.zip", archive);
        box.write("old-app", stub_bytes() + counted.bytes(), 0755);
        box.mkdir("run");
        RunResult p = pack_with_stub(box, {"app", "in.zip"});
        ASSERT_EQ(p.status, 0) << describe(p);
        EXPECT_TRUE(box.read("app") == stub_bytes() + archive);
        RunResult q = pack_with_stub(box, {"again", "old-app"});
        ASSERT_EQ(q.status, 0) << describe(q);
        EXPECT_TRUE(box.read("again") == stub_bytes() + archive);

        RunResult r = run_sfx(box, "again", "run", {"-qq"});
        ASSERT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(box.read("run/notes.txt"), "some notes\n");
        EXPECT_EQ(box.read("run/lib/data.bin"), std::string(50000, 'd') + "end");
    }
}

// n small files in folders of a thousand, of two modes.
void make_many(Sandbox &box, const std::string &dir, int n)
{
    box.mkdir(dir);
    for (int d = 0; d * 1000 < n; d++) {
        const std::string sub = std::string(dir).append("/d").append(std::to_string(d));
        box.mkdir(sub);
        for (int i = d * 1000; i < n && i < (d + 1) * 1000; i++)
            box.write(std::string(sub).append("/f").append(std::to_string(i)),
                      std::string("file ").append(std::to_string(i)).append("\n"),
                      i % 7 ? 0644 : 0755);
    }
}

// The ZIP64 end record and locator in front of the end record of sfx,
// which has no comment; the entry count the ZIP64 record holds.
uint64_t zip64_count(const std::string &sfx)
{
    const size_t end = sfx.size() - 22;
    EXPECT_EQ(sfx.substr(end, 4), "PK\x05\x06");
    EXPECT_EQ(sfx.substr(end - 20, 4), "PK\x06\x07");
    EXPECT_EQ(sfx.substr(end - 76, 4), "PK\x06\x06");
    uint64_t count = 0;
    for (int i = 7; i >= 0; i--)
        count = count << 8 | uint8_t(sfx[end - 76 + 32 + i]);
    return count;
}

TEST(PackLarge, FolderOfMoreThan65535EntriesPacksWithZip64)
{
    Sandbox box;
    make_many(box, "many", 70000);
    const std::string epoch = "SOURCE_DATE_EPOCH=1700000000";
    RunResult one = pack_with_env(box, {"--jobs", "1", "one", "many"}, {epoch});
    ASSERT_EQ(one.status, 0) << describe(one);
    // A few threads: the default, every core, is compared in PackLarge.
    RunResult all = pack_with_env(box, {"--jobs", "3", "all", "many"}, {epoch});
    ASSERT_EQ(all.status, 0) << describe(all);
    const std::string sfx = box.read("all");
    EXPECT_TRUE(sfx == box.read("one"));
    // 70 folders and their files; the end record saturates its counts.
    EXPECT_EQ(zip64_count(sfx), 70070u);
    EXPECT_EQ(sfx.substr(sfx.size() - 14, 4), le16(0xFFFF) + le16(0xFFFF));

    box.mkdir("run");
    RunResult r = run_sfx(box, "all", "run", {"-qq"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(format_tree(list_tree(box.path("run")), false),
              format_tree(list_tree(box.path("many")), false));
    struct stat st;
    ASSERT_EQ(stat(box.path("run/d69/f69999").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1700000000);
}

// A sparse file of the given size with a few bytes at its start, at
// 4 GiB and at its end. False when the file system does not keep it sparse.
bool write_sparse_file(const Sandbox &box, const std::string &rel, int64_t size)
{
    int fd = open(box.path(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, size), 0);
    for (int64_t at : {int64_t(0), (int64_t(1) << 32) - 3, size - 5})
        EXPECT_EQ(pwrite(fd, "spars", 5, at), 5);
    close(fd);
    struct stat st;
    EXPECT_EQ(stat(box.path(rel).c_str(), &st), 0);
    return int64_t(st.st_blocks) * 512 < (int64_t(64) << 20);
}

// A folder with a file of more than 4 GiB and members behind it.
bool make_past(Sandbox &box)
{
    box.mkdir("past");
    box.write("past/a.txt", "alpha\n");
    if (!write_sparse_file(box, "past/big.img", (int64_t(1) << 32) + (1 << 20)))
        return false;
    box.mkdir("past/z");
    box.write("past/z/after.txt", "after the big one\n", 0600);
    EXPECT_EQ(symlink("z/after.txt", box.path("past/link").c_str()), 0);
    set_mtime(box, "past/z/after.txt", 1700000000);
    set_mtime(box, "past/z", 1700003600);
    return true;
}

// The members of past but the big one, extracted from app.
void expect_all_but_the_big_one(Sandbox &box, const std::string &app)
{
    box.mkdir("run");
    RunResult r = run_sfx(box, app, "run", {"-qq", "-x", "big.img"});
    ASSERT_EQ(r.status, 0) << describe(r);
    std::vector<TreeEntry> want = list_tree(box.path("past"));
    std::erase_if(want, [](const TreeEntry &e) { return e.path == "big.img"; });
    EXPECT_EQ(tree_of(box.path("run")), tree_text(want));
}

// A member of more than 4 GiB that deflates to a few megabytes: its sizes
// go into 0x0001 blocks, and nothing else is ZIP64. The pack's check tests
// it; the others are extracted.
TEST(PackLarge, FolderPastFourGiBPacksWithZip64Sizes)
{
    Sandbox box;
    if (!make_past(box))
        GTEST_SKIP() << "the temporary file system does not keep files sparse";
    // Deflating 4 GiB takes a minute of one CPU, more when CPUs are shared.
    RunResult p = pack_with_stub(box, {"app", "past"}, 600000);
    ASSERT_EQ(p.status, 0) << describe(p);
    EXPECT_EQ(p.err, "");
    const std::string sfx = box.read("app");
    EXPECT_EQ(sfx.find("PK\x06\x06"), std::string::npos);
    // The local header: version 4.5, saturated sizes, the block first.
    const size_t local = sfx.find("big.img") - 30;
    EXPECT_EQ(sfx.substr(local, 6), std::string("PK\x03\x04", 4) + le16(45));
    EXPECT_EQ(sfx.substr(local + 18, 8), le32(0xFFFFFFFF) + le32(0xFFFFFFFF));
    EXPECT_EQ(sfx.substr(local + 37, 12), le16(1) + le16(16) + le64((int64_t(1) << 32) + (1 << 20)));
    expect_all_but_the_big_one(box, "app");
}

// Stored, the big member puts every member behind it and the directory
// past 4 GiB: their offsets go into the ZIP64 records.
TEST(PackLarge, StoredFolderPastFourGiBPacksWithZip64Offsets)
{
    Sandbox box;
    if (!make_past(box))
        GTEST_SKIP() << "the temporary file system does not keep files sparse";
    Command c;
    c.exe = kHelper;
    c.args = {"--stub", stub_path(), "-0", "app", "past"};
    c.cwd = box.dir();
    c.timeout_ms = 600000;
    RunResult p = run(c);
    ASSERT_EQ(p.status, 0) << describe(p);
    EXPECT_EQ(p.err, "");
    int fd = open(box.path("app").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const off_t size = lseek(fd, 0, SEEK_END);
    std::string tail(4096, '\0');
    ASSERT_EQ(pread(fd, tail.data(), tail.size(), size - off_t(tail.size())), ssize_t(tail.size()));
    close(fd);
    EXPECT_EQ(zip64_count(tail), 5u);
    EXPECT_EQ(tail.substr(tail.size() - 6, 4), le32(0xFFFFFFFF));  // the directory's offset
    expect_all_but_the_big_one(box, "app");
}

TEST(Pack, RefusesFoldersTheStubCannotUse)
{
    Sandbox box;
    box.write("app", "the old app", 0755);
    box.mkdir("empty");

    const struct {
        const char *folder;
        std::string err;
    } cases[] = {
        {"empty", "warning [app]:  zipfile is empty\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder);
        RunResult p = pack_with_stub(box, {"app", c.folder});
        EXPECT_EQ(p.status, 1) << describe(p);
        EXPECT_EQ(p.err.substr(0, c.err.size()), c.err);
        EXPECT_EQ(box.read("app"), "the old app");
        EXPECT_TRUE(leftovers(box).empty());
    }
}

// A path of 2,000 bytes below dir: eight folders of 240 bytes and a file.
std::string make_long_path(Sandbox &box, const std::string &dir)
{
    std::string path = dir;
    for (int i = 0; i < 8; i++)
        box.mkdir(path += "/" + std::string(240, 'd'));
    box.write(path += "/" + std::string(71, 'f'), "deep\n");
    return path;
}

// What the refusal and --force tell of the folder five deep, the first
// that is too long.
const std::string kLongLine = "  " + std::string(48, 'd') + "..." + std::string(47, 'd') +
                              "/: 1205 bytes long (and all in it), over the 1022 the stub "
                              "extracts\n";

// A bind mount that goes when the test does.
struct BindMount {
    std::string target;
    bool mounted = false;
    BindMount(const std::string &source, const std::string &at) : target(at)
    {
        mounted = mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BindMount()
    {
        if (mounted)
            umount2(target.c_str(), 0);
    }
};

// Names a real tree holds that the stub cannot extract as they are: all
// told in one message, before any work, and OUTPUT left alone.
TEST(Pack, NamesTheStubCannotExtractAreAllToldAtOnce)
{
    Sandbox box;
    box.mkdir("tree");
    box.write("tree/a\nb", "newline\n");
    box.write("tree/ab", "plain\n");
    make_long_path(box, "tree");
    box.write("app", "the old app", 0755);
    RunResult p = pack_with_stub(box, {"app", "tree"});
    EXPECT_EQ(p.status, 1) << describe(p);
    EXPECT_EQ(p.err, "karvex-pack: warning: a\\nb: extraction leaves out its control characters "
                     "(\\n)\n"
                     "karvex-pack: 2 names the stub cannot extract as they are (--force packs the "
                     "rest anyway):\n" +
                         kLongLine + "  a\\nb and ab would be extracted to the same path, ab\n");
    EXPECT_EQ(box.read("app"), "the old app");
    EXPECT_TRUE(leftovers(box).empty());
}

// The same kinds of names packed with --force, an owned file and one that
// changes while it is read: each is told, and each comes back as it was
// (the owner with -X, as root).
TEST(Pack, RealTreesComeBackWithTheirNamesAndOwners)
{
    Sandbox box;
    box.mkdir("real");
    box.write("real/caf\xe9.txt", "latin-1 name\n");
    box.write("real/x\ny", "newline\n");
    make_long_path(box, "real");
    box.write("real/owned", "owned\n", 0640);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(box.path("real/owned").c_str(), 1234, 5678), 0);
    }
    // A file of /proc is 0 bytes long to the walk and more when read.
    box.write("real/changing", "");
    BindMount changing("/proc/self/status", box.path("real/changing"));
    if (!changing.mounted) {
        ASSERT_EQ(unlink(box.path("real/changing").c_str()), 0);
    }

    RunResult p = pack_with_stub(box, {"--force", "app", "real"});
    std::string err = "karvex-pack: warning: x\\ny: extraction leaves out its control characters "
                      "(\\n)\n"
                      "karvex-pack: --force: packing anyway, without the names too long to "
                      "extract:\n" +
                      kLongLine;
    if (changing.mounted)
        err += "karvex-pack: real/changing: file changed as we read it\n"
               "karvex-pack: app was written, but a file changed as we read it: the members "
               "hold what was read\n";
    EXPECT_EQ(p.status, changing.mounted ? 3 : 0) << describe(p);
    EXPECT_EQ(p.err, err);

    box.mkdir("run");
    RunResult r = run_sfx(box, "app", "run", {"-qq", "-X"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(box.read("run/caf\xe9.txt"), "latin-1 name\n");
    EXPECT_EQ(box.read("run/xy"), "newline\n");
    const std::string fourth = "run/" + std::string(240, 'd') + "/" + std::string(240, 'd') +
                               "/" + std::string(240, 'd') + "/" + std::string(240, 'd');
    EXPECT_TRUE(box.exists(fourth));
    EXPECT_FALSE(box.exists(fourth + "/" + std::string(240, 'd')));
    if (changing.mounted) {
        EXPECT_EQ(box.read("run/changing").substr(0, 5), "Name:");
    }
    struct stat st;
    ASSERT_EQ(stat(box.path("run/owned").c_str(), &st), 0);
    if (root) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
    }
}

// What the large installers hold: a 5 GiB file and 70,000 small ones, with
// a link, modes and times. Packed on one thread and on all, the same bytes;
// extracted, the same tree.
TEST(PackLarge, FiveGiBFileAndSeventyThousandFilesComeBackIdentical)
{
    Sandbox box;
    make_many(box, "big", 70000);
    box.mkdir("big/data");
    if (!write_sparse_file(box, "big/data/disk.img", int64_t(5) << 30))
        GTEST_SKIP() << "the temporary file system does not keep files sparse";
    ASSERT_EQ(symlink("data/disk.img", box.path("big/latest").c_str()), 0);
    set_mtime(box, "big/data/disk.img", 1600000000);
    set_mtime(box, "big/data", 1600003600);
    // An epoch later than every time: no time is clamped.
    const std::string epoch = "SOURCE_DATE_EPOCH=2000000000";
    Command c;
    c.exe = kHelper;
    c.args = {"--stub", stub_path(), "app", "big"};
    c.cwd = box.dir();
    c.env.push_back(epoch);
    c.timeout_ms = 600000;
    RunResult all = run(c);
    ASSERT_EQ(all.status, 0) << describe(all);
    c.args = {"--stub", stub_path(), "--jobs", "1", "one", "big"};
    RunResult one = run(c);
    ASSERT_EQ(one.status, 0) << describe(one);
    const std::string sfx = box.read("app");
    EXPECT_TRUE(sfx == box.read("one"));
    EXPECT_EQ(zip64_count(sfx), 70073u);

    box.mkdir("run");
    Command x;
    x.exe = box.path("app");
    x.args = {"-qq"};
    x.cwd = box.path("run");
    x.timeout_ms = 600000;
    RunResult r = run(x);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tree_of(box.path("run")), tree_of(box.path("big")));
}

}  // namespace
