// The archive comment: when it is shown, how its bytes are shown, its
// page-break marks with and without pauses, the largest comment, and the
// pause on a real terminal.
#include <gtest/gtest.h>

#include <termios.h>

#include "support/runner.h"
#include "support/texts.h"
#include "support/zip_writer.h"

using namespace kvt;

namespace {

// Builds a one-member archive around a given comment, runs the program on it in a sandbox, and
// compares the exit status, the two output streams and whether a.txt was extracted. Comment text
// is expected on standard output and the pause prompts on standard error, so the tables state them
// apart. A page mark is the byte 0x13; keys for the pauses are handed to the run as its standard
// input. The last test uses a pseudo-terminal instead, where both streams arrive mixed in one
// text.
const std::string kPrompt = "--- Press `Q' to quit, or any other key to continue ---";
// The prompt has 55 characters, so 57 blanks between two carriage returns cover it and leave the
// cursor in the first column.
const std::string kErase = "\r" + std::string(57, ' ') + "\r";
// What one pause leaves on standard error, whether a key or the end of input ended it.
const std::string kPause = kPrompt + kErase;

// The member is there to tell modes apart: a.txt appears on disk only if the run went on to
// extract.
std::string with_comment(const std::string &comment)
{
    ZipWriter z;
    z.add("a.txt", "alpha\n");
    z.comment = comment;
    return z.bytes();
}

TEST(Comment, BytesAreShownWithTheirDisplayRules)
{
    // The row with a NUL gives its length, 13, because a plain literal would end at that byte.
    // Literals are split after \x9b and \x9d, as the digits behind them would be read as part of
    // the escape.
    const struct {
        const char *what;
        std::string comment, shown;
    } cases[] = {
        {"CR LF becomes LF, a final newline is added", "line1\r\nline2", "line1\nline2\n"},
        {"a final newline is not doubled", "ends with newline\n", "ends with newline\n"},
        {"ESC shows as caret and bracket", "a\x1b[1mb\n", "a^[[1mb\n"},
        {"a page mark and its LF", "p1\n\x13\np2\n", "p1\n\np2\n"},
        {"a page mark alone", "p1\x13p2", "p1p2\n"},
        {"a page mark before CR LF", "p1\x13\r\np2", "p1\np2\n"},
        {"a NUL ends the comment", std::string("before\0after\n", 13), "before\n"},
        {"other controls are shown as carets", "\x07\x01\x08\x0e\x0f\x7f\xe9\x1f|\n",
         "^G^A^H^N^O^?\xe9^_|\n"},
        {"C1 controls, as bytes and in UTF-8, are escaped",
         "\x9b" "31m\xc2\x9d" "8;;http://x\x07\xc2\x9c\x85\n", "~[31m~]8;;http://x^G~\\~E\n"},
        {"UTF-8 text, tabs and other bytes pass", "caf\xc3\xa9\t\xe2\x80\x9cq\xe2\x80\x9d \xa0\xff\n",
         "caf\xc3\xa9\t\xe2\x80\x9cq\xe2\x80\x9d \xa0\xff\n"},
        {"nothing but a CR after a full line", "\r", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        box.write("c.zip", with_comment(c.comment));
        RunResult r = box.run("c.zip", {"-z"});
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(r.out, banner() + c.shown);
        EXPECT_EQ(r.err, "");
        // -z stops after the comment, so the member must not have been extracted.
        EXPECT_FALSE(box.exists("a.txt"));
    }
}

TEST(Comment, ShownUnlessHiddenOrQuiet)
{
    const std::string c = "hello comment\n";
    const std::string tested = tested_ok("a.txt") + "No errors detected in compressed data of c.zip.\n";
    // -q hides the comment and the progress line but still extracts. Adding z brings the comment
    // back, and a second q then drops the banner. -p leaves nothing but the member's bytes.
    const struct {
        std::vector<std::string> args;
        std::string out;
        bool extracts;
    } cases[] = {
        {{}, banner() + c + extracted("a.txt"), true},
        {{"-z"}, banner() + c, false},
        {{"-q"}, banner(), true},
        {{"-T"}, banner() + extracted("a.txt"), true},
        {{"-Tz"}, banner() + c, false},
        {{"-qz"}, banner() + c, false},
        {{"-qqz"}, c, false},
        {{"-t"}, banner() + c + tested, false},
        {{"-p"}, "alpha\n", false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.args.empty() ? "(none)" : tc.args[0]);
        Sandbox box;
        box.write("c.zip", with_comment(c));
        RunResult r = box.run("c.zip", tc.args);
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(r.out, tc.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(box.exists("a.txt"), tc.extracts);
    }
}

// Without a comment -z must not fall back to extracting: the banner is all that comes out.
TEST(Comment, CommentOnlyModeWithoutCommentShowsNothing)
{
    ZipWriter z;
    z.add("a.txt", "alpha\n");
    Sandbox box;
    box.write("c.zip", z.bytes());
    RunResult r = box.run("c.zip", {"-z"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, banner());
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(box.exists("a.txt"));
}

TEST(Comment, PageMarksPauseForAKeyFromStandardInput)
{
    const std::string two_pages = "page one\n\x13\npage two\n";
    const std::string three_pages = "one\n\x13\ntwo\n\x13\nthree\n";
    // A mark takes one key. With "\nq" the newline passes the first mark and q quits at the
    // second, so "three" is not shown. With "abc" the two marks use a and b, and c has no effect.
    const struct {
        const char *what;
        std::string comment, keys;
        std::string shown, err;
        bool extracts;
    } cases[] = {
        {"any key goes on", two_pages, "x", "page one\n\npage two\n", kPause, true},
        {"q quits", two_pages, "q", "page one\n\n", kPause, false},
        {"Q quits", two_pages, "Q", "page one\n\n", kPause, false},
        {"end of input goes on", two_pages, "", "page one\n\npage two\n", kPause, true},
        {"one key per mark", three_pages, "\nq", "one\n\ntwo\n\n", kPause + kPause, false},
        {"keys beyond the marks stay unread", three_pages, "abc", "one\n\ntwo\n\nthree\n",
         kPause + kPause, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        box.write("c.zip", with_comment(c.comment));
        RunResult r = box.run("c.zip", {}, c.keys);
        // Quitting at a pause counts as success, so the status is 0 in the q rows too.
        EXPECT_EQ(r.status, 0) << describe(r);
        // The LF behind a mark is written before the pause, which is why the rows that quit still
        // end in a blank line.
        EXPECT_EQ(r.out, banner() + c.shown + (c.extracts ? extracted("a.txt") : ""));
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(box.exists("a.txt"), c.extracts);
    }
}

TEST(Comment, NoPausesWhenOnlyShowingTestingOrWritingToStandardOutput)
{
    const std::string pages = "page one\n\x13\npage two\n";
    const std::string shown = "page one\n\npage two\n";
    // In the -c row the second newline after alpha is the one written behind a member's data.
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-z"}, banner() + shown},
        {{"-Tz"}, banner() + shown},
        {{"-t"}, banner() + shown + tested_ok("a.txt") +
                     "No errors detected in compressed data of c.zip.\n"},
        {{"-c"}, banner() + shown + progress("extract", "a.txt", "", "\n") + "alpha\n\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        Sandbox box;
        box.write("c.zip", with_comment(pages));
        // A q would end the run at a pause; none may happen.
        RunResult r = box.run("c.zip", c.args, "qqq");
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

// 65535 bytes of text lines with CR LF line ends here and there and two page
// marks: one at a line start as the last byte of the first 32768-byte chunk,
// one in the middle of a line in the second chunk (its pause begins on a
// fresh line). The comment does not end with a newline.
std::string largest_comment()
{
    std::string s;
    for (int i = 0; s.size() < 65535; i++)
        s += "comment line " + std::to_string(i) + (i % 7 ? "\n" : "\r\n");
    // The loop stops on a whole line and so may overshoot; the cut gives 65535 bytes, the most
    // that the 16-bit comment length in the end record can state.
    s.resize(65535);
    s[32766] = '\n';
    // Index 32767 is the last byte of the first 32768; the newline set before it puts the mark at
    // a line start.
    s[32767] = '\x13';
    s[32768] = '\n';
    // A letter right before the second mark makes sure that it stands inside a line, whatever the
    // loop put there.
    s[49999] = 'x';
    s[50000] = '\x13';
    // Overwrites the last byte so that the comment cannot end in a newline.
    s[65534] = 'e';
    return s;
}

// Works only for comments like largest_comment's: no controls other than CR, LF and page marks,
// and no newline at the end, since one is added here.
std::string displayed(const std::string &comment)
{
    std::string s;
    for (char ch : comment)
        if (ch != '\r' && ch != '\x13')
            s += ch;
    return s + "\n";
}

TEST(Comment, LargestCommentIsFoundAndShownWhole)
{
    const std::string comment = largest_comment();
    ASSERT_EQ(comment.size(), 65535u);
    Sandbox box;
    // The archive goes behind the program itself here, so the end record has to be found across
    // the largest possible comment.
    box.write_sfx("app", with_comment(comment));

    RunResult quiet = box.run("app", {"-z"});
    EXPECT_EQ(quiet.status, 0) << describe(quiet);
    EXPECT_EQ(quiet.out, banner() + displayed(comment));
    EXPECT_EQ(quiet.err, "");

    RunResult paused = box.run("app", {}, "ab");
    EXPECT_EQ(paused.status, 0) << describe(paused);
    EXPECT_EQ(paused.out, banner() + displayed(comment) + extracted("a.txt"));
    // The newline between the pauses comes from the second mark: it stands inside a line, so the
    // prompt first moves to a fresh one. The first mark is at a line start and needs none.
    EXPECT_EQ(paused.err, kPause + "\n" + kPause);
    EXPECT_EQ(box.read("a.txt"), "alpha\n");
}

TEST(Comment, PauseOnATerminalWaitsForAKeyAndQuitsOnQ)
{
    Sandbox box;
    box.write("c.zip", with_comment("first page\n\x13\nsecond page\n\x13\nthird page\n"));
    Child c(box.stub_command("c.zip"), PtyOptions{});
    ASSERT_TRUE(c.wait_for(Stream::tty, kPrompt)) << describe(c.so_far());
    // The prompt alone is not enough: a key sent before the program starts to read could be
    // discarded, and the test would then hang on a pause.
    ASSERT_TRUE(c.wait_for_key_read()) << describe(c.so_far());
    // The program waits: nothing of the second page is shown yet.
    EXPECT_EQ(c.so_far().tty.find("second page"), std::string::npos);
    c.send("x");
    ASSERT_TRUE(c.wait_for(Stream::tty, kPrompt)) << describe(c.so_far());
    ASSERT_TRUE(c.wait_for_key_read()) << describe(c.so_far());
    c.send("q");
    RunResult r = c.finish();
    EXPECT_EQ(r.status, 0) << describe(r);
    // Prompt and erasing blanks stand between the pages, in the order in which they were written.
    // q at the second pause keeps the third page out.
    EXPECT_EQ(r.tty, banner() + "first page\n\n" + kPause + "second page\n\n" + kPause);
    EXPECT_FALSE(box.exists("a.txt"));
    // The terminal is left with echo and line input on.
    EXPECT_TRUE(r.tty_lflag & ECHO);
    EXPECT_TRUE(r.tty_lflag & ICANON);
}

}  // namespace
