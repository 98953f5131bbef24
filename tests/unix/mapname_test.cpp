/*
 * Checks how a stored member name becomes an output path, and what is made, refused or reported on
 * the way. A test puts the raw name in place with set_name(), calls mapname() and compares the
 * status, G.filename and the captured messages. Directories on the path are made as a side effect,
 * so the disk is inspected too. Messages pile up until cleared, and options set in G last until
 * set again. The final test drives checkdir() itself: start, add directory, add file, take,
 * finish.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "unix/unix.h"
#include "unix/unix_fixture.h"

namespace {

using unix_test::exists;
using unix_test::is_dir;
using unix_test::Message;
using unix_test::messages;

// The first %s is the path up to the component that failed, the second the whole member name with
// control bytes shown as carets.
const char kNotDir[] = "checkdir error:  %s exists but is not directory\n                 unable to process %s.\n";
const char kCantCreate[] = "checkdir error:  can't create %s\n                 unable to process %s.\n";

std::string fill(const char *fmt, const std::string &a, const std::string &b = "")
{
    char buf[8192];
    snprintf(buf, sizeof buf, fmt, a.c_str(), b.c_str());
    return buf;
}

mode_t mode_of(const std::string &path)
{
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class MapnameTest : public unix_test::ScratchDirTest {};

// Names that map to a file path without touching the file system beyond
// their directories.
struct NameCase {
    const char *name;
    int junk, keep_version;
    const char *want;
};

TEST_F(MapnameTest, FilePaths)
{
    // A tab, 0x7F and 0xFF are dropped, 0x80 and 0xFE stay, and 0x16 keeps the byte after it. One
    // numeric version is cut, from the end of the last component: v;1;2 becomes v;1, and
    // dir;1/file;3 becomes dir;1/file. A quoted slash still separates directories.
    const NameCase cases[] = {
        {"docs/a/readme.txt", 0, 0, "docs/a/readme.txt"},
        {"docs/a/readme.txt", 1, 0, "readme.txt"},
        {"plain", 1, 0, "plain"},
        {"t\tab\x7f" "del\xff" "x", 0, 0, "tabdelx"},
        {"keep\x16\tquoted", 0, 0, "keep\tquoted"},
        {"high\x80\xfe", 0, 0, "high\x80\xfe"},
        {"spa ce~", 0, 0, "spa ce~"},
        {"FILE.TXT;12", 0, 0, "FILE.TXT"},
        {"FILE.TXT;12", 0, 1, "FILE.TXT;12"},
        {"README;1", 0, 0, "README"},
        {"a;", 0, 0, "a"},
        {"a;b", 0, 0, "a;b"},
        {"x;1a", 0, 0, "x;1a"},
        {"v;1;2", 0, 0, "v;1"},
        {"q\x16;1", 0, 0, "q;1"},  // a quoted ";" starts no version
        {"dir;1/file;3", 0, 0, "dir;1/file"},
        {"./dot", 0, 0, "./dot"},
        {"two//slashes", 0, 0, "two//slashes"},
        {"quoted\x16/slash", 0, 0, "quoted/slash"},
    };
    for (const NameCase &c : cases) {
        messages.clear();
        G.opt_junk_paths = c.junk;
        G.opt_keep_version = c.keep_version;
        set_name(c.name);
        EXPECT_EQ(mapname(0), 0) << c.name;
        EXPECT_STREQ(G.filename, c.want) << c.name;
        EXPECT_TRUE(messages.empty()) << c.name;
        EXPECT_FALSE(exists(G.filename)) << c.name;  // the file itself is not made
    }
    EXPECT_TRUE(is_dir("docs/a"));
    EXPECT_EQ(mode_of("docs"), 0755u);  // 0777 less the umask
    EXPECT_TRUE(is_dir("dir;1"));
    EXPECT_TRUE(is_dir("quoted"));
    EXPECT_TRUE(is_dir("two"));
}

TEST_F(MapnameTest, JunkPathsCreatesNoDirectory)
{
    G.opt_junk_paths = 1;
    set_name("docs/a/readme.txt");
    EXPECT_EQ(mapname(0), 0);
    EXPECT_STREQ(G.filename, "readme.txt");
    EXPECT_FALSE(exists("docs"));
}

TEST_F(MapnameTest, FreshenCreatesNothingUnlessTheNameWasTyped)
{
    G.opt_freshen = 1;
    set_name("docs/a/readme.txt");
    // Status 2 means skip without a message: docs is missing and may not be made under -f.
    EXPECT_EQ(mapname(0), 2);
    EXPECT_EQ(G.create_dirs, 0);
    EXPECT_FALSE(exists("docs"));
    EXPECT_TRUE(messages.empty());
    EXPECT_STREQ(G.filename, "docs/a/readme.txt");  // left for the caller's messages

    // The argument 1 marks the name as typed, which allows directories to be made despite -f.
    // G.filename still holds the name from the first call, so it is not set again.
    EXPECT_EQ(mapname(1), 0);
    EXPECT_EQ(G.create_dirs, 1);
    EXPECT_TRUE(is_dir("docs/a"));

    // Existing directories are no obstacle under -f.
    set_name("docs/a/other.txt");
    EXPECT_EQ(mapname(0), 0);
    EXPECT_STREQ(G.filename, "docs/a/other.txt");
}

TEST_F(MapnameTest, AbsoluteNamesAreNeverWritten)
{
    set_name("/etc/passwd");
    EXPECT_EQ(mapname(0), 3);
    ASSERT_EQ(messages.size(), 1u);
    // The leading slash makes an empty first component, hence the empty directory name in the
    // message. Under -f the same name ends in a silent 2.
    EXPECT_EQ(messages[0], (Message{OUT_TO_STDERR, fill(kCantCreate, "", "/etc/passwd")}));

    messages.clear();
    G.opt_freshen = 1;
    EXPECT_EQ(mapname(0), 2);
    EXPECT_TRUE(messages.empty());
}

TEST_F(MapnameTest, DotDotComponentsAreRefused)
{
    // The converted name is what counts: the last one holds no plain ".." until its control bytes
    // are dropped. Even a/.., which leads back to the root itself, is refused.
    const char *names[] = {"a/../../b", "../x", "..", "a/..", "..\x16/..\x16/evil", "x/\x01.\x02./y"};
    for (const char *name : names) {
        messages.clear();
        set_name(name);
        EXPECT_EQ(mapname(0), 3) << name;
        ASSERT_EQ(messages.size(), 1u) << name;
        char want[256];
        snprintf(want, sizeof want, "mapname:  conversion of %s failed\n", name);
        std::string filtered;
        // Rebuilds the text as it is shown: a control byte becomes a caret and the byte plus 0x40,
        // so 0x01 reads ^A and 0x16 reads ^V, while the newline stays. The cast keeps bytes from
        // 0x80 up from comparing as negative.
        for (const char *p = want; *p; p++) {
            if ((unsigned char)*p < 0x20 && *p != '\n') {
                filtered += '^';
                filtered += (char)(*p + 0x40);
            } else {
                filtered += *p;
            }
        }
        EXPECT_EQ(messages[0], (Message{OUT_TO_STDERR, filtered})) << name;
    }
    EXPECT_FALSE(exists("../b"));
    EXPECT_FALSE(exists("../x"));
    EXPECT_FALSE(exists("../evil"));
}

TEST_F(MapnameTest, EmptyConversionFails)
{
    // Four ways to be left without a file name: nothing given, every byte dropped, a version
    // alone, and a last component that empties behind a directory.
    const char *names[] = {"", "\x01\x02\x7f", ";1", "dir/\x03"};
    for (const char *name : names) {
        messages.clear();
        set_name(name);
        EXPECT_EQ(mapname(0), 3) << name;
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].flags, (unsigned)OUT_TO_STDERR);
        EXPECT_EQ(messages[0].text.rfind("mapname:  conversion of ", 0), 0u);
    }
}

TEST_F(MapnameTest, NonDirectoryInTheWay)
{
    unix_test::write_file("f", "data");
    set_name("f/\x01x");
    EXPECT_EQ(mapname(0), 3);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], (Message{OUT_TO_STDERR, fill(kNotDir, "f", "f/^Ax")}));
    EXPECT_STREQ(G.filename, "f/\x01x");
}

TEST_F(MapnameTest, SymbolicLinkComponentIsNeverFollowed)
{
    ASSERT_EQ(symlink(outside().c_str(), "abs"), 0);
    ASSERT_EQ(symlink("..", "up"), 0);
    ASSERT_EQ(mkdir("real", 0755), 0);
    ASSERT_EQ(symlink("real", "inside"), 0);
    // inside leads to a directory within the root and is refused like the rest: what matters is
    // that the component is a link, not where it leads.
    const char *names[] = {"abs/evil", "up/outside/evil", "inside/x", "abs/sub/", "up/"};
    for (const char *name : names) {
        // Under -f a missing directory gives a quiet 2, but a link in the way still gives 3 and
        // its message.
        for (int freshen = 0; freshen <= 1; freshen++) {
            messages.clear();
            G.opt_freshen = freshen;
            set_name(name);
            std::string link(name, strchr(name, '/'));
            EXPECT_EQ(mapname(0), 3) << name;
            ASSERT_EQ(messages.size(), 1u) << name;
            EXPECT_EQ(messages[0], (Message{OUT_TO_STDERR, fill(kNotDir, link, name)}));
        }
    }
    EXPECT_FALSE(exists(outside() + "/evil"));
    EXPECT_FALSE(exists(outside() + "/sub"));
    EXPECT_FALSE(exists("real/x"));
}

TEST_F(MapnameTest, DirectoryEntries)
{
    G.cur_member->file_mode = 040555;
    set_name("docs/sub/");
    EXPECT_EQ(mapname(0), STATUS_CREATED_DIR);
    EXPECT_STREQ(G.filename, "docs/sub/");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], (Message{0, "   creating: docs/sub/\n"}));
    EXPECT_EQ(mode_of("docs/sub"), 0755u);  // owner rwx added to r-x
    EXPECT_EQ(mode_of("docs"), 0755u);

    // Everything on the path exists: nothing to report.
    messages.clear();
    EXPECT_EQ(mapname(0), 2);
    EXPECT_STREQ(G.filename, "docs/sub/");
    EXPECT_TRUE(messages.empty());

    // Quiet: created without the line.
    G.opt_quiet = 1;
    G.cur_member->file_mode = 040000;
    set_name("docs/q/");
    EXPECT_EQ(mapname(0), STATUS_CREATED_DIR);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(mode_of("docs/q"), 0700u);

    // A quoted control byte survives and shows as a caret in the line.
    G.opt_quiet = 0;
    set_name("e\x16\x1b[/");
    EXPECT_EQ(mapname(0), STATUS_CREATED_DIR);
    EXPECT_STREQ(G.filename, "e\x1b[/");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], (Message{0, "   creating: e^[[/\n"}));
}

TEST_F(MapnameTest, VolumeLabelComesFirst)
{
    // The label is handled before any path work: the name has a directory part, yet LABEL is not
    // made.
    G.cur_member->volume_label = 1;
    set_name("LABEL/x");
    EXPECT_EQ(mapname(0), STATUS_VOL_LABEL);
    EXPECT_STREQ(G.filename, "LABEL/x");
    EXPECT_FALSE(exists("LABEL"));
    EXPECT_TRUE(messages.empty());
}

TEST_F(MapnameTest, DirectoryPathTooLong)
{
    // Five existing levels of 200 bytes and one of 17: 1022 characters.
    std::string path;
    // 5 * (200 + 1) + 17 = 1022. Each component stays below 255 bytes, the usual limit for one
    // name, so the length of the whole path alone is tested.
    for (int i = 0; i < 5; i++) {
        path += std::string(200, (char)('a' + i));
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        path += '/';
    }
    path += std::string(17, 'z');
    ASSERT_EQ(path.size(), 1022u);
    const std::string want = "checkdir error:  path too long: " + path + "\n";

    // Missing: refused before mkdir.
    set_name(path + "/");
    EXPECT_EQ(mapname(0), 4);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], (Message{OUT_TO_STDERR, want}));
    EXPECT_FALSE(exists(path));

    // Existing: the same refusal.
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    messages.clear();
    // The name is still the one set above; the limit applies even when no mkdir is needed.
    EXPECT_EQ(mapname(0), 4);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], (Message{OUT_TO_STDERR, want}));

    // 1021 characters are fine.
    path.pop_back();
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    set_name(path + "/f");
    messages.clear();
    EXPECT_EQ(mapname(0), 0);
    EXPECT_EQ(std::string(G.filename), path + "/f");
    EXPECT_TRUE(messages.empty());
}

TEST_F(MapnameTest, CheckdirFunctionCodes)
{
    set_name("dir/file");
    char dir[] = "dir", file[] = "file", other[] = "x";
    char out[FILNAMSIZ];
    // Set by hand, because mapname(), which sets it in the other tests, is not called here.
    G.create_dirs = 1;
    ASSERT_EQ(checkdir(nullptr, PATH_START | 8), 0);  // only the low 3 bits count
    EXPECT_EQ(checkdir(dir, PATH_ADD_DIR), 0);
    EXPECT_TRUE(is_dir("dir"));
    EXPECT_EQ(checkdir(file, PATH_ADD_FILE), 0);
    // Here the argument is an output buffer: it receives the path built by the calls before.
    EXPECT_EQ(checkdir(out, PATH_TAKE), 0);
    EXPECT_STREQ(out, "dir/file");
    EXPECT_EQ(checkdir(nullptr, PATH_FINISH), 0);
    // These are the three-bit values that select no function; each returns 99.
    for (int fn : {0, 6, 7})
        EXPECT_EQ(checkdir(other, fn), 99) << fn;

    // Missing directory without permission to create: 2, path released.
    G.create_dirs = 0;
    ASSERT_EQ(checkdir(nullptr, PATH_START), 0);
    char missing[] = "missing";
    EXPECT_EQ(checkdir(missing, PATH_ADD_DIR), 2);
    EXPECT_FALSE(exists("missing"));
    EXPECT_TRUE(messages.empty());
}

}  // namespace
