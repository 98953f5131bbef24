// Setup files, run as a user runs them: a record between the stub and the
// archive asks for a temporary or named folder, a licence, a label and a
// command. The folder is gone afterwards however the run ends; a damaged
// record stops everything before extraction; a plain file is untouched by
// words that only setup files take.
#include <gtest/gtest.h>

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/extract_box.h"
#include "support/runner.h"
#include "support/setup_writer.h"
#include "support/texts.h"
#include "support/zip_writer.h"

using namespace kvt;

namespace {

// Copies app into the prefix named by its first word and shows what it got.
const char kInstall[] = "#!/bin/sh\n"
                        "set -e\n"
                        "echo \"dir=$KARVEX_DIR\"\n"
                        "echo \"file=$KARVEX_FILE\"\n"
                        "echo \"pwd=$(pwd -P)\"\n"
                        "for a in \"$@\"; do echo \"arg=$a\"; done\n"
                        "mkdir -p \"$1/bin\"\n"
                        "cp app \"$1/bin/app\"\n";
const char kApp[] = "#!/bin/sh\necho hello from app\n";
const std::string kLicence = "Terms of use\n\nUse it kindly.\n";
const std::string kQuestion = "Do you accept the licence? [y]es, [n]o: ";
const std::string kRefused = "error:  licence not accepted; nothing extracted or run\n";

std::string installer_zip()
{
    ZipWriter z;
    z.add("install.sh", kInstall).unix_mode(0100755);
    z.add("app", kApp).unix_mode(0100755);
    return z.bytes();
}

std::string real(const std::string &path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? buf : path;
}

// A sandbox with the setup file, the folder it is run from (work) and the
// TMPDIR it is given (tmp).
// With unprivileged set, the file runs as the runner's unprivileged user
// (CI runs as root, for whom no mode shuts a folder).
struct SetupBox {
    Sandbox box;
    const bool unprivileged;
    explicit SetupBox(bool unprivileged_run = false) : unprivileged(unprivileged_run)
    {
        box.mkdir("work");
        box.mkdir("tmp");
        if (unprivileged) {
            chmod(box.dir().c_str(), 0755);
            for (const char *d : {"work", "tmp"})
                EXPECT_EQ(chown(box.path(d).c_str(), unprivileged_uid(), unprivileged_gid()), 0);
        }
    }
    std::string file() const { return box.path("setup.run"); }
    void write(const SetupFields &f, const std::string &zip = installer_zip())
    {
        write_record(setup_record(f.body()), zip);
    }
    void write_record(const std::string &record, const std::string &zip = installer_zip())
    {
        box.write("setup.run", setup_file(record, zip), 0755);
    }
    Command command(const std::vector<std::string> &args = {}, const std::string &input = "") const
    {
        Command c;
        c.exe = file();
        c.args = args;
        c.input = input;
        c.cwd = box.path("work");
        c.env = {"TZ=UTC", "PATH=/usr/bin:/bin", "TMPDIR=" + box.path("tmp")};
        c.unprivileged = unprivileged;
        return c;
    }
    RunResult run(const std::vector<std::string> &args = {}, const std::string &input = "") const
    {
        return kvt::run(command(args, input));
    }
    std::string tree(const std::string &dir) const
    {
        return format_tree(list_tree(box.path(dir)), false);
    }
};

SetupFields temp_installer()
{
    SetupFields f;
    f.run = {"./install.sh"};
    f.temp = true;
    f.label = "Example App 1.0";
    return f;
}

TEST(Setup, InstallsFromAPrivateTemporaryFolderAndRemovesIt)
{
    SetupBox s;
    s.write(temp_installer());
    const std::string prefix = s.box.path("prefix");
    // Words after "--" reach the command as they are: no shell sees them.
    RunResult r = s.run({"--", prefix, "two words", "$(touch pwned)"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(read_file(prefix + "/bin/app"), kApp);
    EXPECT_EQ(lstat_of(prefix + "/bin/app").st_mode & 07777, 0755u);

    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "Example App 1.0\n");
    size_t at = r.out.find("dir=");
    ASSERT_NE(at, std::string::npos) << describe(r);
    std::string dir = r.out.substr(at + 4, r.out.find('\n', at) - at - 4);
    const std::string tmp = real(s.box.path("tmp"));
    EXPECT_EQ(dir.rfind(tmp + "/", 0), 0u) << dir;
    EXPECT_NE(r.out.find("pwd=" + dir + "\n"), std::string::npos) << describe(r);
    EXPECT_NE(r.out.find("file=" + real(s.file()) + "\n"), std::string::npos) << describe(r);
    EXPECT_NE(r.out.find("arg=" + prefix + "\narg=two words\narg=$(touch pwned)\n"),
              std::string::npos)
        << describe(r);
    EXPECT_EQ(s.tree("tmp"), "");
    EXPECT_EQ(s.tree("work"), "");
}

// The temporary folder goes whatever the command leaves in it: a folder
// closed even to its owner, and a link out of it whose target stays.
const char kMess[] = "mkdir -p shut/deep && touch shut/deep/f && chmod 0 shut/deep shut && "
                     "ln -s \"$OUTSIDE\" out && chmod 0500 .";

TEST(Setup, TemporaryFolderGoesHoweverTheCommandEnds)
{
    struct Case {
        const char *what;
        std::string script;
        int status;
    } cases[] = {
        {"success", std::string(kMess) + "; exit 0", 0},
        {"failure", std::string(kMess) + "; exit 7", 7},
        {"killed by a signal", std::string(kMess) + "; kill -TERM $$", 128 + SIGTERM},
        {"not found", "", 127},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetupBox s(true);
        s.box.mkdir("outside");
        s.box.write("outside/keep", "kept\n");
        SetupFields f;
        f.temp = true;
        f.run = c.script.empty() ? std::vector<std::string>{"./no-such-command"}
                                 : std::vector<std::string>{"sh", "-c", c.script};
        s.write(f);
        Command cmd = s.command({"-qq"});
        cmd.env.push_back("OUTSIDE=" + s.box.path("outside"));
        RunResult r = run(cmd);
        EXPECT_EQ(r.status, c.status) << describe(r);
        EXPECT_EQ(s.tree("tmp"), "");
        EXPECT_EQ(s.box.read("outside/keep"), "kept\n");
        if (c.script.empty()) {
            EXPECT_EQ(r.err, "error:  cannot run ./no-such-command: No such file or directory\n");
        }
    }
}

// The command waits; a signal sent to the file (SIGINT, SIGTERM) or typed
// at its terminal (^C) ends it, and the folder still goes.
TEST(Setup, SignalsReachTheCommandAndTheFolderStillGoes)
{
    for (int sig : {SIGINT, SIGTERM, 0}) {
        SCOPED_TRACE(sig ? strsignal(sig) : "^C at the terminal");
        SetupBox s(true);
        SetupFields f;
        f.temp = true;
        f.run = {"sh", "-c", "mkdir sub && chmod 0 sub && echo ready && exec sleep 60"};
        s.write(f);
        Command cmd = s.command({"-qq"});
        std::unique_ptr<Child> child;
        if (sig) {
            child = std::make_unique<Child>(cmd);
            ASSERT_TRUE(child->wait_for(Stream::out, "ready\n")) << describe(child->so_far());
        } else {
            child = std::make_unique<Child>(cmd, PtyOptions{});
            ASSERT_TRUE(child->wait_for(Stream::tty, "ready\n")) << describe(child->so_far());
        }
        ASSERT_NE(s.tree("tmp"), "");
        if (sig)
            child->kill(sig);
        else
            child->send("\x03");
        RunResult r = child->finish(20000);
        EXPECT_EQ(r.status, 128 + (sig ? sig : SIGINT)) << describe(r);
        EXPECT_EQ(s.tree("tmp"), "");
    }
}

// Before the command: at the licence question nothing is made yet; at a
// question during extraction the signal sent to the file reaches the
// extraction, and the folder goes.
TEST(Setup, SignalBeforeTheCommandLeavesNothing)
{
    const std::string replace = "replace a.txt? [y]es, [n]o, [A]ll, [N]one, [r]ename: ";
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        SetupBox s;
        SetupFields f;
        f.temp = true;
        f.licence = "L\n";
        f.run = {"sh", "-c", "echo ran > ../../ran"};
        s.write(f);
        Command cmd = s.command({"-qq"});
        cmd.keep_input_open = true;
        Child licence(cmd);
        ASSERT_TRUE(licence.wait_for(Stream::err, kQuestion)) << describe(licence.so_far());
        ASSERT_TRUE(licence.wait_until_blocked());
        licence.kill(sig);
        RunResult r = licence.finish();
        EXPECT_EQ(r.status, 80) << describe(r);
        EXPECT_EQ(s.tree("tmp") + s.tree("work"), "");

        // The same name twice: the second asks whether to replace the first.
        ZipWriter z;
        z.add("a.txt", "first\n");
        z.add("a.txt", "second\n");
        f.licence.reset();
        s.write(f, z.bytes());
        Child extraction(cmd);
        ASSERT_TRUE(extraction.wait_for(Stream::err, replace)) << describe(extraction.so_far());
        ASSERT_NE(s.tree("tmp"), "");
        extraction.kill(sig);
        // Its input stays open until the run has ended: an end of input
        // would answer the question before the signal passed on does.
        extraction.wait_for(Stream::err, std::string(1, '\0'), 20000);
        r = extraction.finish();
        EXPECT_EQ(r.status, 80) << describe(r);
        EXPECT_EQ(s.tree("tmp"), "");
        EXPECT_FALSE(s.box.exists("ran"));
    }
}

TEST(Setup, KeepKeepsTheFolderAndSaysWhere)
{
    SetupBox s;
    SetupFields f = temp_installer();
    f.run = {"sh", "-c", "echo made > made"};
    s.write(f);
    RunResult r = s.run({"--keep", "-qq"});
    ASSERT_EQ(r.status, 0) << describe(r);
    const std::string tmp = real(s.box.path("tmp"));
    std::vector<TreeEntry> left = list_tree(tmp);
    ASSERT_FALSE(left.empty());
    const std::string folder = tmp + "/" + left[0].path;
    EXPECT_EQ(r.err, "caution:  kept the temporary folder " + folder + "\n");
    EXPECT_EQ(lstat_of(folder).st_mode & 07777, 0700u);
    EXPECT_EQ(read_file(folder + "/app"), kApp);
    EXPECT_EQ(read_file(folder + "/made"), "made\n");
}

TEST(Setup, NoexecExtractsAndRunsNothing)
{
    SetupBox s;
    SetupFields f;
    f.run = {"sh", "-c", "echo ran > ran"};
    s.write(f);
    RunResult r = s.run({"--noexec"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, banner() + extracted("install.sh") + extracted("app"));
    EXPECT_TRUE(s.box.exists("work/app"));
    EXPECT_FALSE(s.box.exists("work/ran"));

    // With a temporary folder the members would be lost: it is kept.
    SetupBox t;
    f.temp = true;
    t.write(f);
    r = t.run({"--noexec", "-qq"});
    ASSERT_EQ(r.status, 0) << describe(r);
    std::vector<TreeEntry> left = list_tree(t.box.path("tmp"));
    ASSERT_FALSE(left.empty());
    EXPECT_TRUE(t.box.exists("tmp/" + left[0].path + "/app"));
    EXPECT_FALSE(t.box.exists("tmp/" + left[0].path + "/ran"));
}

TEST(Setup, TargetFolderMadeRelativeToWhereTheFileRuns)
{
    SetupBox s;
    SetupFields f;
    f.target = "opt/app-1.0";
    f.run = {"sh", "-c", "pwd -P; echo \"$KARVEX_DIR\""};
    s.write(f);
    RunResult r = s.run({"-qq"});
    ASSERT_EQ(r.status, 0) << describe(r);
    const std::string dir = real(s.box.path("work/opt/app-1.0"));
    EXPECT_EQ(r.out, dir + "\n" + dir + "\n");
    EXPECT_EQ(s.box.read("work/opt/app-1.0/app"), kApp);

    // The run's own --target wins, and overrides a temporary folder too.
    r = s.run({"-qq", "--target", "../elsewhere"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(s.box.read("elsewhere/app"), kApp);
    f = temp_installer();
    f.run = {"true"};
    s.write(f);
    r = s.run({"-qq", "--target=here"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(s.box.read("work/here/app"), kApp);
    EXPECT_EQ(s.tree("tmp"), "");

    // A file where the folder should be: nothing is extracted or run.
    s.box.write("work/plain", "");
    r = s.run({"-qq", "--target", "plain/sub"});
    EXPECT_EQ(r.status, 50) << describe(r);
    EXPECT_EQ(r.err, "error:  cannot make or open plain/sub: Not a directory\n");
}

TEST(Setup, ExtractionTroubleRunsNothing)
{
    ZipWriter z;
    ZipEntry &e = z.add("app", kApp);
    e.local.crc = e.central.crc = 0x12345678;
    SetupBox s;
    SetupFields f;
    f.run = {"sh", "-c", "echo ran > ../ran"};
    f.temp = true;
    s.write(f, z.bytes());
    RunResult r = s.run({"-qq"});
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_FALSE(s.box.exists("ran"));
    EXPECT_EQ(s.tree("tmp"), "");
}

TEST(Setup, LicenceIsShownAndMustBeAccepted)
{
    struct Case {
        std::string input;
        bool accepted;
    } cases[] = {
        {"", false},   {"n\n", false},  {"yess\n", false}, {"no\nyes\n", false},
        {"y\n", true}, {"yes\n", true}, {"YES\r\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("input " + c.input);
        SetupBox s;
        SetupFields f = temp_installer();
        f.licence = kLicence;
        f.run = {"sh", "-c", "echo ran > ../../ran"};
        s.write(f);
        RunResult r = s.run({"-qq"}, c.input);
        EXPECT_EQ(r.out, kLicence) << describe(r);
        if (c.accepted) {
            EXPECT_EQ(r.status, 0) << describe(r);
            EXPECT_EQ(r.err, kQuestion);
            EXPECT_TRUE(s.box.exists("ran"));
        } else {
            EXPECT_EQ(r.status, 82) << describe(r);
            EXPECT_EQ(r.err, kQuestion + (c.input.empty() ? "\n" : "") + kRefused);
            EXPECT_FALSE(s.box.exists("ran"));
        }
        EXPECT_EQ(s.tree("tmp"), "");
        EXPECT_EQ(s.tree("work"), "");
    }

    // --accept: neither shown nor asked.
    SetupBox s;
    SetupFields f;
    f.licence = kLicence;
    s.write(f);
    RunResult r = s.run({"--accept", "-qq"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(s.box.read("work/app"), kApp);
}

// The answer is read a byte at a time: what follows it on standard input
// is left to the command.
TEST(Setup, InputBehindTheAnswerIsTheCommands)
{
    SetupBox s;
    SetupFields f;
    f.licence = "L\n";
    f.run = {"sh", "-c", "read line; echo \"got $line\""};
    s.write(f);
    RunResult r = s.run({"-qq"}, "y\nfor the command\n");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "L\ngot for the command\n");
}

TEST(Setup, LicenceThroughThePagerOnATerminal)
{
    SetupBox s;
    SetupFields f;
    f.temp = true;
    std::string text;
    for (int i = 1; i <= 30; i++)
        text += "clause " + std::to_string(i) + "\n";
    f.licence = text + "\x1b[2Jhidden\n";
    s.write(f);
    PtyOptions pty;
    pty.rows = 10;
    {
        // q at the pager is a refusal, not a quiet end.
        Child c(s.command({"-qq"}), pty);
        ASSERT_TRUE(c.wait_for(Stream::tty, "--More--(8)")) << describe(c.so_far());
        ASSERT_TRUE(c.wait_for_key_read());
        c.send("q");
        RunResult r = c.finish();
        EXPECT_EQ(r.status, 82) << describe(r);
        EXPECT_NE(r.tty.find(kRefused), std::string::npos) << describe(r);
        EXPECT_EQ(r.tty.find("clause 9\n"), std::string::npos) << describe(r);
    }
    Child c(s.command({"-qq"}), pty);
    for (int page = 8; page <= 24; page += 8) {
        ASSERT_TRUE(c.wait_for(Stream::tty, "--More--(" + std::to_string(page) + ")"))
            << describe(c.so_far());
        ASSERT_TRUE(c.wait_for_key_read());
        c.send(" ");
    }
    ASSERT_TRUE(c.wait_for(Stream::tty, kQuestion)) << describe(c.so_far());
    c.send("yes\n");
    RunResult r = c.finish();
    EXPECT_EQ(r.status, 0) << describe(r);
    // No byte of the licence reaches the terminal as a command.
    EXPECT_NE(r.tty.find("?[2Jhidden\n"), std::string::npos) << describe(r);
    EXPECT_EQ(r.tty.find("\x1b"), std::string::npos);
    EXPECT_EQ(s.tree("tmp"), "");
}

TEST(Setup, DamagedRecordIsRefusedBeforeAnything)
{
    const std::string body = temp_installer().body();
    struct Case {
        const char *reason;
        std::string record;
    };
    std::vector<Case> cases = {
        {"bad CRC", setup_record(body, trailer_saying({}, crc_of(body) ^ 1, 1))},
        {"unknown version", setup_record(body, trailer_saying({}, {}, 2))},
        {"bad length", setup_record(body, trailer_saying((1u << 20) + 1, {}, 1))},
        {"field runs past the end", setup_record(body + setup_field(TAG_LABEL, "x").substr(0, 4))},
        {"repeated field", setup_record(body + setup_field(TAG_LABEL, "again"))},
    };
    // A length within the limit that the bytes in front of the trailer cannot
    // hold: only a stub below the limit leaves room for one (a sanitizer
    // build's does not).
    const uint64_t front = read_file(stub_path()).size() + body.size();
    if (front < (1u << 20))
        cases.push_back(
            {"bad length", setup_record(body, trailer_saying((uint32_t)front + 1, {}, 1))});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{}, {"--check"}, {"--list"}, {"-t"}, {"--help"}}) {
            SetupBox s;
            s.write_record(c.record);
            RunResult r = s.run(args);
            EXPECT_EQ(r.status, 3) << describe(r);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "error [" + s.file() + "]:  setup record damaged (" + c.reason +
                                 "); nothing extracted or run\n");
            EXPECT_EQ(s.tree("work") + s.tree("tmp"), "");
        }
    }
}

TEST(Setup, CheckTestsMembersAndRecordRunsNothing)
{
    SetupBox s;
    SetupFields f = temp_installer();
    f.licence = kLicence;
    s.write(f);
    RunResult r = s.run({"--check"});
    EXPECT_EQ(r.status, 0) << describe(r);
    const std::string path = real(s.file());
    EXPECT_EQ(r.out, "Example App 1.0\n" + tested_ok("install.sh") + tested_ok("app") +
                         "No errors detected in compressed data of " + path + ".\n" +
                         "No errors detected in the setup record of " + path + ".\n");
    EXPECT_EQ(s.tree("work") + s.tree("tmp"), "");

    ZipWriter z;
    z.add("install.sh", kInstall).unix_mode(0100755);
    ZipEntry &e = z.add("app", kApp);
    e.local.crc = e.central.crc = 0x12345678;
    s.write(f, z.bytes());
    r = s.run({"--check", "-q"});
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_NE(r.out.find("At least one error was detected in " + path + ".\n"), std::string::npos)
        << describe(r);
    EXPECT_EQ(s.tree("work") + s.tree("tmp"), "");
}

TEST(Setup, ListAndHelpSayWhatTheFileHolds)
{
    ZipWriter z;
    z.add("install.sh", kInstall).unix_mode(0100755).time(2024, 5, 1, 12, 30, 0);
    z.add("bin/app", std::string(123456, 'x')).deflate().time(2023, 12, 31, 23, 59, 58);
    SetupBox s;
    SetupFields f = temp_installer();
    f.run = {"./install.sh", "--prefix", "/opt/app"};
    s.write(f, z.bytes());
    RunResult r = s.run({"--list"});
    EXPECT_EQ(r.status, 0) << describe(r);
    auto size = [](size_t n) {
        std::string s = std::to_string(n);
        return std::string(12 - s.size(), ' ') + s;
    };
    const size_t script = sizeof kInstall - 1;
    EXPECT_EQ(r.out, "Example App 1.0\n"
                     "        Size  Date        Time   Name\n" +
                         size(script) + "  2024-05-01  12:30  install.sh\n" + size(123456) +
                         "  2023-12-31  23:59  bin/app\n" + size(123456 + script) +
                         "  2 members\n");
    EXPECT_EQ(s.tree("work") + s.tree("tmp"), "");

    r = s.run({"--help"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out.find("Example App 1.0\nThis setup file unpacks its members into a new private "
                         "temporary folder, removed afterwards,\nthen runs: ./install.sh --prefix "
                         "/opt/app\n"),
              0u)
        << r.out;
    for (const char *opt : {"--target DIR", "--keep", "--noexec", "--accept", "--quiet", "--list",
                            "--check", "--help", "  -- "})
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt;

    // Text from the record shows control characters, never sends them.
    f.label = "Evil\x1b]0;title\x07";
    s.write(f, z.bytes());
    r = s.run({"--help"});
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "Evil^[]0;title^G\n");
}

TEST(Setup, UnknownLongOptionIsABadCommandLine)
{
    SetupBox s;
    s.write(temp_installer());
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--frobnicate"}, {"-q", "--keep", "--target"}}) {
        RunResult r = s.run(args);
        EXPECT_EQ(r.status, 10) << describe(r);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, args.size() == 1
                             ? "error:  unknown option --frobnicate (--help lists them)\n"
                             : "error:  --target needs a folder\n");
    }
    EXPECT_EQ(s.tree("work") + s.tree("tmp"), "");
}

TEST(Setup, FoundThroughPathFromAnyFolder)
{
    SetupBox s;
    s.box.mkdir("bin");
    SetupFields f;
    f.run = {"sh", "-c", "echo \"$KARVEX_FILE\""};
    f.temp = true;
    s.box.write("bin/setup.run", setup_file(setup_record(f.body()), installer_zip()), 0755);
    Command cmd = s.command({"-qq"});
    cmd.exe = "setup.run";  // through PATH: the first word holds no folder
    cmd.env[1] = "PATH=" + s.box.path("bin") + ":/usr/bin:/bin";
    RunResult r = run(cmd);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, real(s.box.path("bin/setup.run")) + "\n");
    EXPECT_EQ(s.tree("tmp"), "");

    // A plain file started the same way takes a file of its name in the
    // current folder as it always did, but never as a setup file.
    ZipWriter plain;
    plain.add("a.txt", "alpha\n");
    s.box.write_sfx("bin/setup.run", plain.bytes());
    f.temp = false;
    f.run = {"sh", "-c", "echo ran > ran"};
    s.box.write("work/setup.run", setup_file(setup_record(f.body()), installer_zip()), 0755);
    r = run(cmd);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(s.box.exists("work/install.sh"));
    EXPECT_FALSE(s.box.exists("work/ran"));
}

TEST(Setup, PlainFileKeepsItsParsingOfLongWords)
{
    ZipWriter z;
    z.add("a.txt", "alpha\n");
    Sandbox box;
    box.mkdir("work");
    box.write_sfx("plain", z.bytes());
    Command c;
    c.exe = box.path("plain");
    c.cwd = box.path("work");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        // "--" is two pending negations and nothing else.
        {{"--"}, 0, banner() + extracted("a.txt"), ""},
        // --target holds letters no option has, and ends in t: the usage
        // goes where test mode sends messages.
        {{"--target", "x"}, 10, usage_text(), ""},
        {{"--help"}, 0, usage_text(), ""},
        {{"--list"}, 10, "", usage_text()},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.args[0]);
        c.args = k.args;
        RunResult r = run(c);
        EXPECT_EQ(r.status, k.status) << describe(r);
        EXPECT_EQ(r.out, k.out);
        EXPECT_EQ(r.err, k.err);
        remove_tree(box.path("work/a.txt"));
    }
}

TEST(Setup, ArchiveInsideIsAnOrdinaryZip)
{
    SetupBox s;
    SetupFields f = temp_installer();
    f.licence = kLicence;
    s.write(f);
    Command py;
    py.exe = "python3";
    py.args = {"-c",
               "import sys, zipfile\n"
               "z = zipfile.ZipFile(sys.argv[1])\n"
               "assert z.testzip() is None\n"
               "print(' '.join(z.namelist()), z.read('app').decode(), end='')\n",
               s.file()};
    RunResult r = run(py);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, std::string("install.sh app ") + kApp);
}

}  // namespace
