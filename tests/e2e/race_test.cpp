// Races against a local user who may write the extraction directory: the
// stub runs as root in a directory owned by the unprivileged user, while a
// process of that user swaps what the run makes (a directory, a file being
// written, a link member's place) for symbolic links to a root-only folder
// and file beside it, over and over for a few seconds. Whatever the timing,
// nothing outside the extraction directory may change, and nothing of the
// root-only files may be read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/extract_box.h"
#include "support/runner.h"
#include "support/test_data.h"
#include "support/texts.h"
#include "support/zip_writer.h"

using namespace kvt;

namespace {

// Rounds of one attack go on for this long, unless one succeeds first.
const double kAttackSeconds = 3.0;

const std::string kSecret = [] {
    std::string s;
    while (s.size() < 8192)
        s += "root-only secret " + std::to_string(s.size()) + "\n";
    return s;
}();

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + t.tv_nsec / 1e9;
}

// The sandbox: the self-extracting file, a root-only folder "secret" with a
// file in it, a root-only file "rootfile", and the extraction directory
// "work" owned by the unprivileged user.
class Scene {
public:
    explicit Scene(const std::string &archive)
    {
        chmod(box.dir().c_str(), 0755);
        box.write_sfx("sfx", archive);
        box.mkdir("secret", 0700);
        box.write("secret/file", kSecret, 0600);
        box.write("rootfile", kSecret, 0600);
    }

    std::string work() const { return box.path("work"); }
    std::string secret() const { return box.path("secret"); }
    std::string rootfile() const { return box.path("rootfile"); }

    void fresh_work() const
    {
        remove_tree(work());
        ASSERT_EQ(mkdir(work().c_str(), 0755), 0);
        ASSERT_EQ(chown(work().c_str(), unprivileged_uid(), unprivileged_gid()), 0);
    }

    // Everything but the extraction directory: types, modes, sizes,
    // contents, times and owners.
    std::string outside() const
    {
        std::vector<TreeEntry> kept;
        for (const TreeEntry &t : list_tree(box.dir()))
            if (t.path != "work" && t.path.rfind("work/", 0) != 0)
                kept.push_back(t);
        std::string s = format_tree(kept, true);
        for (const std::string &p : {secret(), secret() + "/file", rootfile()}) {
            struct stat st;
            s += p +
                 (lstat(p.c_str(), &st) == 0
                      ? " uid " + std::to_string(st.st_uid) + " gid " + std::to_string(st.st_gid)
                      : " gone") +
                 "\n";
        }
        return s;
    }

    RunResult run_stub(const std::vector<std::string> &args) const
    {
        Command c;
        c.exe = box.path("sfx");
        c.argv0 = c.exe;
        c.args = args;
        c.cwd = work();
        c.timeout_ms = 30000;
        return run(c);
    }

    Sandbox box;
};

// The attacker: a child process of the unprivileged user in the extraction
// directory, running the attack in a loop until it is killed.
class Racer {
public:
    Racer(const std::string &dir, const std::function<void()> &attack)
    {
        pid_ = fork();
        if (pid_ == 0) {
            if (setgid(unprivileged_gid()) != 0 || setuid(unprivileged_uid()) != 0 ||
                chdir(dir.c_str()) != 0)
                _exit(1);
            for (;;)
                attack();
        }
    }
    ~Racer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

bool is_dir(const char *name)
{
    struct stat st;
    return lstat(name, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const char *name)
{
    struct stat st;
    return lstat(name, &st) == 0 && S_ISREG(st.st_mode);
}

void mark_hit();

// Moves what stands at name aside and puts a link to target there.
void swap_for_link(const char *name, const std::string &target)
{
    static unsigned n;
    char aside[64];
    snprintf(aside, sizeof aside, "%s.aside%u", name, n++);
    if (rename(name, aside) != 0)
        return;
    if (symlink(target.c_str(), name) != 0)
        rename(aside, name);
    else
        mark_hit();
}

// The racer leaves this behind when a swap went through.
const char kHit[] = "racer-hit";

void mark_hit()
{
    close(open(kHit, O_WRONLY | O_CREAT, 0644));
}

// The stub runs as root while another user races it.
#define SKIP_UNLESS_ROOT()                                                                       \
    do {                                                                                         \
        if (geteuid() != 0)                                                                      \
            GTEST_SKIP() << "the attack needs root to run the stub and another user to race it"; \
    } while (0)

// Runs rounds of the attack in fresh extraction directories for a few
// seconds; after each, the outside must be as it was and check() must hold.
void attack_rounds(const Scene &scene, const std::vector<std::string> &args,
                   const std::function<void()> &attack,
                   const std::function<void(const RunResult &)> &check = nullptr)
{
    const std::string before = scene.outside();
    int rounds = 0, hits = 0;
    for (double end = now() + kAttackSeconds; now() < end; rounds++) {
        ASSERT_NO_FATAL_FAILURE(scene.fresh_work());
        RunResult r;
        {
            Racer racer(scene.work(), attack);
            r = scene.run_stub(args);
        }
        ASSERT_FALSE(r.timed_out) << describe(r);
        ASSERT_EQ(r.signal, 0) << describe(r);
        ASSERT_EQ(scene.outside(), before) << "changed in round " << rounds << "\n" << describe(r);
        hits += path_exists(scene.work() + "/" + kHit);
        if (check)
            check(r);
        if (testing::Test::HasFailure())
            return;
    }
    EXPECT_GT(rounds, 1);
    // On one CPU the racer runs only between the stub's time slices and may
    // miss every window; the outside was checked all the same.
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) > 1) {
        EXPECT_GT(hits, 0) << "the racer never swapped anything";
    }
    printf("%d rounds of the attack, %d with a swap; nothing outside changed\n", rounds, hits);
}

