// The worker path ends as one CPU does: a signal leaves the members
// finished in order, with their lines, and nothing of the others; fewer
// descriptors mean fewer workers, not lost members. Each case runs on one
// CPU and on all (where the build and the machine give workers).
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support/extract_box.h"
#include "support/runner.h"
#include "support/test_data.h"
#include "support/texts.h"
#include "support/zip_writer.h"

using namespace kvt;

namespace {

std::string member_name(int i)
{
    char name[16];
    snprintf(name, sizeof name, "m%03d", i);
    return name;
}

// The output up to its last complete line: a line cut by the signal is
// the one member in progress on one CPU.
std::string complete_lines(const std::string &out)
{
    size_t nl = out.rfind('\n');
    return nl == std::string::npos ? "" : out.substr(0, nl + 1);
}

// A signal once the third file exists, with many members of real work
// (the archive past the size from which workers start): the files left
// are the first members, each whole, and the lines are theirs exactly.
TEST(Workers, SignalLeavesTheMembersFinishedInOrderWithTheirLines)
{
    const int kMembers = 32;
    ZipWriter z;
    std::vector<std::string> contents;
    for (int i = 0; i < kMembers; i++) {
        contents.push_back(text_data(3 << 19, (uint32_t)i + 1) + kvt::random_data(1 << 19, i + 7));
        z.add(member_name(i), contents.back()).deflate(1);
    }
    const std::string archive = z.bytes();
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        for (bool one_cpu : {true, false}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + (one_cpu ? ", one CPU" : ", all CPUs"));
            std::unique_ptr<OneProcessor> pinned;
            if (one_cpu)
                pinned = std::make_unique<OneProcessor>();
            ExtractBox box(archive);
            Child child(box.command());
            bool third = false;
            for (int tries = 0; tries < 20000 && !third; tries++) {
                third = access(box.out(member_name(2)).c_str(), F_OK) == 0;
                if (!third)
                    usleep(500);
            }
            ASSERT_TRUE(third) << describe(child.so_far());
            child.kill(sig);
            RunResult r = child.finish();
            EXPECT_EQ(r.status, 80) << describe(r);

            std::map<std::string, std::string> left;
            for (const TreeEntry &e : list_tree(box.out_dir()))
                left[e.path] = read_file(box.out(e.path));
            std::string lines = banner();
            size_t n = 0;
            while (n < (size_t)kMembers && left.count(member_name((int)n))) {
                if (left[member_name((int)n)] != contents[n]) {
                    ADD_FAILURE() << member_name((int)n) << " is cut";
                    break;
                }
                lines += progress("inflat", member_name((int)n)) + "\n";
                n++;
            }
            EXPECT_EQ(left.size(), n) << "files past the first missing one";
            EXPECT_EQ(complete_lines(r.out), lines) << describe(r);
        }
    }
}

// With few descriptors the run gets every member right all the same: the
// members lie 32 folders deep, so that one process needs most of the 40
// descriptors for its folders, and workers must leave it those.
// Runs check pinned to one CPU, then on all of them.
template <class F> void on_one_cpu_and_all(F check)
{
    for (bool one_cpu : {true, false}) {
        SCOPED_TRACE(one_cpu ? "one CPU" : "all CPUs");
        std::unique_ptr<OneProcessor> pinned;
        if (one_cpu)
            pinned = std::make_unique<OneProcessor>();
        check();
    }
}

TEST(Workers, FewDescriptorsStillGiveEveryMember)
{
    const int kMembers = 300;
    std::string deep;
    for (int i = 0; i < 32; i++)
        deep += "d/";
    ZipWriter z;
    std::string expected = banner();
    for (int i = 0; i < kMembers; i++) {
        z.add(deep + member_name(i), text_data(20000, (uint32_t)i + 1)).deflate(1);
        expected += progress("inflat", deep + member_name(i)) + "\n";
    }
    // Past the size from which workers start.
    z.add("pad", kvt::random_data(5 << 20, 3));
    expected += progress("extract", "pad") + "\n";
    const std::string archive = z.bytes();
    on_one_cpu_and_all([&] {
        ExtractBox box(archive);
        rlimit saved;
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit low = saved;
        low.rlim_cur = 40;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        Child child(box.command());
        setrlimit(RLIMIT_NOFILE, &saved);
        RunResult r = child.finish();
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, "");
        int right = 0;
        for (int i = 0; i < kMembers; i++)
            right += box.box.exists("out/" + deep + member_name(i)) &&
                     read_file(box.out(deep + member_name(i))) == text_data(20000, (uint32_t)i + 1);
        EXPECT_EQ(right, kMembers);
    });
}

// A long extra field or a long line does not fit in a member's slot:
// they go by its spill, alone or together, and come back as on one CPU.
TEST(Workers, LongExtraFieldsAndLinesComeBackAsOnOneCpu)
{
    std::vector<std::string> names;
    ZipWriter z;
    std::string expected = banner();
    for (int i = 0; i < 40; i++) {
        // Lines of about 940 bytes (members 0, 1 mod 4) or 760 (the others).
        std::string name;
        for (int k = 0; k < (i % 4 < 2 ? 10 : 8); k++)
            name += std::string(90, char('a' + k)) + "/";
        names.push_back(name + member_name(i));
        ZipEntry &e = z.add(names.back(), text_data(30000, (uint32_t)i + 1)).deflate(1);
        if (i % 2)
            e.with_extra(extra_block(0x6666, std::string(3000 + i, char(i))));
        expected += progress("inflat", names.back()) + "\n";
    }
    z.add("pad", kvt::random_data(5 << 20, 3));
    expected += progress("extract", "pad") + "\n";
    const std::string archive = z.bytes();
    on_one_cpu_and_all([&] {
        ExtractBox box(archive);
        RunResult r = box.run({});
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, "");
        for (int i = 0; i < 40; i++)
            EXPECT_EQ(read_file(box.out(names[i])), text_data(30000, (uint32_t)i + 1));
    });
}

}  // namespace
