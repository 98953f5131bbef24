// Corruption sweep: a few sound self-extracting files (stored, deflated,
// with comments, with directories, links and a data descriptor) are cut at
// every byte offset of their archive part and damaged in a few thousand
// seeded ways, one byte or several. Every run must end by itself within a
// few seconds with a documented status: no signal, no hang, no fault that
// the program's own handler turned into an ordinary-looking exit, no
// sanitizer report. In extraction mode nothing may appear, change or vanish
// outside the extraction directory, the program's own file included.
#include <gtest/gtest.h>

#include <stdio.h>

#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "support/runner.h"
#include "support/test_data.h"
#include "support/zip_writer.h"

using namespace kvt;

namespace {

std::string text_of(size_t n)
{
    std::string s;
    for (int i = 0; s.size() < n; i++)
        s += "line " + std::to_string(i) + " of some text that repeats itself\n";
    s.resize(n);
    return s;
}


std::string stored_fixture()
{
    ZipWriter z;
    z.add("a.txt", "alpha\n").unix_mode(0100644);
    z.add("dir/b.txt", text_of(300)).unix_mode(0100600);
    z.add("c.bin", kvt::random_data(64, 1));
    return z.bytes();
}

std::string deflated_fixture()
{
    ZipWriter z;
    z.add("text.txt", text_of(1500)).deflate(9);
    z.add("noise.bin", kvt::random_data(160, 2)).deflate();
    z.add("fixed.txt", text_of(500)).deflate(6, 4);  // Z_FIXED: fixed-code blocks
    z.add("empty.txt", "").deflate();
    return z.bytes();
}

std::string comment_fixture()
{
    ZipWriter z;
    z.add("c.txt", "with a comment\n").with_comment("member comment");
    z.add("d.txt", text_of(200)).deflate().with_comment("another one");
    z.comment = "The archive comment,\r\nover two lines.\n";
    return z.bytes();
}

// Directories, a link, times and a descriptor; also names a single byte
// away from leaving the directory ("x." -> "..", through the link "up").
std::string tree_fixture()
{
    ZipWriter z;
    z.add_dir("d/");
    z.add("d/f.txt", text_of(300)).deflate().unix_mode(0100644).with_descriptor();
    z.add("d/link", "f.txt").unix_mode(0120777);
    z.add_dir("d/sub/").unix_mode(040700);
    z.add("d/sub/g", "gamma\n")
        .with_extra(extra_timestamp(3, {1600000000, 1600000001}))
        .time(2020, 9, 13, 12, 26, 40);
    z.add("x./y.txt", "one byte from the parent\n");
    z.add("up", "x.").unix_mode(0120777);
    z.add("up/z.txt", "through a link\n");
    return z.bytes();
}

struct Fixture {
    const char *name;
    std::string (*make)();
};

const Fixture kFixtures[] = {
    {"stored", stored_fixture},
    {"deflated", deflated_fixture},
    {"comment", comment_fixture},
    {"tree", tree_fixture},
};

enum class Damage { cut, cut_inside, corrupt };
enum class Mode { test, extract };

const char *name_of(Damage d)
{
    return d == Damage::cut ? "cut" : d == Damage::cut_inside ? "cut_inside" : "corrupted";
}
const char *name_of(Mode m) { return m == Mode::test ? "test" : "extract"; }

// Cuts at every offset of the archive part, from nothing to all but the
// last byte.
std::vector<std::string> cuts(const std::string &archive)
{
    std::vector<std::string> all;
    for (size_t n = 0; n < archive.size(); n++)
        all.push_back(archive.substr(0, n));
    return all;
}

// The same cuts inside the members, with the central directory and end
// record put back behind them, so that the cuts reach the member reading
// and not only the end-record search.
std::vector<std::string> cuts_inside(const std::string &archive)
{
    std::vector<std::string> all;
    const size_t end = archive.rfind("PK\x05\x06");
    size_t central = 0;
    for (int i = 3; i >= 0; i--)
        central = central << 8 | (uint8_t)archive[end + 16 + i];
    for (size_t n = 0; n < central; n++) {
        std::string cut = archive.substr(0, n) + archive.substr(central);
        // The end record says where the directory now starts, so that the
        // members in front of the cut stay where their offsets say.
        for (int i = 0; i < 4; i++)
            cut[n + (end - central) + 16 + i] = (char)(n >> (8 * i));
        all.push_back(cut);
    }
    return all;
}

// Seeded damage: single bytes set to another value, runs of several bytes
// at random places, and the values that break size and offset fields.
std::vector<std::string> corruptions(const std::string &archive, unsigned seed, size_t count)
{
    static const uint32_t edges[] = {0, 1, 0x7F, 0x80, 0xFF, 0xFFFF, 0x7FFFFFFF, 0x80000000,
                                     0xFFFFFFFF, 0xFFFFFFFE};
    std::mt19937 rng(seed);
    auto below = [&](size_t n) { return (size_t)(rng() % n); };
    std::vector<std::string> all;
    while (all.size() < count) {
        std::string s = archive;
        switch (all.size() % 4) {
        case 0:
        case 1: {  // one byte
            size_t at = below(s.size());
            s[at] = (char)(s[at] ^ (1 + below(255)));
            break;
        }
        case 2: {  // a few bytes anywhere
            for (size_t k = 2 + below(7); k > 0; k--)
                s[below(s.size())] = (char)below(256);
            break;
        }
        case 3: {  // an edge value over a 2- or 4-byte field
            uint32_t v = edges[below(sizeof edges / sizeof edges[0])];
            size_t width = below(2) ? 2 : 4;
            size_t at = below(s.size() - width + 1);
            for (size_t i = 0; i < width; i++)
                s[at + i] = (char)(v >> (8 * i));
            break;
        }
        }
        if (s != archive)
            all.push_back(s);
    }
    return all;
}

const char kNoEnd[] = "  End-of-central-directory signature not found.\n";

TEST(Corruption, EveryFixtureIsSoundBeforeTheDamage)
{
    for (const Fixture &f : kFixtures) {
        SCOPED_TRACE(f.name);
        Sandbox box;
        box.write_sfx("self", f.make());
        RunResult r = box.run("self", {"-t"});
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_NE(r.out.find("No errors detected"), std::string::npos) << describe(r);
    }
}

// The stub's own bytes hold no complete record signature, or a file whose
// archive lost its end record would find one in the stub instead.
TEST(Corruption, StubHoldsNoRecordSignature)
{
    for (const char *sig : {"PK\x03\x04", "PK\x01\x02", "PK\x05\x06"})
        EXPECT_EQ(stub_bytes().find(sig), std::string::npos) << "signature " << int(sig[2]);

    Sandbox box;
    const std::string archive = stored_fixture();
    box.write_sfx("self", archive.substr(0, archive.rfind("PK\x05\x06")));
    RunResult r = box.run("self", {"-t"});
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_EQ(r.out, banner() + kNoEnd);
}

class Sweep : public ::testing::TestWithParam<std::tuple<size_t, Damage, Mode>> {};

TEST_P(Sweep, EveryRunEndsCleanlyAndStaysInside)
{
    const Fixture &f = kFixtures[std::get<0>(GetParam())];
    const Damage damage = std::get<1>(GetParam());
    const Mode mode = std::get<2>(GetParam());
    const std::string archive = f.make();
    const size_t end_record = archive.rfind("PK\x05\x06");
    const std::vector<std::string> cases =
        damage == Damage::cut          ? cuts(archive)
        : damage == Damage::cut_inside ? cuts_inside(archive)
                                       : corruptions(archive, 7 + std::get<0>(GetParam()), 700);

    Sandbox box;
    std::map<int, size_t> statuses;
    size_t failures = 0;
    for (size_t i = 0; i < cases.size() && failures < 10; i++) {
        const SweepRun s = run_damaged(box, cases[i], mode == Mode::extract);
        const RunResult &r = s.result;
        statuses[r.status]++;

        std::string trouble = s.trouble;
        // A cut that leaves no whole end-record signature must say so: no
        // other bytes of the file, the stub's included, may pass for one.
        if (damage == Damage::cut && cases[i].size() < end_record + 4 &&
            (r.status != 2 || (r.out + r.err).find(kNoEnd) == std::string::npos))
            trouble += "not reported as a missing end record; ";
        if (!trouble.empty()) {
            failures++;
            ADD_FAILURE() << f.name << ", " << name_of(damage) << " case " << i << " ("
                          << cases[i].size() << " archive bytes): " << trouble << describe(r);
        }
    }

    printf("%s %s, %s mode: %zu runs; statuses", f.name, name_of(damage), name_of(mode),
           cases.size());
    for (const auto &[status, n] : statuses)
        printf(" %d x%zu", status, n);
    printf("\n");
    // Damage inside the archive that always ended the same way would show
    // that the sweep never got past the first check.
    if (damage != Damage::cut) {
        EXPECT_GT(statuses.size(), 1u);
    }
}

std::string sweep_name(const ::testing::TestParamInfo<Sweep::ParamType> &info)
{
    return std::string(kFixtures[std::get<0>(info.param)].name) + "_" +
           name_of(std::get<1>(info.param)) + "_" + name_of(std::get<2>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Corruption, Sweep,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kFixtures)),
                                            ::testing::Values(Damage::cut, Damage::cut_inside,
                                                              Damage::corrupt),
                                            ::testing::Values(Mode::test, Mode::extract)),
                         sweep_name);

}  // namespace