// A directory the run made is swapped for a link to the root-only folder
// while a big member is written: the members that go below it later must
// not land in that folder, nor replace its file with -o.
TEST(Race, DirectorySwappedDuringABigMember)
{
    SKIP_UNLESS_ROOT();
    ZipWriter z;
    z.add("d/first", "first\n");
    z.add("big", text_data(8 << 20, 1)).deflate(1);
    z.add("d/file", "replaced\n");
    z.add("d/payload", "planted\n");
    Scene scene(z.bytes());
    const std::string secret = scene.secret();
    attack_rounds(scene, {"-o"}, [&] {
        if (is_dir("d"))
            swap_for_link("d", secret);
    });
}

// The file being written is swapped for a link to the root-only file
// before its owner, times and mode are set.
TEST(Race, FileSwappedBeforeItsAttributes)
{
    SKIP_UNLESS_ROOT();
    ZipWriter z;
    z.add("big", text_data(8 << 20, 1))
        .deflate(1)
        .unix_mode(0104777)
        .with_extra(extra_unix_owner((uint16_t)unprivileged_uid(), (uint16_t)unprivileged_gid()));
    Scene scene(z.bytes());
    const std::string rootfile = scene.rootfile();
    attack_rounds(scene, {"-o", "-X"}, [&] {
        if (is_file("big"))
            swap_for_link("big", rootfile);
    });
}

// A directory entry's attributes wait for the end of the run; meanwhile
// the directory is swapped for a link to the root-only folder.
TEST(Race, DeferredDirectorySwappedBeforeTheEnd)
{
    SKIP_UNLESS_ROOT();
    ZipWriter z;
    z.add_dir("d/").unix_mode(040777).time(2001, 2, 3, 4, 5, 6);
    z.add("big", text_data(4 << 20, 1)).deflate(1);
    Scene scene(z.bytes());
    const std::string secret = scene.secret();
    attack_rounds(scene, {}, [&] {
        if (is_dir("d"))
            swap_for_link("d", secret);
    });
}

// Link members: the place a link is to take is swapped for a link to the
// root-only file. Its content must never become a link's target or show on
// the "->" line.
TEST(Race, LinkTargetIsNeverReadBackFromThePath)
{
    SKIP_UNLESS_ROOT();
    const int kLinks = 400;
    const std::string target(3000, 't');
    ZipWriter z;
    char name[16];
    for (int i = 0; i < kLinks; i++) {
        snprintf(name, sizeof name, "l%04d", i);
        z.add(name, target).unix_mode(0120777);
    }
    Scene scene(z.bytes());
    const std::string file = scene.secret() + "/file";
    const std::string marker = kSecret.substr(0, 24);
    int next = 0;
    attack_rounds(
        scene, {"-o"},
        [&] {
            // Follows the run from link to link: each as soon as it stands
            // there as a file.
            char n[16];
            snprintf(n, sizeof n, "l%04d", next % kLinks);
            struct stat st;
            if (lstat(n, &st) != 0)
                return;
            if (S_ISREG(st.st_mode)) {
                char tmp[32];
                snprintf(tmp, sizeof tmp, "%s.t", n);
                if (symlink(file.c_str(), tmp) == 0 && rename(tmp, n) != 0)
                    unlink(tmp);
                else
                    mark_hit();
            }
            next++;
        },
        [&](const RunResult &r) {
            EXPECT_EQ(r.out.find(marker), std::string::npos) << describe(r);
            for (const TreeEntry &t : list_tree(scene.work()))
                EXPECT_EQ(t.target.find(marker), std::string::npos) << t.path;
        });
}

