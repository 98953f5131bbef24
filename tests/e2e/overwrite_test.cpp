// What happens to a file that already stands where a member goes: the
// policies -o, -n, -u and -f by the age of the file, and the replace
// question with each of its answers fed on standard input.
#include <gtest/gtest.h>

#include "support/extract_box.h"
#include "support/runner.h"
#include "support/texts.h"
#include "support/zip_writer.h"

using namespace kvt;

namespace {

// Differs from what members() stores, "new " plus the name, so the text found in a file after a
// run tells whether the old file stood or the member replaced it.
const std::string kOld = "old content\n";

// The question has no newline at its end: the answer comes from standard input and is not echoed,
// so whatever the program prints next follows directly on the same line. Expected texts are
// therefore built by plain concatenation.
std::string replace_prompt(const std::string &name)
{
    return "replace " + name + "? [y]es, [n]o, [A]ll, [N]one, [r]ename: ";
}

const char kNewName[] = "new name: ";
// The leading space belongs to the text: it continues the line of the unanswered question. The
// rest says that the end of input is taken as [N]one.
const char kEndOfInput[] = " NULL\n(assuming [N]one)\n";

// Members stamped 2020-06-15 12:00:00.
ZipWriter members(const std::vector<std::string> &names)
{
    // The contents derive from the name, so a member extracted under another name can still be
    // recognised: a.txt renamed to other.txt holds "new a.txt\n".
    ZipWriter z;
    for (const std::string &n : names)
        z.add(n, "new " + n + "\n").time(2020, 6, 15, 12, 0, 0);
    return z;
}

// The stamp has an even second, so a DOS time with its two-second steps holds it exactly. It
// carries no zone, so this value matches it only where the program reads the stamp as UTC.
const int64_t kMemberTime = utc_time(2020, 6, 15, 12, 0, 0);
// kOlder and kNewer lie more than half a year to either side of kMemberTime, so neither rounding
// nor a time zone can change which side a planted file is on.
const int64_t kOlder = utc_time(2019, 1, 1, 0, 0, 0);
const int64_t kNewer = utc_time(2021, 1, 1, 0, 0, 0);

// Puts an existing file in the way of a member. Call it before the run.
void plant(const ExtractBox &box, const std::string &name, int64_t mtime)
{
    write_file(box.out(name), kOld);
    // The time is set after the content because writing would move it to the present.
    set_times(box.out(name), mtime, mtime);
}

// Runs one conversation per row against an a.txt older than its member. Under -f that age matters:
// a newer file would be skipped without a question.
TEST(Overwrite, EachAnswerToTheReplaceQuestion)
{
    const std::string P = replace_prompt("a.txt");
    const std::string fresh = "new a.txt\n";
    const struct {
        const char *what;
        std::vector<std::string> args;
        std::string input;
        // 0 when the question was answered in the end, 1 when input ended and [N]one was assumed,
        // 2 when an empty new name could not be turned into a path.
        int status;
        // err holds the whole dialogue in order, so the number of prompts in it is the number of
        // times the program asked. For "a\ny\n" that is the prompt, the complaint about [a], and
        // the prompt again before y is taken. out holds the banner and the extraction lines alone.
        std::string out, err, tree;
    } cases[] = {
        {"yes", {}, "y\n", 0, banner() + extracted("a.txt"), P, file_line("a.txt", 0644, fresh)},
        {"upper-case yes", {}, "Y\n", 0, banner() + extracted("a.txt"), P,
         file_line("a.txt", 0644, fresh)},
        {"no", {}, "n\n", 0, banner(), P, file_line("a.txt", 0644, kOld)},
        {"lower-case a is no answer", {}, "a\ny\n", 0, banner() + extracted("a.txt"),
         P + "error:  invalid response [a]\n" + P, file_line("a.txt", 0644, fresh)},
        {"an empty line is no answer", {}, "\nn\n", 0, banner(),
         P + "error:  invalid response [\n]\n" + P, file_line("a.txt", 0644, kOld)},
        {"upper-case Y after two wrong ones", {}, "x\n?\nY\n", 0, banner() + extracted("a.txt"),
         P + "error:  invalid response [x]\n" + P + "error:  invalid response [?]\n" + P,
         file_line("a.txt", 0644, fresh)},
        {"rename, an empty name, then other.txt", {}, "r\n\nother.txt\n", 0,
         banner() + extracted("other.txt"), P + kNewName + kNewName,
         file_line("a.txt", 0644, kOld) + file_line("other.txt", 0644, fresh)},
        {"upper-case rename into new directories", {}, "R\nsub/dir/b.txt\n", 0,
         banner() + extracted("sub/dir/b.txt"), P + kNewName,
         file_line("a.txt", 0644, kOld) + dir_line("sub", 0755) + dir_line("sub/dir", 0755) +
             file_line("sub/dir/b.txt", 0644, fresh)},
        // A typed name is exempt from the freshen rule, and -f makes its
        // directories too.
        {"rename under -f", {"-f"}, "r\nother.txt\n", 0, banner() + extracted("other.txt"),
         P + kNewName, file_line("a.txt", 0644, kOld) + file_line("other.txt", 0644, fresh)},
        {"rename under -f into a new directory", {"-f"}, "r\nnew/other.txt\n", 0,
         banner() + extracted("new/other.txt"), P + kNewName,
         file_line("a.txt", 0644, kOld) + dir_line("new", 0755) +
             file_line("new/other.txt", 0644, fresh)},
        {"rename onto another existing file, then yes", {}, "r\nb.txt\ny\n", 0,
         banner() + extracted("b.txt"), P + kNewName + replace_prompt("b.txt"),
         file_line("a.txt", 0644, kOld) + file_line("b.txt", 0644, fresh)},
        // The unread name stays the old one, which is asked about again.
        {"end of input at the new name", {}, "r\n", 1, banner(), P + kNewName + P + kEndOfInput,
         file_line("a.txt", 0644, kOld)},
        // After an empty line nothing is left to take: asking on would
        // never end, so the empty name is refused.
        {"end of input after an empty new name", {}, "r\n\n", 2, banner(),
         P + kNewName + kNewName + "mapname:  conversion of  failed\n",
         file_line("a.txt", 0644, kOld)},
        {"end of input", {}, "", 1, banner(), P + kEndOfInput, file_line("a.txt", 0644, kOld)},
        {"end of input after an invalid answer", {}, "z\n", 1, banner(),
         P + "error:  invalid response [z]\n" + P + kEndOfInput, file_line("a.txt", 0644, kOld)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ExtractBox box(members({"a.txt"}).bytes());
        plant(box, "a.txt", kOlder);
        // The row that renames onto b.txt needs that file to exist, or no second question would
        // come. The match is on the start of the input, so a new row beginning with the same
        // answers gets a b.txt too.
        if (c.input.rfind("r\nb.txt", 0) == 0)
            plant(box, "b.txt", kOlder);
        RunResult r = box.run(c.args, c.input);
        EXPECT_EQ(r.status, c.status) << describe(r);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(box.tree(), c.tree);
    }
}

// One answer has to serve the whole run. b.txt is newer than its member, which separates the two
// rows: without options A overwrites it as well, with -u the age rule drops it before the answer
// counts.
TEST(Overwrite, AllOverwritesLaterFilesWithoutAsking)
{
    const struct {
        std::vector<std::string> args;
        std::string out;
        std::string b;   // b.txt is newer than its member
    } cases[] = {
        {{}, banner() + extracted("a.txt") + extracted("b.txt") + extracted("c.txt"),
         "new b.txt\n"},
        // -u still skips what is new enough.
        {{"-u"}, banner() + extracted("a.txt") + extracted("c.txt"), kOld},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no options" : c.args[0]);
        ExtractBox box(members({"a.txt", "b.txt", "c.txt"}).bytes());
        plant(box, "a.txt", kOlder);
        plant(box, "b.txt", kNewer);
        plant(box, "c.txt", kOlder);
        // The input holds a single answer. A second question would meet the end of input and show
        // up in the error text and the status.
        RunResult r = box.run(c.args, "A\n");
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, replace_prompt("a.txt"));
        EXPECT_EQ(box.tree(), file_line("a.txt", 0644, "new a.txt\n") +
                                  file_line("b.txt", 0644, c.b) +
                                  file_line("c.txt", 0644, "new c.txt\n"));
    }
}

// Both ways of saying no to the rest leave the same files and differ in status and message: N is a
// normal end with 0, running out of input gives 1.
TEST(Overwrite, NoneAndEndOfInputSkipLaterFilesWithoutAsking)
{
    const struct {
        const char *what;
        std::string input;
        int status;
        std::string err;
    } cases[] = {
        {"None", "N\n", 0, replace_prompt("a.txt")},
        {"end of input", "", 1, replace_prompt("a.txt") + kEndOfInput},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ExtractBox box(members({"a.txt", "b.txt", "d.txt"}).bytes());
        // a.txt takes the question and b.txt shows that the answer is remembered. d.txt is left
        // without a file, so there is nothing to ask about.
        plant(box, "a.txt", kOlder);
        plant(box, "b.txt", kOlder);
        RunResult r = box.run({}, c.input);
        EXPECT_EQ(r.status, c.status) << describe(r);
        // A member without a file is still extracted.
        EXPECT_EQ(r.out, banner() + extracted("d.txt"));
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(box.tree(), file_line("a.txt", 0644, kOld) + file_line("b.txt", 0644, kOld) +
                                  file_line("d.txt", 0644, "new d.txt\n"));
    }
}

// ASK means that the question appears. The tests that use it answer n, so the old file stays as
// with SKIP and the prompt on standard error is what tells the two apart.
enum Outcome { EXTRACT, SKIP, ASK };

TEST(Overwrite, PoliciesByTheAgeOfTheExistingFile)
{
    // Stands for no file at all, so -1 cannot be used in this table as a real file time.
    const int64_t NONE = -1;
    // Without -o or -n, -u and -f ask about an older file; -o turns that into extraction and -n
    // into a skip. With no file, -f skips where -u extracts. For the rounding rows: a file of
    // 11:59:59 rounds up to 12:00:00, equals the member and is skipped, while 11:59:58 is already
    // even, stays older and is asked about.
    const struct {
        std::vector<std::string> args;
        int64_t file_time;   // NONE: no file
        Outcome outcome;
    } cases[] = {
        {{}, NONE, EXTRACT},       {{}, kOlder, ASK},         {{}, kNewer, ASK},
        {{"-o"}, NONE, EXTRACT},   {{"-o"}, kOlder, EXTRACT}, {{"-o"}, kNewer, EXTRACT},
        {{"-n"}, NONE, EXTRACT},   {{"-n"}, kOlder, SKIP},    {{"-n"}, kNewer, SKIP},
        {{"-u"}, NONE, EXTRACT},   {{"-u"}, kOlder, ASK},     {{"-u"}, kNewer, SKIP},
        {{"-f"}, NONE, SKIP},      {{"-f"}, kOlder, ASK},     {{"-f"}, kNewer, SKIP},
        {{"-uo"}, NONE, EXTRACT},  {{"-uo"}, kOlder, EXTRACT}, {{"-uo"}, kNewer, SKIP},
        {{"-fo"}, NONE, SKIP},     {{"-fo"}, kOlder, EXTRACT}, {{"-fo"}, kNewer, SKIP},
        {{"-un"}, NONE, EXTRACT},  {{"-un"}, kOlder, SKIP},   {{"-un"}, kNewer, SKIP},
        // Equal counts as new enough; the file's odd second is rounded up
        // to the DOS stamp's two-second grid.
        {{"-u"}, kMemberTime, SKIP},
        {{"-u"}, kMemberTime - 1, SKIP},
        {{"-u"}, kMemberTime - 2, ASK},
        {{"-f"}, kMemberTime + 1, SKIP},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE((c.args.empty() ? std::string("no options") : c.args[0]) + ", file time " +
                     std::to_string(c.file_time));
        ExtractBox box(members({"m.txt"}).bytes());
        if (c.file_time != NONE)
            plant(box, "m.txt", c.file_time);
        // Every row gets the answer, but it is read in the ASK rows alone; elsewhere it stays
        // unread and has no effect.
        RunResult r = box.run(c.args, "n\n");
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(r.out, banner() + (c.outcome == EXTRACT ? extracted("m.txt") : ""));
        EXPECT_EQ(r.err, c.outcome == ASK ? replace_prompt("m.txt") : "");
        // Stays empty for -f and -fo without a file: nothing may be created then.
        std::string tree;
        if (c.outcome == EXTRACT)
            tree = file_line("m.txt", 0644, "new m.txt\n");
        else if (c.file_time != NONE)
            tree = file_line("m.txt", 0644, kOld);
        EXPECT_EQ(box.tree(), tree);
    }
}

// The age comparison past 2038, where a 32-bit time would wrap: a member of
// 2060 replaces a file of 2050 under -u and -f, one of 2045 does not.
TEST(Overwrite, AgesPast2038AreComparedWithoutWrapping)
{
    const int64_t file_time = utc_time(2050, 1, 1, 0, 0, 0);
    for (int year : {2045, 2060}) {
        // The o in both options removes the question, so the age comparison alone decides and no
        // input is needed.
        for (const char *option : {"-uo", "-fo"}) {
            SCOPED_TRACE(std::to_string(year) + " " + option);
            ZipWriter z;
            z.add("m.txt", "new m.txt\n").time(year, 6, 15, 12, 0, 0);
            ExtractBox box(z.bytes());
            plant(box, "m.txt", file_time);
            RunResult r = box.run({option});
            EXPECT_EQ(r.status, 0) << describe(r);
            const bool replaced = year > 2050;
            EXPECT_EQ(r.out, banner() + (replaced ? extracted("m.txt") : ""));
            EXPECT_EQ(box.tree(), file_line("m.txt", 0644, replaced ? "new m.txt\n" : kOld));
            // Checks the stored time as well as the choice. If both times wrapped to 32 bits, 2050
            // and 2060 would still compare in the right order, and the wrong date on the extracted
            // file would be the sign of it.
            EXPECT_EQ(int64_t(lstat_of(box.out("m.txt")).st_mtime),
                      replaced ? utc_time(year, 6, 15, 12, 0, 0) : file_time);
        }
    }
}

// A time stamp block gives the member's exact time: no rounding of the
// file's time then.
TEST(Overwrite, ExactMemberTimeFromTheExtraFieldDecidesUpdate)
{
    // Later than the DOS stamp from members(), which is 1592222400. All three file times are
    // therefore newer than that stamp, and the ASK row can come out only if the time in the block
    // is the one compared.
    const uint32_t exact = 1600000001;
    const struct {
        int64_t file_time;
        Outcome outcome;
    } cases[] = {
        {exact, SKIP},
        {exact + 1, SKIP},
        {exact - 1, ASK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file_time);
        ZipWriter z = members({"m.txt"});
        z[0].with_extra(extra_timestamp(1, {exact}));
        ExtractBox box(z.bytes());
        plant(box, "m.txt", c.file_time);
        RunResult r = box.run({"-u"}, "n\n");
        EXPECT_EQ(r.status, 0) << describe(r);
        // No row extracts: a file that is new enough is skipped, and the question is answered with
        // n.
        EXPECT_EQ(r.out, banner());
        EXPECT_EQ(r.err, c.outcome == ASK ? replace_prompt("m.txt") : "");
        EXPECT_EQ(box.tree(), file_line("m.txt", 0644, kOld));
    }
}

TEST(Overwrite, OverwrittenFileGetsTheMembersModeAndTime)
{
    ZipWriter z = members({"m.txt"});
    // The leading 0100000 marks a regular file; the permissions are 0750.
    z[0].unix_mode(0100750);
    ExtractBox box(z.bytes());
    // Written directly because plant() takes no mode. 0666 differs from the member's 0750, so a
    // mode kept from the old file would show in the tree.
    write_file(box.out("m.txt"), kOld, 0666);
    set_times(box.out("m.txt"), kOlder, kOlder);
    RunResult r = box.run({"-o"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.tree(), file_line("m.txt", 0750, "new m.txt\n"));
    EXPECT_EQ(lstat_of(box.out("m.txt")).st_mtime, kMemberTime);
}

// With standard input closed, the archive must not become standard input
// and answer the question with its own bytes: the question meets the end
// of input. An archive of some size, so that there are bytes to read.
TEST(Overwrite, ClosedStandardInputAnswersNothing)
{
    ZipWriter z = members({"a.txt"});
    z.add("pad", std::string(4 << 20, 'p'));
    ExtractBox box(z.bytes());
    plant(box, "a.txt", kOlder);
    plant(box, "pad", kOlder);
    Command cmd = box.command();
    // A shell is used to close the descriptor: <&- does so, and exec then replaces the shell with
    // the program. The "sh" after the script fills $0, so the words added after it become "$@",
    // the command to run.
    cmd.exe = "/bin/sh";
    cmd.argv0 = "sh";
    // Through the emulator, if there is one, which takes the first word as -0.
    cmd.args = {"-c", "exec \"$@\" <&-", "sh"};
    for (const std::string &w : emulator_words())
        cmd.args.push_back(w);
    // The emulator gets the program's path twice: after -0 as the name the program sees for
    // itself, then as the file to load.
    if (!emulator_words().empty())
        cmd.args.insert(cmd.args.end(), {"-0", box.sfx()});
    cmd.args.push_back(box.sfx());
    RunResult r = run(cmd);
    EXPECT_EQ(r.status, 1) << r.err.substr(0, 500);
    EXPECT_EQ(r.out, banner());
    // Compared as a plain condition, with the message cut to 500 bytes, because archive bytes read
    // as answers could fill the error text with megabytes of complaints.
    EXPECT_TRUE(r.err == replace_prompt("a.txt") + kEndOfInput) << r.err.substr(0, 500);
    // pad stays old too: the end of input at a.txt counts as [N]one for the members after it.
    EXPECT_EQ(box.tree(), file_line("a.txt", 0644, kOld) + file_line("pad", 0644, kOld));
}

}  // namespace
