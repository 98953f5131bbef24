// Fatal signals: SIGINT, SIGTERM, SIGHUP and SIGQUIT end the run with
// status 80 and no message, SIGSEGV and SIGBUS with the corruption message
// and status 3,
// whether the program waits for an answer line or for a key at the pager;
// a terminal left mid key read gets its echo back.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>

#include "support/runner.h"
#include "support/texts.h"
#include "support/zip_writer.h"

using namespace kvt;

namespace {

const std::string kReplace = "replace a.txt? [y]es, [n]o, [A]ll, [N]one, [r]ename: ";
const std::string kErase = "\r" + std::string(57, ' ') + "\r";

struct SignalCase {
    int sig;
    int status;
    std::string message;  // printed after the signal
};

const SignalCase kCases[] = {
    {SIGINT, 80, ""},
    {SIGTERM, 80, ""},
    {SIGSEGV, 3, "error:  zipfile probably corrupt (segmentation violation)\n"},
    {SIGBUS, 3, "error:  zipfile probably corrupt (bus error)\n"},
    {SIGHUP, 80, ""},
    {SIGQUIT, 80, ""},
};

TEST(Signals, SignalAtTheReplaceQuestion)
{
    ZipWriter z;
    z.add("a.txt", "new content\n");
    for (const SignalCase &c : kCases) {
        SCOPED_TRACE(strsignal(c.sig));
        Sandbox box;
        box.write("s.zip", z.bytes());
        box.write("a.txt", "old content\n");
        Command cmd = box.stub_command("s.zip");
        cmd.keep_input_open = true;
        Child child(cmd);
        ASSERT_TRUE(child.wait_for(Stream::err, kReplace)) << describe(child.so_far());
        ASSERT_TRUE(child.wait_until_blocked()) << describe(child.so_far());
        child.kill(c.sig);
        RunResult r = child.finish();
        EXPECT_EQ(r.status, c.status) << describe(r);
        EXPECT_EQ(r.out, banner());
        // The question ends mid-line, so a message starts on a fresh one.
        EXPECT_EQ(r.err, kReplace + (c.message.empty() ? "" : "\n" + c.message));
        EXPECT_EQ(box.read("a.txt"), "old content\n");
    }
}

// A fault signal sent the moment the question has appeared, while the
// program may still be between writing it and noting that the line is
// open: the message must still start on a line of its own. The moment is
// short, so the case is repeated many times, with the program and the test
// on one processor: the test, woken by the question, then often runs before
// the program has gone on from its write.
TEST(Signals, FaultSignalRightAfterTheQuestionStartsAFreshLine)
{
    // Without the pinning the case still runs, only rarely at the moment.
    OneProcessor pinned;

    ZipWriter z;
    z.add("a.txt", "new content\n");
    Sandbox box;
    box.write("s.zip", z.bytes());
    const SignalCase &segv = kCases[2];
    int wrong = 0;
    for (int i = 0; i < 100; i++) {
        box.write("a.txt", "old content\n");
        Command cmd = box.stub_command("s.zip");
        cmd.keep_input_open = true;
        Child child(cmd);
        ASSERT_TRUE(child.wait_for(Stream::err, kReplace)) << describe(child.so_far());
        child.kill(segv.sig);
        RunResult r = child.finish();
        ASSERT_EQ(r.status, segv.status) << describe(r);
        if (r.err != kReplace + "\n" + segv.message) {
            ADD_FAILURE() << "run " << i << ": " << describe(r);
            if (++wrong == 3)
                break;
        }
    }
}

TEST(Signals, SignalAtAPagerPauseRestoresEcho)
{
    ZipWriter z;
    for (int i = 1; i <= 30; i++) {
        char name[16];
        snprintf(name, sizeof name, "m%02d.txt", i);
        z.add(name, std::string(name) + "\n");
    }
    // A 10-row terminal pages after every 8 lines; the banner is line 1.
    std::string first_page = banner(), second_page;
    for (int i = 1; i <= 15; i++) {
        char name[16];
        snprintf(name, sizeof name, "m%02d.txt", i);
        (i <= 7 ? first_page : second_page) += tested_ok(name);
    }
    for (const SignalCase &c : kCases) {
        SCOPED_TRACE(strsignal(c.sig));
        Sandbox box;
        box.write("p.zip", z.bytes());
        PtyOptions pty;
        pty.rows = 10;
        Child child(box.stub_command("p.zip", {"-tM"}), pty);
        ASSERT_TRUE(child.wait_for(Stream::tty, "--More--(8)")) << describe(child.so_far());
        ASSERT_TRUE(child.wait_for_key_read()) << describe(child.so_far());
        child.send(" ");
        ASSERT_TRUE(child.wait_for(Stream::tty, "--More--(16)")) << describe(child.so_far());
        ASSERT_TRUE(child.wait_for_key_read()) << describe(child.so_far());
        ASSERT_TRUE(child.wait_until_blocked()) << describe(child.so_far());
        child.kill(c.sig);
        RunResult r = child.finish();
        EXPECT_EQ(r.status, c.status) << describe(r);
        // In test mode the message goes to standard output, here the terminal.
        EXPECT_EQ(r.tty,
                  first_page + "--More--(8)" + kErase + second_page + "--More--(16)" + c.message);
        EXPECT_TRUE(r.tty_lflag & ECHO);
    }
}

}  // namespace
