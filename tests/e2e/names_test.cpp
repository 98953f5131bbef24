// Member names as the field reader hands them on: an empty name, names
// from MS-DOS hosts in code page 850, lower-casing with -L, volume labels,
// and names longer than the name buffer.
#include <gtest/gtest.h>

#include "support/extract_box.h"
#include "support/runner.h"
#include "support/texts.h"
#include "support/zip_writer.h"

using namespace kvt;

namespace {

// An empty name must not inherit the name read before it: tested, it shows
// as empty; extracted, it is refused and the earlier member's file stays.
TEST(Names, EmptyNameIsNotTheNameBeforeIt)
{
    ZipWriter z;
    z.add("a.txt", "first\n").unix_mode(0100644);
    z.add("", "second\n").unix_mode(0100644);
    Sandbox box;
    box.write("b.zip", z.bytes());

    RunResult t = box.run("b.zip", {"-t"});
    EXPECT_EQ(t.status, 0) << describe(t);
    EXPECT_EQ(t.out, banner() + tested_ok("a.txt") + tested_ok("") +
                         "No errors detected in compressed data of b.zip.\n");

    ExtractBox ex(z.bytes());
    RunResult r = ex.run({});
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_EQ(r.out, banner() + extracted("a.txt"));
    EXPECT_EQ(r.err, "mapname:  conversion of  failed\n");
    EXPECT_EQ(read_file(ex.out("a.txt")), "first\n");
}

TEST(Names, CodePage850FromDosHostsOnly)
{
    ZipWriter z;
    z.add("\x8e\x99\x9a.txt", "x").host(0);
    z.add("\x8e\x99\x9a.unix", "x").unix_mode(0100644);
    Sandbox box;
    box.write("b.zip", z.bytes());
    RunResult r = box.run("b.zip", {"-t"});
    EXPECT_EQ(r.status, 0) << describe(r);
    // The Unix name keeps its bytes, which are C1 controls and are shown so.
    EXPECT_EQ(r.out, banner() + tested_ok("\xc4\xd6\xdc.txt") + tested_ok("~N~Y~Z.unix") +
                         "No errors detected in compressed data of b.zip.\n");
}

// Names are shown so that they cannot drive the terminal: DEL and the C1
// controls, as single bytes or in UTF-8 (the CSI and OSC that start
// sequences), are escaped; UTF-8 text and other bytes are shown as they
// are. The names on disk keep their bytes (mapname drops DEL alone).
TEST(Names, ControlsAreShownEscapedAndKeptOnDisk)
{
    const struct {
        std::string name, shown, on_disk;
    } cases[] = {
        {"a\x9b" "31m", "a~[31m", "a\x9b" "31m"},
        {"b\xc2\x9b" "31m", "b~[31m", "b\xc2\x9b" "31m"},
        {"c\x9d" "0;title\x07", "c~]0;title^G", "c\x9d" "0;title"},
        {"d\x7f" "e", "d^?e", "de"},
        {"caf\xc3\xa9 \xe2\x80\x9cq\xe2\x80\x9d", "caf\xc3\xa9 \xe2\x80\x9cq\xe2\x80\x9d",
         "caf\xc3\xa9 \xe2\x80\x9cq\xe2\x80\x9d"},
        {"latin\xe9\xa0", "latin\xe9\xa0", "latin\xe9\xa0"},
        {"cut\xe2\x80", "cut\xe2~@", "cut\xe2\x80"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        ZipWriter z;
        z.add(c.name, "x").unix_mode(0100644);
        ExtractBox box(z.bytes());
        RunResult r = box.run({"-t"});
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(r.out.substr(0, banner().size() + tested_ok(c.shown).size()),
                  banner() + tested_ok(c.shown));
        r = box.run();
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(box.tree(), file_line(c.on_disk, 0644, "x"));
    }
}

TEST(Names, LowerCaseWithLForUpperCaseHostsAndVolumeLabelDot)
{
    ZipWriter z;
    z.add("DOS/README.TXT", "x").host(0);
    z.add("Unix/README.TXT", "x").unix_mode(0100644);
    ZipEntry &label = z.add("DISKNAME.LBL", "");
    label.host(0);
    label.external_attr = 0x08;
    Sandbox box;
    box.write("b.zip", z.bytes());
    RunResult r = box.run("b.zip", {"-t", "-L"});
    EXPECT_EQ(r.status, 0) << describe(r);
    // The label keeps its case and loses the dot at index 8.
    EXPECT_EQ(r.out, banner() + tested_ok("dos/readme.txt") + tested_ok("Unix/README.TXT") +
                         tested_ok("DISKNAMELBL") +
                         "No errors detected in compressed data of b.zip.\n");
}

// A name of 1500 bytes is cut to 1023 in both headers, with a warning each
// time; the input goes on behind the whole name.
TEST(Names, NameLongerThanTheBufferIsCut)
{
    std::string name(1500, 'n');
    ZipWriter z;
    z.add(name, "long\n").unix_mode(0100644);
    z.add("after.txt", "next\n").unix_mode(0100644);
    Sandbox box;
    box.write("b.zip", z.bytes());
    RunResult r = box.run("b.zip", {"-t"});
    std::string cut = name.substr(0, 1023);
    std::string warned = "warning:  filename too long--truncating.\n[ " + cut + " ]\n";
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.out, banner() + warned + warned + tested_ok(cut) + tested_ok("after.txt") +
                         "At least one warning-error was detected in b.zip.\n");
}

// A name cut by the end of the file is shown as far as it was read, with
// nothing of the longer name read before it. The end record stands in
// front of the directory, which is found through the stored offset.
TEST(Names, NameCutByTheFileEndShowsOnlyItsOwnBytes)
{
    ZipWriter dir;
    dir.add("abcdefghij.txt").write_local = false;
    ZipEntry &cut = dir.add("xy");
    cut.write_local = false;
    cut.central.name_length = 10;
    dir.write_end = false;

    ZipWriter end;
    end.entries_this_disk = 2;
    end.entries_total = 2;
    end.cd_size = 0;
    end.cd_offset = 22;
    Sandbox box;
    box.write("n.zip", end.bytes() + dir.bytes());
    RunResult r = box.run("n.zip", {"-tq", "-x", "abc*"});
    EXPECT_EQ(r.status, 51) << describe(r);
    EXPECT_EQ(r.out, banner() +
                         "error [n.zip]:  missing 22 bytes in zipfile\n"
                         "  (attempting to process anyway)\n"
                         "xy:  bad filename length (central)\n"
                         "At least one error was detected in n.zip.\n");
}

}  // namespace
