// A member replaces a file only with a whole file: whatever goes wrong with
// it (a bad CRC, bad data, the declared size, a write error under a
// file-size limit or on a full disk, a signal of any kind) leaves the old
// file exactly as it was, its bytes, mode, owner, times and inode, and
// nothing beside it. Where no file stood, an interrupted member leaves no
// cut file under its name.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <sys/mount.h>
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

const int64_t kOldTime = utc_time(2001, 2, 3, 4, 5, 6);

// The old file: 100 KiB, mode 0640, an old time and, as root, another
// owner, so that a replacement of any kind shows.
struct OldFile {
    std::string bytes;
    struct stat st = {};
};

OldFile plant_old(const std::string &path)
{
    OldFile o;
    o.bytes = text_data(100 << 10, 7);
    write_file(path, o.bytes, 0640);
    if (geteuid() == 0) {
        EXPECT_EQ(chown(path.c_str(), unprivileged_uid(), unprivileged_gid()), 0);
    }
    set_times(path, kOldTime, kOldTime);
    o.st = lstat_of(path);
    return o;
}

void expect_unchanged(const OldFile &o, const std::string &path)
{
    struct stat st = lstat_of(path);
    EXPECT_EQ(st.st_ino, o.st.st_ino) << path;
    EXPECT_EQ(st.st_mode, o.st.st_mode) << path;
    EXPECT_EQ(st.st_uid, o.st.st_uid) << path;
    EXPECT_EQ(st.st_gid, o.st.st_gid) << path;
    EXPECT_EQ(st.st_size, o.st.st_size) << path;
    EXPECT_EQ(st.st_mtime, kOldTime) << path;
    EXPECT_TRUE(read_file(path) == o.bytes) << path << " has other bytes";
}

// Nothing but the named entries stands in the directory (no hidden file).
void expect_only(const std::string &dir, const std::vector<std::string> &names)
{
    std::string want;
    for (const std::string &n : names)
        want += n + "\n";
    std::string got;
    for (const TreeEntry &t : list_tree(dir))
        if (t.path.find('/') == std::string::npos)
            got += t.path + "\n";
    EXPECT_EQ(got, want) << dir;
}

const char kKept[] = "warning:  cfg not replaced; the old file was kept\n";

std::string big_text()
{
    return text_data(1 << 20, 3);
}

// Each fault under -o, and what the run says about it.
TEST(Replace, AFailedMemberKeepsTheOldFile)
{
    const std::string text = big_text();
    struct Case {
        const char *what;
        ZipWriter zip;
        int status;
        std::string err;
    };
    std::vector<Case> cases;
    {
        ZipWriter z;
        ZipEntry &e = z.add("cfg", text).deflate();
        e.central.crc = e.local.crc = crc_of(text) ^ 1;
        char bad[80];
        snprintf(bad, sizeof bad, " bad CRC %08x  (should be %08x)\n", crc_of(text),
                 crc_of(text) ^ 1);
        cases.push_back({"bad CRC", z, 2, bad + std::string(kKept)});
    }
    {
        ZipWriter z;
        ZipEntry &e = z.add("cfg", text).deflate();
        std::string data = raw_deflate(text);
        data[data.size() / 2] ^= 0x55;
        data[data.size() / 2 + 1] ^= 0xAA;
        e.data = data.substr(0, data.size() * 3 / 4);
        cases.push_back({"bad Deflate data", z, 2, ""});
    }
    {
        ZipWriter z;
        ZipEntry &e = z.add("cfg", text).deflate();
        e.local.uncompressed_size = e.central.uncompressed_size = 1000;
        cases.push_back({"more data than declared", z, 2,
                         "  error:  cfg:  more data than the declared size of 1000 bytes\n" +
                             std::string(kKept)});
    }
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.zip.add("after", "after\n");
        ExtractBox box(c.zip.bytes());
        OldFile old = plant_old(box.out("cfg"));
        RunResult r = box.run({"-o"});
        EXPECT_EQ(r.status, c.status) << describe(r);
        EXPECT_EQ(r.signal, 0);
        if (!c.err.empty()) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << describe(r);
        }
        // The message says so, once.
        EXPECT_NE(r.err.find(kKept), std::string::npos) << describe(r);
        EXPECT_EQ(r.err.find(kKept), r.err.rfind(kKept)) << describe(r);
        expect_unchanged(old, box.out("cfg"));
        EXPECT_EQ(read_file(box.out("after")), "after\n");
        expect_only(box.out_dir(), {"after", "cfg"});
    }
}

