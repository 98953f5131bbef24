// Command line as the user meets it: help, bad options and conflicts with
// their usage text and status, the -n/-o caution, the banner's quietness
// rule, and where messages go in test mode.
#include <gtest/gtest.h>

#include "support/runner.h"
#include "support/texts.h"
#include "support/zip_writer.h"

using namespace kvt;

namespace {

const char kConflict[] =
    "error:  -fn or any combination of -c, -l, -p, -t, -u and -v options invalid\n";
const char kCaution[] = "caution:  both -n and -o specified; ignoring -o\n";

std::string one_member()
{
    ZipWriter z;
    z.add("a.txt", "alpha\n");
    return z.bytes();
}

// An archive whose first central entry has a damaged signature.
std::string corrupt_directory()
{
    ZipWriter z;
    z.add("a.txt", "alpha\n").central.signature = std::string("PK\1\3", 4);
    return z.bytes();
}

std::string no_directory_text(const std::string &path)
{
    return "error [" + path + "]:  start of central directory not found;\n"
           "  zipfile corrupt.\n" + std::string(kReportMsg);
}

TEST(CommandLine, HelpPrintsBannerAndOptionsAndNeverOpensTheArchive)
{
    // The archive path names nothing: help must end before it is looked at.
    for (const char *word : {"-h", "-hZ", "-Zh", "-qqh", "-th"}) {
        SCOPED_TRACE(word);
        Sandbox box;
        RunResult r = box.run("missing.zip", {word});
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(r.out, usage_text());
        EXPECT_EQ(r.err, "");
    }
}

TEST(CommandLine, BannerIsOneLineNamingTheVersion)
{
    const std::string &b = banner();
    ASSERT_GE(b.size(), 2u);
    EXPECT_EQ(b.find('\n'), b.size() - 1) << b;
    EXPECT_NE(b.find_first_of("0123456789"), std::string::npos) << b;
}

struct BadLine {
    std::vector<std::string> args;
    std::string before_usage;  // what precedes the usage text
    bool test_mode;            // -t given: every message goes to standard output
};

TEST(CommandLine, BadCommandLinesPrintUsageAndEndWithStatus10)
{
    const std::string c = kConflict;
    const BadLine cases[] = {
        {{"-Z"}, "", false},
        {{"-k", "a.txt"}, "", false},
        {{"-q", "-Z"}, "", false},
        {{"-tZ"}, "", true},
        {{"-tc"}, c, true},
        {{"-tu"}, c, true},
        {{"-cu"}, c, false},
        {{"-pt"}, c, true},
        {{"-ft"}, c, true},
        {{"-fc"}, c, false},
        {{"-fn"}, c, false},
        {{"-f", "-n"}, c, false},
        {{"-fno"}, c + kCaution, false},
    };
    for (const BadLine &bl : cases) {
        std::string shown;
        for (const std::string &a : bl.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        Sandbox box;
        box.write("a.zip", one_member());
        RunResult r = box.run("a.zip", bl.args);
        EXPECT_EQ(r.status, 10) << describe(r);
        const std::string expected = bl.before_usage + usage_text();
        EXPECT_EQ(bl.test_mode ? r.out : r.err, expected);
        EXPECT_EQ(bl.test_mode ? r.err : r.out, "");
        EXPECT_FALSE(box.exists("a.txt"));
    }
}

TEST(CommandLine, UpdateWithNeverOverwriteIsAccepted)
{
    Sandbox box;
    box.write("a.zip", one_member());
    RunResult r = box.run("a.zip", {"-un"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, banner() + extracted("a.txt"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.read("a.txt"), "alpha\n");
}

TEST(CommandLine, NeverAndOverwriteTogetherCautionAndGoOn)
{
    Sandbox box;
    box.write("a.zip", one_member());
    RunResult r = box.run("a.zip", {"-onp"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "alpha\n");
    EXPECT_EQ(r.err, kCaution);
}

TEST(CommandLine, BannerNeedsQuietnessBelowTwo)
{
    const struct {
        std::vector<std::string> args;
        bool banner;
    } cases[] = {
        {{}, true},
        {{"-q"}, true},
        {{"-q-q"}, true},  // the dash negates the second q
        {{"-qq"}, false},
        {{"-q", "-q"}, false},
        {{"-p"}, false},
        {{"-p", "--p"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        Sandbox box;
        box.write("e.zip", empty_archive());
        RunResult r = box.run("e.zip", c.args);
        EXPECT_EQ(r.status, 1) << describe(r);
        EXPECT_EQ(r.out, c.banner ? banner() : "");
        EXPECT_EQ(r.err, "warning [e.zip]:  zipfile is empty\n");
    }
}

TEST(CommandLine, TestModeSendsErrorsToStandardOutput)
{
    const std::string nodir = no_directory_text("c.zip");
    const std::string noend = "  End-of-central-directory signature not found.\n";
    const struct {
        std::vector<std::string> args;
        bool corrupt;  // else: no end record at all
        std::string out, err;
        int status;
    } cases[] = {
        {{"-q"}, true, banner(), nodir, 3},
        {{"-tq"}, true, banner() + nodir, "", 3},
        {{"-tqq"}, true, nodir, "", 3},
        {{"-q"}, false, banner(), "[c.zip]\n" + noend, 2},
        {{"-tq"}, false, banner() + "[c.zip]\n" + noend, "", 2},
        {{"-t"}, false, banner() + noend, "", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + (c.corrupt ? " corrupt" : " no end record"));
        Sandbox box;
        box.write("c.zip", c.corrupt ? corrupt_directory() : std::string(3000, 'x'));
        RunResult r = box.run("c.zip", c.args);
        EXPECT_EQ(r.status, c.status) << describe(r);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(CommandLine, TestModeMirrorsErrorsToAStandardErrorTerminal)
{
    const std::string noend = "  End-of-central-directory signature not found.\n";
    Sandbox box;
    box.write("c.zip", std::string(3000, 'x'));

    // Standard output redirected, standard error a terminal: the error is on
    // both, ordinary output only on standard output.
    PtyOptions split;
    split.stdout_on_tty = false;
    Child mirrored(box.stub_command("c.zip", {"-t"}), split);
    RunResult r = mirrored.finish();
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_EQ(r.out, banner() + noend);
    EXPECT_EQ(r.tty, noend);

    // Both on the terminal: written once.
    Child both(box.stub_command("c.zip", {"-t"}), PtyOptions{});
    r = both.finish();
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_EQ(r.tty, banner() + noend);

    // Standard error redirected: no terminal to mirror to.
    PtyOptions err_piped;
    err_piped.stderr_on_tty = false;
    Child plain(box.stub_command("c.zip", {"-t"}), err_piped);
    r = plain.finish();
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_EQ(r.tty, banner() + noend);
    EXPECT_EQ(r.err, "");
}

TEST(CommandLine, DashWordAfterThePatternsIsAPattern)
{
    Sandbox box;
    box.write("a.zip", one_member());
    RunResult r = box.run("a.zip", {"-t", "a.txt", "-q"});
    EXPECT_EQ(r.status, 11) << describe(r);
    // -q is not an option here: the banner and the member line are shown.
    EXPECT_EQ(r.out, banner() + tested_ok("a.txt") +
                         "caution: filename not matched:  -q\n"
                         "At least one error was detected in a.zip.\n");
    EXPECT_EQ(r.err, "");
}

}  // namespace
