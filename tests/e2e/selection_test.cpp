// Walking the central directory: batches of 64 members, include and exclude
// patterns, members refused as unsupported, the test summary and the final
// status, damaged directory entries, and the VMS question.
#include <gtest/gtest.h>

#include <stdio.h>

#include "support/runner.h"
#include "support/texts.h"
#include "support/zip_writer.h"

using namespace kvt;

namespace {

// Singular form of the skip count, for runs that refuse exactly one member. It is the last line of
// the summary, after the line on tested files.
const char kSkippedOne[] = "1 file skipped because of unsupported compression or encoding.\n";

std::string member_name(int i)
{
    // Long names make the directory span several 8192-byte blocks, so the
    // position restore between batches matters.
    char buf[128];
    // For i up to 999 the name has 11 + 3 + 1 + 60 + 4 = 79 characters, so it fits buf with its
    // final zero. The temporary string lives until the call ends, which keeps its c_str() valid.
    snprintf(buf, sizeof buf, "dir/member-%03d-%s.txt", i, std::string(60, 'n').c_str());
    return buf;
}

// Every third member deflated, at levels 1 to 9 in turn.
ZipWriter numbered(int count)
{
    ZipWriter z;
    for (int i = 0; i < count; i++) {
        ZipEntry &e = z.add(member_name(i), "content of member " + std::to_string(i) + "\n");
        // Members 1, 4 and 7 get levels 2, 5 and 8, and member 10 starts again at 2.
        if (i % 3 == 1)
            e.deflate(1 + i % 9);
    }
    return z;
}

// The expected lines for members from up to, but not including, to: tested_range(65, 66) is member
// 65 alone. Equal bounds give an empty string.
std::string tested_range(int from, int to)
{
    std::string s;
    for (int i = from; i < to; i++)
        s += tested_ok(member_name(i));
    return s;
}

// The number is the one the message prints, which counts from 0 within a batch. It is not the
// member's index in the archive.
std::string cent_sig(int number)
{
    return "error:  expected central file header signature not found (file #" +
           std::to_string(number) + ").\n" + kReportMsg;
}

// 65 is the smallest count that needs a second batch, which then holds member 64 alone. The
// expected output runs straight on from member 63 to 64, with nothing printed between the batches.
TEST(Selection, SixtyFiveMembersAreProcessedInTwoBatches)
{
    Sandbox box;
    box.write("b.zip", numbered(65).bytes());
    RunResult r = box.run("b.zip", {"-t"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, banner() + tested_range(0, 65) +
                         "No errors detected in compressed data of b.zip.\n");
    EXPECT_EQ(r.err, "");
}

TEST(Selection, MemberOfTheSecondBatchCarriesItsRunNumber)
{
    ZipWriter z = numbered(66);
    // Only the local header is damaged. The central entry stays good, so the member is still
    // selected and the fault shows up only when its data is about to be read.
    z[64].local.signature = std::string("PK\3\5", 4);
    ZipLayout lay;
    Sandbox box;
    // This call fills lay with the offsets, so it must come before lay.local[64] is used in the
    // expected message.
    box.write("b.zip", z.bytes(&lay));
    RunResult r = box.run("b.zip", {"-t"});
    EXPECT_EQ(r.status, 2) << describe(r);
    // Member 64 is the first of the second batch, yet it is reported as #64 and not #0. The run
    // goes on to member 65 and still ends with status 2.
    EXPECT_EQ(r.out, banner() + tested_range(0, 64) +
                         "file #64:  bad zipfile offset (local header sig):  " +
                         std::to_string(lay.local[64]) + "\n" + tested_range(65, 66) +
                         "At least one error was detected in b.zip.\n");
    EXPECT_EQ(r.err, "");
}

// A batch's directory entries are read before its members are tested, so the error comes ahead of
// the good members of the same batch. With entry 66 broken, members 0 to 63 are tested, then file
// #2 is reported (66 - 64), then members 64 and 65 are tested.
TEST(Selection, CentralSignatureErrorIsNumberedWithinItsBatch)
{
    const struct {
        const char *what;
        int members;
        int broken;      // entry whose central signature is damaged, or -1
        int claimed;     // entries the end record claims, or 0 for all
        std::string out;
    } cases[] = {
        {"third entry of the second batch", 67, 66, 0,
         tested_range(0, 64) + cent_sig(2) + tested_range(64, 66)},
        {"first entry of the second batch", 65, 64, 0, tested_range(0, 64) + cent_sig(0)},
        {"one entry more claimed than written", 3, -1, 4, cent_sig(3) + tested_range(0, 3)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ZipWriter z = numbered(c.members);
        if (c.broken >= 0)
            z[size_t(c.broken)].central.signature = std::string("PK\2\1", 4);
        // Only the count in the end record changes. With 3 entries written and 4 claimed, the
        // fourth read finds no central header and reports file #3.
        if (c.claimed)
            z.entries_total = uint16_t(c.claimed);
        Sandbox box;
        box.write("s.zip", z.bytes());
        RunResult r = box.run("s.zip", {"-t"});
        EXPECT_EQ(r.status, 3) << describe(r);
        EXPECT_EQ(r.out, banner() + c.out + "At least one error was detected in s.zip.\n");
        EXPECT_EQ(r.err, "");
    }
}

// The entry of e.txt fails while the directory is being read, so its message precedes the results
// for a.txt to d.txt. Neither e.txt nor f.txt is tested: the directory walk stops at the bad
// entry.
TEST(Selection, BadCommentLengthStopsTheDirectoryAfterEarlierMembers)
{
    ZipWriter z;
    for (const char *n : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt"})
        z.add(n, std::string(n) + " data\n");
    z[4].central.comment_length = 65535;  // runs far past the end of the file
    Sandbox box;
    box.write("k.zip", z.bytes());
    RunResult r = box.run("k.zip", {"-t"});
    EXPECT_EQ(r.status, 51) << describe(r);
    EXPECT_EQ(r.out, banner() + "e.txt:  bad file comment length\n" + tested_ok("a.txt") +
                         tested_ok("b.txt") + tested_ok("c.txt") + tested_ok("d.txt") +
                         "At least one error was detected in k.zip.\n");
    EXPECT_EQ(r.err, "");
}

TEST(Selection, PatternsSelectAndReportWhatMatchedNothing)
{
    // A member is credited to the first pattern that matches it, so with "a*" before "ab*" the
    // second is reported as unmatched although it fits abc. An unmatched include pattern gives
    // status 11, as does a run that tests nothing; an unmatched exclude pattern is only a caution
    // and leaves status 0.
    const struct {
        std::vector<std::string> members, args;
        std::string out;
        int status;
    } cases[] = {
        {{"abc"}, {"a*", "ab*"},
         tested_ok("abc") + "caution: filename not matched:  ab*\n"
                            "At least one error was detected in s.zip.\n",
         11},
        {{"abc", "bcd"}, {"-x", "*"}, "Caution:  zero files tested in s.zip.\n", 11},
        {{"abc", "bcd"}, {"-x", "b*"},
         tested_ok("abc") + "No errors detected in s.zip for the 1 file tested.\n", 0},
        {{"abc", "bcd"}, {"*c*", "-x", "zzz"},
         tested_ok("abc") + tested_ok("bcd") + "caution: excluded filename not matched:  zzz\n" +
             "No errors detected in s.zip for the 2 files tested.\n",
         0},
        {{"abc", "bcd"}, {"ABC"},
         "caution: filename not matched:  ABC\n"
         "At least one error was detected in s.zip.\n",
         11},
        {{"abc", "bcd"}, {"-C", "ABC"},
         tested_ok("abc") + "No errors detected in s.zip for the 1 file tested.\n", 0},
    };
    for (const auto &c : cases) {
        std::string shown;
        for (const std::string &a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        ZipWriter z;
        for (const std::string &m : c.members)
            z.add(m, m + " data\n");
        Sandbox box;
        box.write("s.zip", z.bytes());
        // The option -t goes first, so that a case's own -x is followed by nothing but its
        // patterns.
        std::vector<std::string> args = {"-t"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = box.run("s.zip", args);
        EXPECT_EQ(r.status, c.status) << describe(r);
        EXPECT_EQ(r.out, banner() + c.out);
        EXPECT_EQ(r.err, "");
    }
}

// With -p, standard output carries the member's data, so the caution must not mix with it. The
// status is 11, as for the same patterns under -t.
TEST(Selection, UnmatchedPatternCautionGoesToStandardErrorOutsideTestMode)
{
    ZipWriter z;
    z.add("abc", "abc data\n");
    Sandbox box;
    box.write("s.zip", z.bytes());
    RunResult r = box.run("s.zip", {"-p", "a*", "ab*"});
    EXPECT_EQ(r.status, 11) << describe(r);
    EXPECT_EQ(r.out, "abc data\n");
    EXPECT_EQ(r.err, "caution: filename not matched:  ab*\n");
}

TEST(Selection, EncryptedMembersOnlyEndWithStatus81)
{
    ZipWriter z;
    z.add("one.txt", "first\n").encrypted();
    z.add("two.txt", "second\n").encrypted();
    const std::string skip1 = skipping("one.txt", "encrypted (not supported)");
    const std::string skip2 = skipping("two.txt", "encrypted (not supported)");
    const std::string summary =
        "Caution:  zero files tested in x.zip.\n"
        "2 files skipped because of unsupported compression or encoding.\n";
    // Extraction sends the skip notes to standard error and prints no summary; -t sends both to
    // standard output. One q drops the notes, a second drops the banner and summary too, and the
    // status stays 81 throughout.
    const struct {
        std::vector<std::string> args;
        std::string out, err;
    } cases[] = {
        {{}, banner(), skip1 + skip2},
        {{"-t"}, banner() + skip1 + skip2 + summary, ""},
        {{"-tq"}, banner() + summary, ""},
        {{"-tqq"}, "", ""},
    };
    for (const auto &c : cases) {
        // The empty case needs its own label, since args[0] does not exist there.
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        Sandbox box;
        box.write("x.zip", z.bytes());
        RunResult r = box.run("x.zip", c.args);
        EXPECT_EQ(r.status, 81) << describe(r);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(box.exists("one.txt"));
        EXPECT_FALSE(box.exists("two.txt"));
    }
}

// One refused member among good ones lowers the status to 1; 81 is for runs where no member could
// be processed. The note on d.bin comes before a.txt is tested, because members are refused while
// the directory batch is read.
TEST(Selection, SkippedMemberAmongGoodOnesIsAWarning)
{
    ZipWriter z;
    z.add("a.txt", "alpha\n");
    z.add("d.bin", "not really compressed").method = 12;
    z.add("b.txt", "beta\n");
    z.add("c.txt", "gamma\n");
    Sandbox box;
    box.write("m.zip", z.bytes());
    RunResult r = box.run("m.zip", {"-t"});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.out, banner() + skipping("d.bin", "unsupported compression method 12") +
                         tested_ok("a.txt") + tested_ok("b.txt") + tested_ok("c.txt") +
                         "No errors detected in m.zip for the 3 files tested.\n" + kSkippedOne);
    EXPECT_EQ(r.err, "");
}

// Where two reasons apply, the method is named before the encryption, as the case with method 12
// shows. Each archive holds just the refused member, hence status 81.
TEST(Selection, RefusedMembersNameTheFirstReason)
{
    const struct {
        const char *what;
        // The version is ten times the number shown, so 21 prints as v2.1. Host 2 is held to the
        // VMS limit of 4.2; hosts 0 and 3 are held to 2.0 and reported as PK.
        uint8_t version, host;
        uint16_t method;
        bool encrypt;
        std::string reason;
    } cases[] = {
        {"version 2.1", 21, 0, 0, false, "need PK compat. v2.1 (can do v2.0)"},
        {"version 4.5 from Unix", 45, 3, 0, false, "need PK compat. v4.5 (can do v2.0)"},
        {"VMS version 4.3", 43, 2, 0, false, "need VMS compat. v4.3 (can do v4.2)"},
        {"method 12, also encrypted", 20, 0, 12, true, "unsupported compression method 12"},
        {"deflated and encrypted", 20, 0, 8, true, "encrypted (not supported)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ZipWriter z;
        ZipEntry &e = z.add("r.txt", "refused\n").needs(c.version, c.host);
        e.method = c.method;
        if (c.encrypt)
            e.encrypted();
        Sandbox box;
        box.write("r.zip", z.bytes());
        RunResult r = box.run("r.zip", {"-t"});
        EXPECT_EQ(r.status, 81) << describe(r);
        EXPECT_EQ(r.out, banner() + skipping("r.txt", c.reason) +
                             "Caution:  zero files tested in r.zip.\n" + kSkippedOne);
        EXPECT_EQ(r.err, "");
    }
}

// Version 42 from host 2 is just within the VMS limit, so the member is not refused outright but
// put to the user. Either case of the letter y accepts; an empty line or the end of input counts
// as no.
TEST(Selection, VmsMemberIsExtractedOnlyWhenTheAnswerBeginsWithY)
{
    const std::string question = "\nv.txt:  stored in VMS format.  Extract anyway? (y/n) ";
    const struct {
        const char *what;
        std::vector<std::string> args;
        std::string input;
        bool asked, extracted;
    } cases[] = {
        {"y", {}, "y\n", true, true},
        {"Yes", {}, "Yes\n", true, true},
        {"n", {}, "n\n", true, false},
        {"empty line", {}, "\n", true, false},
        {"end of input", {}, "", true, false},
        {"-o asks nothing", {"-o"}, "", false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ZipWriter z;
        z.add("v.txt", "from VMS\n").needs(42, 2);
        Sandbox box;
        box.write("v.zip", z.bytes());
        RunResult r = box.run("v.zip", c.args, c.input);
        // Declining the only member leaves nothing processed, which gives the same status as an
        // unsupported one.
        EXPECT_EQ(r.status, c.extracted ? 0 : 81) << describe(r);
        EXPECT_EQ(r.out, banner() + (c.extracted ? extracted("v.txt") : ""));
        // After a refusal the question is all that standard error holds: no skip note follows it.
        EXPECT_EQ(r.err, c.asked ? question : "");
        EXPECT_EQ(box.exists("v.txt"), c.extracted);
        if (c.extracted) {
            EXPECT_EQ(box.read("v.txt"), "from VMS\n");
        }
    }
}

TEST(Selection, VmsMemberIsTestedWithoutAQuestion)
{
    ZipWriter z;
    z.add("v.txt", "from VMS\n").needs(42, 2);
    Sandbox box;
    box.write("v.zip", z.bytes());
    // The waiting "n" would refuse the member if a question were asked and the answer read, so
    // status 0 and the empty standard error show that test mode goes ahead without asking.
    RunResult r = box.run("v.zip", {"-t"}, "n\n");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, banner() + tested_ok("v.txt") +
                         "No errors detected in compressed data of v.zip.\n");
    EXPECT_EQ(r.err, "");
}

}  // namespace