// A directory the run has just made is exchanged for one of the user's own
// (renameat2 RENAME_EXCHANGE) before the run opens it: the user's
// directory is then one that stood there before, and keeps its mode, owner
// and times, whatever the archive says of the directory the run made.
TEST(Race, DirectoryExchangedRightAfterItsCreation)
{
    SKIP_UNLESS_ROOT();
    const int kDirs = 50;
    ZipWriter z;
    char name[16];
    for (int i = 0; i < kDirs; i++) {
        snprintf(name, sizeof name, "d%02d/", i);
        z.add_dir(name)
            .unix_mode(040777)
            .time(2001, 2, 3, 4, 5, 6)
            .with_extra(extra_unix_owner(1234, 1234));
        snprintf(name, sizeof name, "d%02d/f", i);
        z.add(name, "f\n");
    }
    Scene scene(z.bytes());
    attack_rounds(
        scene, {"-o", "-X"},
        [&] {
            // Spins on the next directory the run will make, with a
            // directory of its own ready; once exchanged, the run's one is
            // put aside and a new one made ready.
            static int next = 0, made = 0;
            if (next == kDirs)
                return;
            char mine[16], d[8];
            snprintf(mine, sizeof mine, "mine%02d", made);
            if (access(mine, F_OK) != 0) {
                if (mkdir(mine, 0700) != 0)
                    return;
                chmod(mine, 0700);
                close(open((std::string(mine) + "/.racer").c_str(), O_WRONLY | O_CREAT, 0600));
            }
            snprintf(d, sizeof d, "d%02d", next);
            if (syscall(SYS_renameat2, AT_FDCWD, mine, AT_FDCWD, d, RENAME_EXCHANGE) == 0) {
                mark_hit();
                made++;
                next++;
            }
        },
        [&](const RunResult &r) {
            for (const TreeEntry &t : list_tree(scene.work())) {
                const std::string mark = "/.racer";
                if (t.path.size() <= mark.size() ||
                    t.path.compare(t.path.size() - mark.size(), mark.size(), mark) != 0)
                    continue;
                std::string dir = scene.work() + "/" + t.path.substr(0, t.path.size() - mark.size());
                struct stat st = lstat_of(dir);
                EXPECT_EQ(st.st_mode & 07777, 0700u) << dir << "\n" << describe(r);
                EXPECT_EQ(st.st_uid, unprivileged_uid()) << dir;
                EXPECT_NE(st.st_mtime, utc_time(2001, 2, 3, 4, 5, 6)) << dir;
            }
        });
}

// The same attack without a race: while the run waits at the replace
// question, the directory it made is swapped for a link to a folder
// outside. The member after the answer still goes into the directory
// made, and at the end that directory's stored mode and time are not given
// to the folder behind the link.
TEST(Race, DirectorySwappedWhileTheRunWaitsForAnAnswer)
{
    ZipWriter z;
    z.add_dir("d/").unix_mode(040777).time(2001, 2, 3, 4, 5, 6);
    z.add("q.txt", "new\n");
    z.add("d/after", "after\n");
    ExtractBox box(z.bytes());
    box.box.mkdir("outside", 0700);
    write_file(box.out("q.txt"), "old\n");
    const std::string prompt = "replace q.txt? [y]es, [n]o, [A]ll, [N]one, [r]ename: ";
    const std::string outside_before = format_tree(list_tree(box.box.path("outside")), true);
    const int64_t outside_mtime = lstat_of(box.box.path("outside")).st_mtime;

    Command cmd = box.command();
    cmd.keep_input_open = true;
    Child child(cmd);
    ASSERT_TRUE(child.wait_for(Stream::err, prompt)) << describe(child.so_far());
    ASSERT_EQ(rename(box.out("d").c_str(), box.out("d.moved").c_str()), 0);
    ASSERT_EQ(symlink(box.box.path("outside").c_str(), box.out("d").c_str()), 0);
    child.send("n\n");
    child.close_input();
    RunResult r = child.finish();

    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.out, banner() + "   creating: d/\n" + extracted("d/after"));
    EXPECT_EQ(r.err, prompt +
                         "warning:  d/ is no longer the directory this run made; attributes not "
                         "set\n");
    ASSERT_TRUE(path_exists(box.out("d.moved/after")));
    EXPECT_EQ(read_file(box.out("d.moved/after")), "after\n");
    EXPECT_FALSE(path_exists(box.box.path("outside/after")));
    struct stat st = lstat_of(box.box.path("outside"));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_mtime, outside_mtime);
    EXPECT_EQ(format_tree(list_tree(box.box.path("outside")), true), outside_before);
}

}  // namespace
