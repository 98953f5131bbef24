// The extraction folder of a setup file: a private temporary one made
// below TMPDIR and removed through descriptors, without following a link
// and only while its name still names it; a named one made where missing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "front/run_state.h"
#include "setup/fresh_state.h"
#include "setup/setup.h"
#include "support/capture.h"
#include "support/extract_box.h"
#include "support/runner.h"

using namespace kvt;

namespace {

// Runs in a sandbox as the current folder and TMPDIR, and goes back to
// where it was.
struct SetupFolderTest : ::testing::Test {
    Sandbox box;
    int home = open(".", O_RDONLY | O_DIRECTORY);
    std::string old_tmpdir = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    void SetUp() override
    {
        fresh_setup_state();
        box.mkdir("tmp");
        box.mkdir("work");
        setenv("TMPDIR", box.path("tmp").c_str(), 1);
        ASSERT_EQ(chdir(box.path("work").c_str()), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(fchdir(home), 0);
        close(home);
        if (old_tmpdir.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", old_tmpdir.c_str(), 1);
    }
    std::string tree(const std::string &dir)
    {
        return format_tree(list_tree(box.path(dir)), false);
    }
};

std::string here()
{
    char buf[4096];
    return getcwd(buf, sizeof buf) ? buf : "";
}

TEST_F(SetupFolderTest, TemporaryFolderIsPrivateAndGoesWithEverythingInIt)
{
    ::Setup.temp = 1;
    ASSERT_EQ(setup_folder(), STATUS_OK) << captured_text();
    std::string dir = here();
    char real_tmp[4096];
    ASSERT_TRUE(realpath(box.path("tmp").c_str(), real_tmp));
    EXPECT_EQ(dir.rfind(std::string(real_tmp) + "/karvex-setup.", 0), 0u) << dir;
    EXPECT_EQ(std::string(::Setup.dir_path), dir);
    struct stat st;
    ASSERT_EQ(stat(".", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // What a command may leave: folders in depth, links out of the folder
    // to a folder and a file that must stay as they are.
    box.mkdir("outside");
    box.write("outside/keep", "kept\n");
    ASSERT_EQ(mkdir("a", 0755), 0);
    ASSERT_EQ(mkdir("a/b", 0), 0);
    write_file("a/f", "x");
    ASSERT_EQ(symlink(box.path("outside").c_str(), "to_dir"), 0);
    ASSERT_EQ(symlink(box.path("outside/keep").c_str(), "a/to_file"), 0);
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    setup_leave_folder();
    EXPECT_EQ(captured_text(), "");
    EXPECT_EQ(tree("tmp"), "");
    EXPECT_EQ(box.read("outside/keep"), "kept\n");
    EXPECT_EQ(list_tree(box.path("outside")).size(), 1u);
}

TEST_F(SetupFolderTest, KeptOrSwappedFolderStays)
{
    ::Setup.temp = 1;
    ::Setup.keep = 1;
    ASSERT_EQ(setup_folder(), STATUS_OK);
    write_file("m", "member");
    setup_leave_folder();
    EXPECT_EQ(captured_text(),
              std::string("caution:  kept the temporary folder ") + ::Setup.dir_path + "\n");
    EXPECT_EQ(read_file(std::string(::Setup.dir_path) + "/m"), "member");

    // Another folder put in its place under its name is not touched, even
    // an empty one; the run's own is emptied where it went.
    free(::Setup.body);
    free(::Setup.temp_path);
    ::Setup = {};
    captured.clear();
    ::Setup.temp = 1;
    ASSERT_EQ(setup_folder(), STATUS_OK);
    std::string dir = ::Setup.dir_path;
    write_file("m", "member");
    ASSERT_EQ(rename(dir.c_str(), (dir + ".moved").c_str()), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    setup_leave_folder();
    EXPECT_EQ(captured_text(), "warning:  cannot remove the temporary folder " + dir + "\n");
    EXPECT_TRUE(path_exists(dir));
    EXPECT_EQ(format_tree(list_tree(dir + ".moved")), "");
}

TEST_F(SetupFolderTest, NamedFolderIsMadeWhereMissing)
{
    box.mkdir("work/there");
    ::Setup.target = "there/./new//deeper/";
    ASSERT_EQ(setup_folder(), STATUS_OK) << captured_text();
    char real_work[4096];
    ASSERT_TRUE(realpath(box.path("work").c_str(), real_work));
    EXPECT_EQ(here(), std::string(real_work) + "/there/new/deeper");
    EXPECT_EQ(std::string(::Setup.dir_path), here());
    setup_leave_folder();  // not temporary: stays
    EXPECT_TRUE(path_exists(box.path("work/there/new/deeper")));

    // The run's own target wins over the record's, and a temporary one.
    ASSERT_EQ(chdir(box.path("work").c_str()), 0);
    ::Setup.temp = 1;
    std::string abs = box.path("abs");
    ::Setup.run_target = abs.c_str();
    ASSERT_EQ(setup_folder(), STATUS_OK) << captured_text();
    EXPECT_TRUE(path_exists(abs));
    EXPECT_EQ(tree("tmp"), "");
}

}  // namespace
