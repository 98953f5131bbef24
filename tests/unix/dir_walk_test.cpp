// The directory walk: members go where the descriptors of the directories
// walked lead, not where their paths lead now; a chain deeper than the
// descriptors kept still reaches the right directory; and a directory is
// reopened for its deferred attributes only while it is the one made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "unix/unix.h"
#include "unix/unix_fixture.h"

namespace {

using unix_test::exists;
using unix_test::messages;
using unix_test::read_file;

class DirWalkTest : public unix_test::ScratchDirTest {
protected:
    void TearDown() override
    {
        checkdir(nullptr, PATH_FINISH);
        ScratchDirTest::TearDown();
    }

    // Maps name and writes data there as extraction does.
    void extract(const std::string &name, const std::string &data)
    {
        set_name(name);
        ASSERT_EQ(mapname(0), 0) << name;
        ASSERT_EQ(open_outfile(), 0) << name;
        fwrite(data.data(), 1, data.size(), G.out_file);
        close_outfile();
    }
};

// Once walked, a directory is reached through its descriptor: swapped for
// a link meanwhile, the members below it still land in it, never behind
// the link.
TEST_F(DirWalkTest, WalkedDirectoryIsReachedThroughItsDescriptor)
{
    G.cur_member->file_mode = 0100644;
    ASSERT_NO_FATAL_FAILURE(extract("d/e/first", "1"));
    ASSERT_EQ(rename("d", "moved"), 0);
    ASSERT_EQ(symlink(outside().c_str(), "d"), 0);
    ASSERT_NO_FATAL_FAILURE(extract("d/e/second", "2"));
    ASSERT_NO_FATAL_FAILURE(extract("top", "3"));  // the chain stays below the root
    ASSERT_NO_FATAL_FAILURE(extract("d/e/third", "4"));
    EXPECT_EQ(read_file("moved/e/second"), "2");
    EXPECT_EQ(read_file("moved/e/third"), "4");
    EXPECT_FALSE(exists(outside() + "/e"));

    // A path that leaves the chain is looked up afresh, and the link refused.
    messages.clear();
    set_name("x/y");
    ASSERT_EQ(mapname(0), 0);
    set_name("d/other");
    EXPECT_EQ(mapname(0), 3);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text.rfind("checkdir error:  d exists but is not directory\n", 0), 0u);
    EXPECT_FALSE(exists(outside() + "/other"));
}

// Paths deeper than the descriptors the walk keeps, and back again.
TEST_F(DirWalkTest, DeeperThanTheLevelsKept)
{
    G.cur_member->file_mode = 0100644;
    std::string deep;
    for (int i = 0; i < WALK_LEVELS + 8; i++)
        deep += "l" + std::to_string(i) + "/";
    const std::string shallow = deep.substr(0, deep.find("l3/"));
    ASSERT_NO_FATAL_FAILURE(extract(deep + "a", "a"));
    ASSERT_NO_FATAL_FAILURE(extract(deep + "b", "b"));
    ASSERT_NO_FATAL_FAILURE(extract(shallow + "c", "c"));
    ASSERT_NO_FATAL_FAILURE(extract(deep + "d", "d"));
    ASSERT_NO_FATAL_FAILURE(extract(deep.substr(0, deep.size() - 4) + "x/e", "e"));
    EXPECT_EQ(read_file(deep + "a"), "a");
    EXPECT_EQ(read_file(deep + "b"), "b");
    EXPECT_EQ(read_file(shallow + "c"), "c");
    EXPECT_EQ(read_file(deep + "d"), "d");
    EXPECT_EQ(read_file(deep.substr(0, deep.size() - 4) + "x/e"), "e");
    EXPECT_TRUE(messages.empty());
}

TEST_F(DirWalkTest, DeferredDirectoryIsReopenedOnlyWhileItIsTheSame)
{
    G.cur_member->file_mode = 040755;
    set_name("a/b/");
    ASSERT_EQ(mapname(0), STATUS_CREATED_DIR);
    const struct stat made = G.stat_buf;
    struct stat st;
    ASSERT_EQ(lstat("a/b", &st), 0);
    EXPECT_EQ(made.st_ino, st.st_ino);

    int fd = reopen_directory("a/b/", made.st_dev, made.st_ino);
    ASSERT_GE(fd, 0);
    close(fd);

    // Replaced by another directory, or by a link to the very one made.
    ASSERT_EQ(rename("a/b", "a/c"), 0);
    ASSERT_EQ(mkdir("a/b", 0755), 0);
    EXPECT_EQ(reopen_directory("a/b/", made.st_dev, made.st_ino), -1);
    ASSERT_EQ(rmdir("a/b"), 0);
    ASSERT_EQ(symlink("c", "a/b"), 0);
    EXPECT_EQ(reopen_directory("a/b/", made.st_dev, made.st_ino), -1);
    // A parent on the way replaced by a link: the walk's descriptor of it
    // still leads to the directory made; looked up afresh, the link is
    // refused.
    ASSERT_EQ(rename("a", "a2"), 0);
    ASSERT_EQ(symlink("a2", "a"), 0);
    fd = reopen_directory("a/c/", made.st_dev, made.st_ino);
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        close(fd);
    checkdir(nullptr, PATH_FINISH);
    EXPECT_EQ(reopen_directory("a/c/", made.st_dev, made.st_ino), -1);
    fd = reopen_directory("a2/c/", made.st_dev, made.st_ino);
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        close(fd);
}

TEST_F(DirWalkTest, ReleaseClosesEveryDescriptor)
{
    int before = dup(0);
    close(before);
    G.cur_member->file_mode = 0100644;
    ASSERT_NO_FATAL_FAILURE(extract("p/q/r/s", "x"));
    checkdir(nullptr, PATH_FINISH);
    int after = dup(0);
    close(after);
    EXPECT_EQ(after, before);
}

}  // namespace
