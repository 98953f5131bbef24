/*
 * Exercises how an extracted member becomes a file or a symbolic link on disk. A test fills the
 * run state G with a name, mode, times and perhaps an extra field, calls open_outfile(), writes
 * through G.out_file or flush(), and ends with close_outfile(), which sets the attributes and puts
 * the result in place. Called without an argument, close_outfile() treats the member as whole; 0
 * means it is not. The scratch directory, G and the captured messages are shared between the
 * fixture and the test bodies, so a test that loops clears or resets what the last pass left.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "extract/extract.h"
#include "inflate/crc32.h"
#include "unix/unix.h"
#include "unix/unix_fixture.h"

namespace {

using unix_test::capture_stderr;
using unix_test::exists;
using unix_test::Message;
using unix_test::messages;
using unix_test::read_file;
using unix_test::write_file;

typedef std::vector<uint8_t> Bytes;

// Appends v lowest byte first, whatever the host's byte order: 1000000000 is 0x3B9ACA00 and goes
// in as 00 CA 9A 3B.
void put32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back((v >> (8 * i)) & 0xFF);
}

class OutfileTest : public unix_test::ScratchDirTest {
protected:
    // DOS times carry no zone, so the expected second counts hold only with a fixed one. As a
    // member, the guard is in force before SetUp() and until after TearDown().
    unix_test::TzGuard tz_{"UTC0"};

    void SetUp() override
    {
        // The base call comes first because it resets G; the values set below would be lost
        // otherwise.
        ScratchDirTest::SetUp();
        G.cur_member->file_mode = 0100644;
        G.cur_local.mod_date = 0x24EE;  // 1998-07-14 09:41:36
        G.cur_local.mod_time = 0x4D32;
    }

    // Creates the output file at name and writes data into it.
    void write_member(const std::string &name, const std::string &data)
    {
        // A failed ASSERT in here leaves only this helper, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop as well. It also sets the size to that of the data; a
        // test wanting a different size must set it afterwards.
        set_name(name);
        ASSERT_EQ(open_outfile(), 0);
        ASSERT_NE(G.out_file, nullptr);
        fwrite(data.data(), 1, data.size(), G.out_file);
        G.cur_local.uncompressed_size = (uint32_t)data.size();
    }

    void set_extra(const Bytes &field)
    {
        // G gets a pointer into extra_, not a copy. Assigning may move the vector's storage, so
        // the pointer and length are taken again after each change.
        extra_ = field;
        G.extra_field = extra_.data();
        G.cur_local.extra_length = (uint16_t)extra_.size();
    }

    // Builds a time stamp block: two tag bytes, a two-byte length, the flags, then the times. The
    // length counts the flags byte and four bytes a time, so two times give 1 + 4 * 2 = 9. Its
    // high byte is fixed at 0, which limits the list to 63 times.
    static Bytes stamp(uint8_t flags, std::vector<uint32_t> times)
    {
        Bytes b = {0x55, 0x54, (uint8_t)(1 + 4 * times.size()), 0, flags};
        for (uint32_t t : times)
            put32(b, t);
        return b;
    }

    // Builds an owner block with four bytes of data, both IDs low byte first: 1234 (0x04D2)
    // becomes D2 04 and 5678 (0x162E) becomes 2E 16.
    static Bytes owner(uint16_t uid, uint16_t gid)
    {
        return {0x55, 0x78, 4, 0, (uint8_t)uid, (uint8_t)(uid >> 8), (uint8_t)gid, (uint8_t)(gid >> 8)};
    }

    static struct stat lstat_of(const std::string &path)
    {
        struct stat st = {};
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        return st;
    }

    Bytes extra_;
};

TEST_F(OutfileTest, NewFileIsPrivateUntilCompleted)
{
    ASSERT_NO_FATAL_FAILURE(write_member("f", "hello"));
    struct stat st;
    // Asked through the descriptor, so the answer is about the file being written, whatever its
    // name.
    ASSERT_EQ(fstat(fileno(G.out_file), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    close_outfile();
    EXPECT_EQ(G.out_file, nullptr);
    st = lstat_of("f");
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // No extra field: the DOS time for both times.
    EXPECT_EQ(st.st_mtime, 900409296);
    EXPECT_EQ(st.st_atime, 900409296);
    EXPECT_EQ(read_file("f"), "hello");  // reading may touch the access time
    EXPECT_TRUE(messages.empty());
}

TEST_F(OutfileTest, ExistingFileIsReplacedByANewOne)
{
    write_file("f", "old");
    // The second name keeps the old inode alive. Its number therefore cannot be reused for the new
    // file, and a truncation in place would show up as changed contents in "h".
    ASSERT_EQ(link("f", "h"), 0);
    ino_t old_ino = lstat_of("f").st_ino;

    ASSERT_NO_FATAL_FAILURE(write_member("f", "new"));
    close_outfile();
    EXPECT_EQ(read_file("f"), "new");
    EXPECT_NE(lstat_of("f").st_ino, old_ino);
    EXPECT_EQ(read_file("h"), "old");
}

// The names in the current directory, sorted.
std::string names_here()
{
    std::vector<std::string> names;
    DIR *d = opendir(".");
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    // readdir() promises no order, so the names are sorted. Each is followed by a space, which
    // makes a directory holding only "f" come out as "f ".
    std::sort(names.begin(), names.end());
    std::string s;
    for (const std::string &n : names)
        s += n + " ";
    return s;
}

// Until it is complete the replacement has no name of its own, or a hidden
// one; the old file stands until then, and stays when it is not whole.
TEST_F(OutfileTest, ReplacementTakesThePlaceOnlyWhenWhole)
{
    for (int hidden : {0, 1}) {
        SCOPED_TRACE(hidden ? "hidden name" : "unnamed file");
        replace_through_hidden_names(hidden);
        write_file("f", "old");
        ASSERT_NO_FATAL_FAILURE(write_member("f", "new"));
        // Pushes the bytes out of the stdio buffer, so that "old" below proves they went to
        // another file and are not merely waiting in memory.
        fflush(G.out_file);
        EXPECT_EQ(read_file("f"), "old");
        EXPECT_EQ(close_outfile(0), OUTFILE_OLD_KEPT);
        EXPECT_EQ(G.out_file, nullptr);
        EXPECT_EQ(read_file("f"), "old");
        EXPECT_EQ(names_here(), "f ");

        ASSERT_NO_FATAL_FAILURE(write_member("f", "new"));
        EXPECT_EQ(close_outfile(1), OUTFILE_OK);
        EXPECT_EQ(read_file("f"), "new");
        struct stat st = lstat_of("f");
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(st.st_mtime, 900409296);
        EXPECT_EQ(names_here(), "f ");
        unlink("f");
    }
    replace_through_hidden_names(0);
    EXPECT_TRUE(messages.empty());
}

// A link member over a file: the link takes the file's place when whole,
// and nothing of the run's stays beside it either way.
TEST_F(OutfileTest, LinkReplacesAFileOnlyWhenWhole)
{
    G.crc_table = get_crc_table();
    for (int hidden : {0, 1}) {
        SCOPED_TRACE(hidden ? "hidden name" : "unnamed file");
        replace_through_hidden_names(hidden);
        for (int whole : {0, 1}) {
            write_file("l", "old");
            G.is_symlink = 1;
            G.cur_local.uncompressed_size = 3;
            set_name("l");
            ASSERT_EQ(open_outfile(), 0);
            flush((const uint8_t *)"abc", 3);
            EXPECT_EQ(close_outfile(whole), whole ? (int)OUTFILE_OK : (int)OUTFILE_OLD_KEPT);
            EXPECT_EQ(names_here(), "l ");
            // readlink() adds no terminator; the zeroed buffer, with its last byte held back,
            // supplies it.
            char buf[16] = {};
            if (whole) {
                EXPECT_EQ(readlink("l", buf, sizeof buf - 1), 3);
                EXPECT_STREQ(buf, "abc");
            } else {
                EXPECT_EQ(read_file("l"), "old");
            }
            // Needed before the next pass: write_file() follows links, so with "l" still pointing
            // to "abc" it would create that file instead.
            unlink("l");
        }
    }
    replace_through_hidden_names(0);
}

TEST_F(OutfileTest, LinkAtThePathIsReplacedNotFollowed)
{
    const std::string victim = outside() + "/victim";
    const std::string nowhere = outside() + "/nowhere";
    write_file(victim, "keep");
    ASSERT_EQ(symlink(victim.c_str(), "f"), 0);
    // Opening this path for writing through the link would create the missing target, which the
    // last check would notice.
    ASSERT_EQ(symlink(nowhere.c_str(), "g"), 0);  // dangling

    for (const char *name : {"f", "g"}) {
        ASSERT_NO_FATAL_FAILURE(write_member(name, "new"));
        close_outfile();
        EXPECT_TRUE(S_ISREG(lstat_of(name).st_mode)) << name;
        EXPECT_EQ(read_file(name), "new");
    }
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_FALSE(exists(nowhere));
}

TEST_F(OutfileTest, OpenFailures)
{
    // A directory cannot be deleted as an old file would be. The control byte in its name must
    // appear as ^A in the message.
    ASSERT_EQ(mkdir("d\x01", 0755), 0);
    set_name("d\x01");
    EXPECT_EQ(open_outfile(), 1);
    EXPECT_EQ(G.out_file, nullptr);
    set_name("missing/f");
    EXPECT_EQ(open_outfile(), 1);
    EXPECT_EQ(G.out_file, nullptr);
    const std::vector<Message> want = {
        {OUT_TO_STDERR | OUT_ERROR, "error:  can't delete old d^A\n"},
        {OUT_TO_STDERR | OUT_ERROR, "error:  can't create missing/f\n"},
    };
    EXPECT_EQ(messages, want);
}

TEST_F(OutfileTest, TimesFromTheTimeStampBlock)
{
    ASSERT_NO_FATAL_FAILURE(write_member("both", "x"));
    // Flag bit 0 announces a modification time and bit 1 an access time, in that order. With bit 0
    // alone, as in the next case, the one time serves for both.
    set_extra(stamp(0x03, {1000000000, 1100000000}));
    close_outfile();
    struct stat st = lstat_of("both");
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_EQ(st.st_atime, 1100000000);

    ASSERT_NO_FATAL_FAILURE(write_member("mod", "x"));
    set_extra(stamp(0x01, {1200000000}));
    close_outfile();
    st = lstat_of("mod");
    EXPECT_EQ(st.st_mtime, 1200000000);
    EXPECT_EQ(st.st_atime, 1200000000);

    // A DOS date past 2038 is kept whole.
    ASSERT_NO_FATAL_FAILURE(write_member("late", "x"));
    // Drops the block of the previous member, so that the DOS fields decide. The result,
    // 4133980800, exceeds 2147483647 and would turn negative in a signed 32-bit value.
    G.extra_field = nullptr;
    G.cur_local.mod_date = 0xF221;  // 2101-01-01
    G.cur_local.mod_time = 0;
    close_outfile();
    EXPECT_EQ(lstat_of("late").st_mtime, 4133980800);
}

TEST_F(OutfileTest, ModeIsAppliedAfterTheOwner)
{
    // Changing the owner of an executable file can clear its set-user-ID bit, so 04750 survives
    // only if the mode is set last.
    G.cur_member->file_mode = 0104750;  // set-user-ID
    G.opt_restore_owner = 1;
    ASSERT_NO_FATAL_FAILURE(write_member("f", "x"));
    set_extra(owner(1234, 5678));
    close_outfile();
    struct stat st = lstat_of("f");
    EXPECT_EQ(st.st_mode & 07777, 04750u);
    if (geteuid() == 0) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
        EXPECT_TRUE(messages.empty());
    } else {
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0], (Message{OUT_TO_STDERR | OUT_WARNING, " (warning) can't set UID 1234 and/or GID 5678"}));
    }
}

TEST_F(OutfileTest, OwnerOnlyWithRestoreOption)
{
    ASSERT_NO_FATAL_FAILURE(write_member("f", "x"));
    set_extra(owner(1234, 5678));
    close_outfile();
    // Run as root, an applied owner block would show here as 1234; run as another user, the
    // attempt would fail and leave a warning, caught by the next check.
    EXPECT_EQ(lstat_of("f").st_uid, geteuid());
    EXPECT_TRUE(messages.empty());
}

TEST_F(OutfileTest, CompletionFailuresAreWarnings)
{
    // The attributes go to the open file: one open only as a place (no
    // file operations allowed) fails owner, times and mode all three.
    write_file("other", "");
    for (int quiet = 0; quiet <= 1; quiet++) {
        messages.clear();
        G.opt_quiet = quiet;
        G.opt_restore_owner = 1;
        G.is_symlink = 0;
        set_extra(owner(500, 100));
        G.out_file = fdopen(open("other", O_PATH), "r");
        ASSERT_NE(G.out_file, nullptr);
        // The literal is split because "\x01f" would be read as the single byte 0x1F. The
        // directory "gone" does not exist; the name serves only for the messages.
        set_name("gone/\x01" "f");
        // The mode failure goes straight to standard error, while the owner and time failures
        // arrive as captured messages, so the two are checked separately.
        std::string err = capture_stderr([] { close_outfile(); });
        EXPECT_EQ(err, "chmod (file attributes) error: Bad file descriptor\n");
        EXPECT_EQ(G.out_file, nullptr);
        std::vector<Message> want;
        if (quiet)
            want = {{OUT_TO_STDERR | OUT_WARNING, "warning:  can't set UID 500 and/or GID 100 for gone/^Af\n"},
                    {OUT_TO_STDERR | OUT_WARNING, "warning:  can't set times for gone/^Af\n"}};
        else
            want = {{OUT_TO_STDERR | OUT_WARNING, " (warning) can't set UID 500 and/or GID 100"},
                    {OUT_TO_STDERR | OUT_WARNING, " (warning) can't set times"}};
        EXPECT_EQ(messages, want) << "quiet " << quiet;
    }
}

// The attributes follow the file that was written, not its name: whatever
// is put at the path meanwhile keeps its own.
TEST_F(OutfileTest, AttributesGoToTheWrittenFileNotThePath)
{
    const std::string victim = outside() + "/victim";
    write_file(victim, "keep");
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    G.cur_member->file_mode = 0100777;
    ASSERT_NO_FATAL_FAILURE(write_member("f", "data"));
    // The open descriptor stays with the renamed file, while "f" now leads to the victim; setting
    // attributes by path would change the victim's mode from 0600 to 0777.
    ASSERT_EQ(rename("f", "moved"), 0);
    ASSERT_EQ(symlink(victim.c_str(), "f"), 0);
    close_outfile();
    struct stat st = lstat_of(victim);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(st.st_mtime, 900409296);
    st = lstat_of("moved");
    // The umask of 022 would have cut a mode given at creation to 0755; the full 0777 shows it was
    // set explicitly.
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    EXPECT_EQ(st.st_mtime, 900409296);
    EXPECT_EQ(read_file("moved"), "data");
}

// A link's target comes from the decoded bytes, which the sink keeps in
// memory; the file made at the path only holds the place.
TEST_F(OutfileTest, SymbolicLinkFromTheDecodedTarget)
{
    struct Case {
        const char *target;
        // The message expected for the target, with control characters made visible: a tab, 0x09,
        // appears as ^I. The link itself must keep the raw byte.
        const char *shown;
    };
    const Case cases[] = {
        {"target/x.txt", "-> target/x.txt "},
        {"a\tb", "-> a^Ib "},
    };
    G.opt_quiet = 1;  // shown all the same
    G.crc_table = get_crc_table();
    for (const Case &c : cases) {
        messages.clear();
        G.is_symlink = 1;
        G.cur_local.uncompressed_size = (uint32_t)strlen(c.target);
        set_name("lnk");
        ASSERT_EQ(open_outfile(), 0);
        flush((const uint8_t *)c.target, strlen(c.target));
        // Whatever is put at the path meanwhile is not read.
        ASSERT_EQ(unlink("lnk"), 0);
        write_file("lnk", "secret");
        close_outfile();
        EXPECT_EQ(G.out_file, nullptr);
        ASSERT_TRUE(S_ISLNK(lstat_of("lnk").st_mode)) << c.target;
        char buf[256] = {};
        ASSERT_GT(readlink("lnk", buf, sizeof buf - 1), 0);
        EXPECT_STREQ(buf, c.target);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0], (Message{0, c.shown}));
        unlink("lnk");
    }
}

// A link member whose target did not come out whole, or is too long for a
// link, leaves nothing at its path.
TEST_F(OutfileTest, TargetThatIsIncompleteOrTooLongLeavesNothing)
{
    // Nine is more than the five bytes written; PATH_MAX leaves no room for a terminator; and
    // 0xFFFFFFFF plus one wraps to 0 in 32 bits, so a length check that adds first would let it
    // through.
    const uint32_t sizes[] = {9, PATH_MAX, 0xFFFFFFFFu};
    for (uint32_t size : sizes) {
        messages.clear();
        G.is_symlink = 1;
        ASSERT_NO_FATAL_FAILURE(write_member("l\x02nk", "short"));
        // Set after write_member(), which has just stored the true size of 5.
        G.cur_local.uncompressed_size = size;
        EXPECT_EQ(close_outfile(), OUTFILE_LINK_FAILED) << size;
        EXPECT_EQ(G.out_file, nullptr);
        EXPECT_FALSE(exists("l\x02nk")) << size;
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0], (Message{OUT_TO_STDERR | OUT_WARNING, "warning:  symbolic link (l^Bnk) failed\n"}));
    }
}

TEST_F(OutfileTest, SymlinkFailureIsReportedBySystemReasonAndName)
{
    // An empty target cannot become a link.
    G.is_symlink = 1;
    // Zero bytes for a size of zero is a complete target, so the attempt gets as far as symlink(),
    // which rejects an empty string with ENOENT. That is why the "->" message comes before the
    // warning.
    ASSERT_NO_FATAL_FAILURE(write_member("lnk", ""));
    int r = 0;
    std::string err = capture_stderr([&r] { r = close_outfile(); });
    EXPECT_EQ(r, OUTFILE_LINK_FAILED);
    EXPECT_EQ(err, "symlink error: No such file or directory\n");
    const std::vector<Message> want = {
        {0, "->  "},
        {OUT_TO_STDERR | OUT_WARNING, "warning:  symbolic link (lnk) failed\n"},
    };
    EXPECT_EQ(messages, want);
    EXPECT_FALSE(exists("lnk"));
}

}  // namespace
