// Faults while extracting: a write that fails part-way (under a file-size
// limit, with SIGXFSZ ignored so that the write returns short instead of
// killing the process), a target directory the user may not write, and a
// directory standing where a member's file goes. Each gives its documented
// question, messages and status, and nothing extracted before the failure
// is lost or changed by it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/extract_box.h"
#include "support/runner.h"
#include "support/test_data.h"
#include "support/texts.h"
#include "support/zip_writer.h"

using namespace kvt;

namespace {

const rlim_t kLimit = 16384;

std::string big_content()
{
    std::string s;
    for (int i = 0; s.size() < 100000; i++)
        s += "record " + std::to_string(i * 7919 % 100003) + " of the big member\n";
    return s;
}

// first.txt, then big.bin (deflated, far past the limit), then last.txt.
std::string three_members()
{
    ZipWriter z;
    z.add("first.txt", "written before the failure\n").unix_mode(0100644);
    z.add("big.bin", big_content()).deflate().unix_mode(0100644);
    z.add("last.txt", "written after the failure\n").unix_mode(0100644);
    return z.bytes();
}

// Runs the command with files limited to kLimit bytes. The limit and the
// ignored SIGXFSZ are inherited by the child; the test process sets them
// only around the run and writes nothing itself meanwhile.
RunResult run_with_file_limit(const Command &cmd)
{
    rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit low = old;
    low.rlim_cur = kLimit;
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    RunResult r = run(cmd);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    return r;
}

const char kWriteQuestion[] = "big.bin:  write error (disk full?).  Continue? (y/n/^C) ";

struct WriteErrorCase {
    const char *name;
    const char *answer;
    bool goes_on;
};

class WriteError : public ::testing::TestWithParam<WriteErrorCase> {};

TEST_P(WriteError, AsksAndGoesOnOnlyAfterLowerCaseY)
{
    const WriteErrorCase &c = GetParam();
    Sandbox box;
    box.write_sfx("self", three_members());
    box.mkdir("out");
    Command cmd = box.stub_command("../self", {}, c.answer);
    cmd.cwd = box.path("out");
    RunResult r = run_with_file_limit(cmd);

    EXPECT_EQ(r.signal, 0) << describe(r);
    // The question comes once, after the progress line of the member.
    EXPECT_EQ(r.out.find(extracted("first.txt") + progress("inflat", "big.bin")), banner().size())
        << describe(r);
    EXPECT_EQ(r.err.find(std::string("\n") + kWriteQuestion), 0u) << describe(r);
    EXPECT_EQ(r.err.find(kWriteQuestion, 2), std::string::npos) << describe(r);

    // What came before the failure is whole; the failed member holds the
    // start of its content and no more than the limit.
    EXPECT_EQ(box.read("out/first.txt"), "written before the failure\n");
    const std::string part = box.read("out/big.bin");
    EXPECT_LE(part.size(), kLimit);
    EXPECT_GT(part.size(), 0u);
    EXPECT_EQ(part, big_content().substr(0, part.size()));

    if (c.goes_on) {
        // The deflated member is decoded to its end, so its CRC still holds:
        // only the write failure counts, as a warning.
        EXPECT_EQ(r.status, 1) << describe(r);
        EXPECT_EQ(box.read("out/last.txt"), "written after the failure\n");
        EXPECT_NE(r.out.find(extracted("last.txt")), std::string::npos) << describe(r);
        EXPECT_EQ(r.err.find("probably truncated"), std::string::npos) << describe(r);
    } else {
        EXPECT_EQ(r.status, 50) << describe(r);
        EXPECT_FALSE(box.exists("out/last.txt"));
        EXPECT_NE(r.err.find("\nwarning:  big.bin is probably truncated\n"), std::string::npos)
            << describe(r);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, WriteError,
                         ::testing::Values(WriteErrorCase{"y", "y\n", true},
                                           WriteErrorCase{"yes", "yes\n", true},
                                           WriteErrorCase{"n", "n\n", false},
                                           WriteErrorCase{"upper_Y", "Y\n", false},
                                           WriteErrorCase{"empty_line", "\n", false},
                                           WriteErrorCase{"end_of_input", "", false}),
                         [](const ::testing::TestParamInfo<WriteErrorCase> &info) {
                             return std::string(info.param.name);
                         });

// A stored member stops being copied at the failure, so beyond the warning
// its CRC no longer matches what was read: "y" goes on with status 2.
TEST(Faults, StoredMemberCutByTheLimitGoesOnWithABadCrc)
{
    ZipWriter z;
    z.add("big.bin", big_content()).unix_mode(0100644);
    z.add("last.txt", "written after the failure\n").unix_mode(0100644);
    Sandbox box;
    box.write_sfx("self", z.bytes());
    box.mkdir("out");
    Command cmd = box.stub_command("../self", {}, "y\n");
    cmd.cwd = box.path("out");
    RunResult r = run_with_file_limit(cmd);
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_NE(r.err.find(kWriteQuestion), std::string::npos) << describe(r);
    EXPECT_NE(r.err.find(" bad CRC "), std::string::npos) << describe(r);
    EXPECT_EQ(box.read("out/last.txt"), "written after the failure\n");
}

// The user may not write the target directory: every file and directory
// member gets its can't-create error, and the run still tries them all.
TEST(Faults, ReadOnlyTargetDirectoryGivesCantCreateForEveryMember)
{
    ZipWriter z;
    z.add("a.txt", "alpha\n");
    z.add("sub/b.txt", "beta\n");
    z.add_dir("d/");
    z.add("c.txt", "gamma\n");
    Sandbox box;
    chmod(box.dir().c_str(), 0755);
    const std::string self = box.write_sfx("self", z.bytes());
    box.mkdir("ro", 0555);
    Command cmd = box.stub_command("../self");
    cmd.exe = self;  // the build tree may be closed to the unprivileged user
    cmd.cwd = box.path("ro");
    cmd.unprivileged = true;  // root would write anyway
    RunResult r = run(cmd);

    EXPECT_EQ(r.status, 50) << describe(r);
    // A file that cannot be created ends its member before the progress line.
    EXPECT_EQ(r.out, banner());
    EXPECT_EQ(r.err,
              "error:  can't create a.txt\n"
              "checkdir error:  can't create sub\n"
              "                 unable to process sub/b.txt.\n"
              "checkdir error:  can't create d\n"
              "                 unable to process d/.\n"
              "error:  can't create c.txt\n");
    EXPECT_TRUE(list_tree(box.path("ro")).empty());
}

// A directory where a member's file goes is never removed or written
// into; the member fails with "can't delete old", the others are extracted.
TEST(Faults, DirectoryWhereAFileGoesIsKept)
{
    ZipWriter z;
    z.add("before.txt", "before\n");
    z.add("a.txt", "alpha\n");
    z.add("after.txt", "after\n");
    for (const std::vector<std::string> &opts :
         {std::vector<std::string>{"-o"}, std::vector<std::string>{}}) {
        SCOPED_TRACE(opts.empty() ? "asked" : "-o");
        Sandbox box;
        box.write_sfx("self", z.bytes());
        box.mkdir("out");
        box.mkdir("out/a.txt");
        box.write("out/a.txt/inside", "kept\n");
        Command cmd = box.stub_command("../self", opts, "y\n");
        cmd.cwd = box.path("out");
        RunResult r = run(cmd);

        EXPECT_EQ(r.status, 50) << describe(r);
        EXPECT_NE(r.err.find("error:  can't delete old a.txt\n"), std::string::npos) << describe(r);
        EXPECT_EQ(box.read("out/before.txt"), "before\n");
        EXPECT_EQ(box.read("out/after.txt"), "after\n");
        EXPECT_EQ(box.read("out/a.txt/inside"), "kept\n");
        struct stat st;
        ASSERT_EQ(lstat(box.path("out/a.txt").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
}

// Runs the stub as archive "o.zip" in the box with standard output sent
// to target by the shell, which prints the stub's exit status, or 128 plus
// the signal that ended it.
RunResult run_with_stdout(const Sandbox &box, const std::vector<std::string> &args,
                          const std::string &target)
{
    // Through the emulator, if there is one, which takes the first word as -0.
    std::string line = "(exec";
    if (emulator_words().empty()) {
        line += " -a o.zip";
    } else {
        for (const std::string &w : emulator_words())
            line += " '" + w + "'";
        line += " -0 o.zip";
    }
    line += " '" + std::string(stub_path()) + "'";
    for (const std::string &a : args)
        line += " '" + a + "'";
    line += ") " + target + "; echo ${PIPESTATUS[0]}";
    Command cmd;
    cmd.exe = "bash";
    cmd.args = {"-c", line};
    cmd.cwd = box.dir();
    return run(cmd);
}

// Member data that cannot be written to standard output is reported once,
// naming the member, and ends the run with the disk-full status; the
// members behind it are not tried.
TEST(Faults, StandardOutputThatCannotBeWrittenIsADiskFullError)
{
    ZipWriter z;
    z.add("a.txt", big_content()).deflate();
    z.add("b.txt", "beta\n");
    Sandbox box;
    box.write("o.zip", z.bytes());
    for (const std::vector<std::string> &opts :
         {std::vector<std::string>{"-p"}, std::vector<std::string>{"-c"},
          std::vector<std::string>{"-pa"}}) {
        SCOPED_TRACE(opts[0]);
        RunResult r = run_with_stdout(box, opts, ">/dev/full");
        EXPECT_EQ(r.out, "50\n") << describe(r);
        EXPECT_EQ(r.err, "error:  write error on standard output (a.txt)\n") << describe(r);
    }
}

// A reader that goes away still ends the run through SIGPIPE, as a pager
// or head expects.
TEST(Faults, ClosedPipeOnStandardOutputEndsTheRunBySigpipe)
{
    ZipWriter z;
    z.add("a.txt", big_content() + big_content()).deflate();
    Sandbox box;
    box.write("o.zip", z.bytes());
    RunResult r = run_with_stdout(box, {"-p"}, "| head -c 10 >/dev/null");
    EXPECT_EQ(r.out, std::to_string(128 + SIGPIPE) + "\n") << describe(r);
    EXPECT_EQ(r.err, "");
}

// The archive shrinks while the run waits at a question in the first batch:
// the central directory block cannot be read back for the next batch, and
// the run says so and stops instead of reading on from a stale buffer.
TEST(Faults, DirectoryBlockThatCannotBeReadAgainStopsTheRun)
{
    ZipWriter z;
    for (int i = 0; i < 63; i++)
        z.add("m" + std::to_string(i), "m\n");
    z.add("q.txt", "new\n");
    for (int i = 0; i < 6; i++)
        z.add("late" + std::to_string(i), "late\n");
    // The stub reads the archive its first word names, which is no running
    // program and may be cut.
    Sandbox box;
    box.write("a.zip", z.bytes());
    box.write("q.txt", "old\n");
    Command cmd = box.stub_command("a.zip");
    cmd.keep_input_open = true;
    Child child(cmd);
    const std::string prompt = "replace q.txt? [y]es, [n]o, [A]ll, [N]one, [r]ename: ";
    ASSERT_TRUE(child.wait_for(Stream::err, prompt)) << describe(child.so_far());
    ASSERT_EQ(truncate(box.path("a.zip").c_str(), 1000), 0);
    child.send("n\n");
    RunResult r = child.finish();
    EXPECT_EQ(r.status, 3) << describe(r);
    EXPECT_EQ(r.err, prompt + "error:  zipfile read error\n") << describe(r);
    EXPECT_FALSE(box.exists("late0"));
    EXPECT_EQ(box.read("q.txt"), "old\n");
}

// Every write of the stub returns short (a preloaded write() takes seven
// bytes at a time): member data and messages still come out whole, as a
// write that a signal or a pipe cut short must.
TEST(Faults, ShortWritesAreContinued)
{
    if (!emulator_words().empty())
        GTEST_SKIP() << "the emulator does not preload the library";
    const std::string data = text_data(20000, 9);
    ZipWriter z;
    z.add("a.txt", data).deflate();
    z.add("b.txt", "bee\n");
    ExtractBox box(z.bytes());
    std::vector<std::string> env = {"TZ=UTC", "PATH=/usr/bin:/bin",
                                    std::string("LD_PRELOAD=") + KARVEX_SHORT_WRITES,
                                    "ASAN_OPTIONS=verify_asan_link_order=0"};
    Command cmd = box.command();
    cmd.env = env;
    RunResult r = run(cmd);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, banner() + progress("inflat", "a.txt") + "\n" + extracted("b.txt"));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(box.out("a.txt")) == data);

    cmd = box.command({"-p", "a.txt"});
    cmd.env = env;
    r = run(cmd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == data) << r.out.size() << " bytes";
}

}  // namespace