// The same member whole replaces the old file under -o, with the
// member's own mode and time.
TEST(Replace, AWholeMemberReplacesTheOldFile)
{
    const std::string text = big_text();
    ZipWriter z;
    z.add("cfg", text).deflate().unix_mode(0100600).time(2020, 6, 15, 12, 0, 0);
    ExtractBox box(z.bytes());
    plant_old(box.out("cfg"));
    RunResult r = box.run({"-o"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    struct stat st = lstat_of(box.out("cfg"));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mtime, utc_time(2020, 6, 15, 12, 0, 0));
    EXPECT_TRUE(read_file(box.out("cfg")) == text);
    expect_only(box.out_dir(), {"cfg"});
}

// A file that may be written but not replaced (in a sticky directory, a
// file of another user): the member is decoded, cannot take the file's
// place, and says so; the file and the directory stay as they were.
TEST(Replace, AFileThatCannotBeReplacedStays)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to plant another user's file and run the child as nobody";
    ZipWriter z;
    z.add("cfg", big_text()).deflate();
    ExtractBox box(z.bytes(), true);
    OldFile old;
    write_file(box.out("cfg"), "root's\n", 0644);
    // A directory like /tmp: root's, open to all, sticky.
    ASSERT_EQ(chown(box.out_dir().c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(box.out_dir().c_str(), 01777), 0);
    old.bytes = "root's\n";
    set_times(box.out("cfg"), kOldTime, kOldTime);
    old.st = lstat_of(box.out("cfg"));
    RunResult r = box.run({"-o"});
    EXPECT_EQ(r.status, 50) << describe(r);
    EXPECT_NE(r.err.find("error:  can't replace cfg\n" + std::string(kKept)), std::string::npos)
        << describe(r);
    expect_unchanged(old, box.out("cfg"));
    expect_only(box.out_dir(), {"cfg"});
}

// A write past RLIMIT_FSIZE fails like any write (the process is not
// killed by SIGXFSZ, which the test leaves at its default): the question
// comes, and the old file stays whatever the answer.
TEST(Replace, WriteErrorUnderAFileSizeLimitKeepsTheOldFile)
{
    ZipWriter z;
    z.add("cfg", big_text()).deflate();
    z.add("after", "after\n");
    for (const char *answer : {"y\n", "n\n"}) {
        SCOPED_TRACE(answer);
        ExtractBox box(z.bytes());
        OldFile old = plant_old(box.out("cfg"));
        Command cmd = box.command({"-o"}, answer);
        rlimit saved;
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit low = saved;
        low.rlim_cur = 200 << 10;  // past the old file, below the new one
        void (*was)(int) = signal(SIGXFSZ, SIG_DFL);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
        RunResult r = run(cmd);
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, was);

        EXPECT_EQ(r.signal, 0) << describe(r);
        EXPECT_EQ(r.status, answer[0] == 'y' ? 1 : 50) << describe(r);
        EXPECT_NE(r.err.find("cfg:  write error (disk full?).  Continue? (y/n/^C) "),
                  std::string::npos)
            << describe(r);
        EXPECT_NE(r.err.find(kKept), std::string::npos) << describe(r);
        EXPECT_EQ(r.err.find("probably truncated"), std::string::npos) << describe(r);
        expect_unchanged(old, box.out("cfg"));
        expect_only(box.out_dir(), answer[0] == 'y' ? std::vector<std::string>{"after", "cfg"}
                                                    : std::vector<std::string>{"cfg"});
    }
}

// A full disk: the extraction directory is a small file system of its own.
TEST(Replace, FullDiskKeepsTheOldFile)
{
    ZipWriter z;
    z.add("cfg", kvt::random_data(2 << 20, 5));
    ExtractBox box(z.bytes());
    if (mount("karvex-test", box.out_dir().c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "no small file system can be mounted here: " << strerror(errno);
    struct Unmount {
        std::string dir;
        ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount{box.out_dir()};
    OldFile old = plant_old(box.out("cfg"));
    RunResult r = box.run({"-o"}, "n\n");
    EXPECT_EQ(r.signal, 0) << describe(r);
    EXPECT_EQ(r.status, 50) << describe(r);
    EXPECT_NE(r.err.find("cfg:  write error (disk full?).  Continue? (y/n/^C) "),
              std::string::npos)
        << describe(r);
    EXPECT_NE(r.err.find(kKept), std::string::npos) << describe(r);
    expect_unchanged(old, box.out("cfg"));
    expect_only(box.out_dir(), {"cfg"});
}

// A signal while the member is cut: the run waits at the write-error
// question with part of the member written, and the signal comes then.
// The old file stays; where none stood, nothing stays under the name.
TEST(Replace, SignalInMidMemberLeavesNoCutFile)
{
    OneProcessor pinned;
    ASSERT_TRUE(pinned.pinned());
    ZipWriter z;
    z.add("first", "first\n");
    z.add("cfg", big_text()).deflate();
    const struct {
        int sig;
        int status;  // -1: the signal ends the process
    } cases[] = {
        {SIGINT, 80}, {SIGTERM, 80}, {SIGHUP, 80}, {SIGQUIT, 80}, {SIGKILL, -1},
    };
    for (bool replacing : {true, false}) {
        for (const auto &c : cases) {
            // A kill cannot be caught: an unnamed replacement vanishes with
            // the process, a new file made under its name stays.
            if (!replacing && c.sig == SIGKILL)
                continue;
            SCOPED_TRACE(std::string(strsignal(c.sig)) + (replacing ? ", replacing" : ", new"));
            ExtractBox box(z.bytes());
            OldFile old;
            if (replacing)
                old = plant_old(box.out("cfg"));
            Command cmd = box.command({"-o"});
            cmd.keep_input_open = true;
            rlimit saved;
            getrlimit(RLIMIT_FSIZE, &saved);
            rlimit low = saved;
            low.rlim_cur = 200 << 10;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
            Child child(cmd);
            setrlimit(RLIMIT_FSIZE, &saved);
            ASSERT_TRUE(child.wait_for(Stream::err, "Continue? (y/n/^C) "))
                << describe(child.so_far());
            ASSERT_TRUE(child.wait_until_blocked()) << describe(child.so_far());
            child.kill(c.sig);
            RunResult r = child.finish();
            if (c.status < 0)
                EXPECT_EQ(r.signal, c.sig) << describe(r);
            else
                EXPECT_EQ(r.status, c.status) << describe(r);
            if (replacing) {
                expect_unchanged(old, box.out("cfg"));
                expect_only(box.out_dir(), {"cfg", "first"});
            } else {
                expect_only(box.out_dir(), {"first"});
            }
        }
    }
}

}  // namespace
