// LZMA (method 14) and Zstandard (method 93) members through the real stub:
// -t, extraction, -c, -p and -a; the declared-size bound; damaged and cut
// members; the versions taken; frames the program will not decode (a
// dictionary, a window over the cap) and the file they leave alone; and
// workers giving what one CPU gives. liblzma and libzstd make the members.
#include <gtest/gtest.h>

#include <zstd.h>

#include <map>
#include <random>

#include "lzma/lzma_support.h"
#include "support/runner.h"
#include "support/texts.h"
#include "support/zip_writer.h"

using namespace kvt;

namespace {

enum : uint16_t { LZMA = 14, ZSTD = 93, END_MARKER = 2 };

const char kBadData[] = "\n  error:  invalid compressed data to decode\n";

// The ZIP member form of a raw LZMA stream.
std::string lzma_data(const std::string &content, bool marker, uint32_t dict = 1 << 16)
{
    LzmaProps props;
    props.dict = dict;
    Bytes in(content.begin(), content.end());
    Bytes member = member_of(props, lib_encode(in, props, marker));
    return std::string(member.begin(), member.end());
}

std::string zstd_data(const std::string &content, int level, bool checksum = true,
                      bool content_size = true)
{
    ZSTD_CCtx *c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, checksum);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, content_size);
    std::string out(ZSTD_compressBound(content.size()), '\0');
    size_t n = ZSTD_compress2(c, out.data(), out.size(), content.data(), content.size());
    ZSTD_freeCCtx(c);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
}

ZipEntry &add_member(ZipWriter &z, const std::string &name, const std::string &content,
                     uint16_t method, const std::string &data, uint16_t flags = 0)
{
    ZipEntry &e = z.add(name, content);
    e.method = method;
    e.data = data;
    e.flags = flags;
    e.needed_version = 63;
    e.unix_mode(0100644);
    return e;
}

ZipEntry &add_lzma(ZipWriter &z, const std::string &name, const std::string &content,
                   bool marker = true)
{
    return add_member(z, name, content, LZMA, lzma_data(content, marker), marker ? END_MARKER : 0);
}

ZipEntry &add_zstd(ZipWriter &z, const std::string &name, const std::string &content,
                   int level = 19)
{
    return add_member(z, name, content, ZSTD, zstd_data(content, level));
}

std::string sample(size_t n, uint32_t seed)
{
    Bytes b = sample_data(n, seed);
    return std::string(b.begin(), b.end());
}

std::string le32s(uint32_t v)
{
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

// Hand-made Zstandard frames: a header, then one raw last block.
std::string raw_frame(const std::string &header_after_magic, const std::string &payload)
{
    uint32_t block = (uint32_t)payload.size() << 3 | 1;
    return le32s(0xFD2FB528) + header_after_magic +
           std::string{char(block), char(block >> 8), char(block >> 16)} + payload;
}

struct Member {
    std::string name, content;
};

// The members of the sound archive: both methods, with and without the
// LZMA end marker, Zstandard at a negative and a high level, frames with
// and without checksum and content size, several frames with a skippable
// one between them, and text with CR LF.
ZipWriter sound_archive(std::vector<Member> *members)
{
    ZipWriter z;
    auto keep = [&](const std::string &name, const std::string &content) {
        members->push_back({name, content});
    };
    std::string text = sample(30000, 1), bin = sample(70000, 2);
    add_lzma(z, "lzma/marker.txt", text);
    keep("lzma/marker.txt", text);
    add_lzma(z, "lzma/sized.bin", bin, false);
    keep("lzma/sized.bin", bin);
    add_lzma(z, "lzma/empty", "");
    keep("lzma/empty", "");
    add_zstd(z, "zstd/level19.txt", text);
    keep("zstd/level19.txt", text);
    add_zstd(z, "zstd/fast.bin", bin, -5);
    keep("zstd/fast.bin", bin);
    std::string a = sample(5000, 3), b = sample(9000, 4);
    add_member(z, "zstd/frames.bin", a + b, ZSTD,
               zstd_data(a, 3, false, false) + le32s(0x184D2A5E) + le32s(3) + "abc" +
                   zstd_data(b, 9, true, false));
    keep("zstd/frames.bin", a + b);
    std::string crlf;
    for (int i = 0; i < 300; i++)
        crlf += "line " + std::to_string(i) + " of the text\r\n";
    add_zstd(z, "zstd/crlf.txt", crlf).text();
    keep("zstd/crlf.txt", crlf);
    add_lzma(z, "lzma/crlf.txt", crlf).text();
    keep("lzma/crlf.txt", crlf);
    return z;
}

TEST(Methods, TestExtractAndPrintGiveTheLibrariesBytes)
{
    std::vector<Member> members;
    ZipWriter z = sound_archive(&members);
    Sandbox box;
    box.write("m.zip", z.bytes());

    RunResult t = box.run("m.zip", {"-t"});
    std::string want = banner();
    for (const Member &m : members)
        want += tested_ok(m.name);
    EXPECT_EQ(t.status, 0) << describe(t);
    EXPECT_EQ(t.out, want + "No errors detected in compressed data of m.zip.\n");
    EXPECT_EQ(t.err, "");

    box.mkdir("out");
    Command cmd = box.stub_command("../m.zip");
    cmd.cwd = box.path("out");
    RunResult x = run(cmd);
    EXPECT_EQ(x.status, 0) << describe(x);
    want = banner();
    for (const Member &m : members) {
        want += progress("decod", m.name) + "\n";
        EXPECT_TRUE(box.read("out/" + m.name) == m.content) << m.name;
    }
    EXPECT_EQ(x.out, want);

    RunResult p = box.run("m.zip", {"-p"});
    std::string all;
    for (const Member &m : members)
        all += m.content;
    EXPECT_EQ(p.status, 0) << describe(p);
    EXPECT_TRUE(p.out == all) << p.out.size() << " bytes, want " << all.size();

    RunResult c = box.run("m.zip", {"-c", "zstd/crlf.txt", "lzma/empty"});
    EXPECT_EQ(c.status, 0) << describe(c);
    EXPECT_EQ(c.out, banner() + progress("decod", "lzma/empty", "", "\n") + "\n" +
                         progress("decod", "zstd/crlf.txt", "", "\n") + members[6].content + "\n");
}

TEST(Methods, TextConversionTurnsCrLfIntoLf)
{
    std::vector<Member> members;
    ZipWriter z = sound_archive(&members);
    Sandbox box;
    box.write("m.zip", z.bytes());
    std::string lf = members[6].content;
    for (size_t at; (at = lf.find("\r\n")) != std::string::npos;)
        lf.erase(at, 1);
    box.mkdir("out");
    Command cmd = box.stub_command("../m.zip", {"-a", "*crlf.txt", "lzma/sized.bin"});
    cmd.cwd = box.path("out");
    RunResult r = run(cmd);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, banner() + progress("decod", "lzma/sized.bin", "[binary]") + "\n" +
                         progress("decod", "zstd/crlf.txt", "[text]  ") + "\n" +
                         progress("decod", "lzma/crlf.txt", "[text]  ") + "\n");
    EXPECT_TRUE(box.read("out/zstd/crlf.txt") == lf);
    EXPECT_TRUE(box.read("out/lzma/crlf.txt") == lf);
    EXPECT_TRUE(box.read("out/lzma/sized.bin") == members[1].content);
}

// A stream with more data than the member declares stops at the declared
// size, with the bytes up to there, and says so.
TEST(Methods, MoreDataThanDeclaredIsAnError)
{
    const std::string content = sample(20000, 5);
    for (uint16_t method : {LZMA, ZSTD}) {
        SCOPED_TRACE(method);
        ZipWriter z;
        ZipEntry &e = method == LZMA ? add_lzma(z, "big.bin", content)
                                     : add_member(z, "big.bin", content, ZSTD,
                                                  zstd_data(content, 3, true, false));
        e.usize = 12345;
        Sandbox box;
        box.write("s.zip", z.bytes());
        for (bool test : {true, false}) {
            RunResult r = box.run("s.zip", test ? std::vector<std::string>{"-t"}
                                                : std::vector<std::string>{});
            EXPECT_EQ(r.status, 2) << describe(r);
            // Testing, messages go to standard output; extracting, errors
            // go to standard error.
            const std::string err =
                "\n  error:  big.bin:  more data than the declared size of 12345 bytes\n";
            if (test) {
                EXPECT_EQ(r.out, banner() + progress("test", "big.bin") + err +
                                     "At least one error was detected in s.zip.\n");
            } else {
                EXPECT_EQ(r.out, banner() + progress("decod", "big.bin"));
                EXPECT_EQ(r.err, err);
            }
        }
        EXPECT_TRUE(box.read("big.bin") == content.substr(0, 12345));
    }
}

// Damage the decoders find is bad data: status 2 and the one message,
// the other members as ever.
TEST(Methods, DamagedMembersAreBadData)
{
    const std::string content = sample(8000, 6);
    const std::string lz = lzma_data(content, true), zs = zstd_data(content, 19);
    struct Case {
        const char *what;
        uint16_t method;
        std::string data;
    } cases[] = {
        {"LZMA properties out of range", LZMA, lz.substr(0, 4) + '\xe1' + lz.substr(5)},
        {"LZMA cut in half", LZMA, lz.substr(0, lz.size() / 2)},
        {"LZMA header cut", LZMA, lz.substr(0, 6)},
        {"Zstandard cut in half", ZSTD, zs.substr(0, zs.size() / 2)},
        {"Zstandard checksum changed", ZSTD, zs.substr(0, zs.size() - 1) + char(zs.back() ^ 1)},
        // A single-segment header of size 5, then a block of the reserved type.
        {"Zstandard reserved block type", ZSTD,
         le32s(0xFD2FB528) + std::string("\x20\x05\x07\0\0", 5)},
        {"Zstandard unknown magic", ZSTD, "\x11\x22\x33\x44" + zs.substr(4)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ZipWriter z;
        add_member(z, "bad.bin", content, c.method, c.data, c.method == LZMA ? END_MARKER : 0);
        z.add("after.txt", "after\n");
        Sandbox box;
        box.write("d.zip", z.bytes());
        RunResult r = box.run("d.zip", {"-t"});
        EXPECT_EQ(r.status, 2) << describe(r);
        EXPECT_EQ(r.out, banner() + progress("test", "bad.bin") + kBadData +
                             tested_ok("after.txt") +
                             "At least one error was detected in d.zip.\n");
        RunResult q = box.run("d.zip", {"-tq"});
        EXPECT_EQ(q.status, 2) << describe(q);
        EXPECT_EQ(q.out, banner() + "  error:  invalid compressed data to decode bad.bin\n"
                                    "At least one error was detected in d.zip.\n");
    }
}

TEST(Methods, VersionSixThreeIsTakenAndSixFourRefused)
{
    ZipWriter z;
    add_lzma(z, "ok.lzma", "six three\n");
    add_zstd(z, "ok.zst", "six three\n");
    add_lzma(z, "no.lzma", "six four\n").needed_version = 64;
    add_zstd(z, "no.zst", "six four\n").needed_version = 64;
    z.add("no.deflate", "six three\n").deflate().needed_version = 63;
    Sandbox box;
    box.write("v.zip", z.bytes());
    RunResult r = box.run("v.zip", {"-t"});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.out, banner() + skipping("no.lzma", "need PK compat. v6.4 (can do v2.0)") +
                         skipping("no.zst", "need PK compat. v6.4 (can do v2.0)") +
                         skipping("no.deflate", "need PK compat. v6.3 (can do v2.0)") +
                         tested_ok("ok.lzma") + tested_ok("ok.zst") +
                         "No errors detected in v.zip for the 2 files tested.\n"
                         "3 files skipped because of unsupported compression or encoding.\n");
}

// Members the program will not decode although they may be sound: a frame
// asking for a dictionary, windows over the caps. They are told by name
// with status 2, before any byte is written; a file they would replace
// stays as it was.
TEST(Methods, RefusedMembersLeaveTheFileTheyWouldReplace)
{
    // A single-segment frame of 5 bytes with dictionary 7.
    const std::string dict_frame = raw_frame(std::string("\x21\x07\x05", 3), "hello");
    // Windows of 128 MiB (LZMA) and 256 MiB (Zstandard) for members
    // declaring 100 and 200 MiB; the data never gets read.
    LzmaProps props;
    props.dict = 128u << 20;
    Bytes lz = member_of(props, Bytes(20, 0));
    const std::string window_frame = raw_frame(std::string("\x00\x90", 2), "hello");
    struct Case {
        const char *what;
        uint16_t method;
        std::string data;
        uint64_t usize;
        std::string message;
    } cases[] = {
        {"dictionary", ZSTD, dict_frame, 5,
         "needs a dictionary or a format version this program lacks; not decoded"},
        {"LZMA window", LZMA, std::string(lz.begin(), lz.end()), 100u << 20,
         "needs a window over 64 MiB; not decoded"},
        {"Zstandard window", ZSTD, window_frame, 200u << 20,
         "needs a window over 128 MiB; not decoded"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ZipWriter z;
        ZipEntry &e = add_member(z, "refused.bin", "hello", c.method, c.data);
        e.usize = c.usize;
        z.add("after.txt", "after\n");
        Sandbox box;
        box.write("r.zip", z.bytes());
        const std::string err = "\n  error:  refused.bin:  " + c.message + "\n";
        RunResult t = box.run("r.zip", {"-t"});
        EXPECT_EQ(t.status, 2) << describe(t);
        EXPECT_EQ(t.out, banner() + progress("test", "refused.bin") + err + tested_ok("after.txt") +
                             "At least one error was detected in r.zip.\n");

        box.write("refused.bin", "the old file\n", 0640);
        RunResult x = box.run("r.zip", {"-o"});
        EXPECT_EQ(x.status, 2) << describe(x);
        EXPECT_EQ(x.out, banner() + progress("decod", "refused.bin") + extracted("after.txt"));
        EXPECT_EQ(x.err, err + "warning:  refused.bin not replaced; the old file was kept\n");
        EXPECT_EQ(box.read("refused.bin"), "the old file\n");
        for (const TreeEntry &f : list_tree(box.dir())) {
            if (f.path == "refused.bin") {
                EXPECT_EQ(f.mode, 0640u);
            }
        }
    }
}

// Cuts at every length of each member's data and changed bytes: every run
// ends with a documented status, cut members never pass, and an intact
// result is the content.
TEST(MethodsSweep, CutAndChangedMembersEndCleanly)
{
    const std::string content = sample(1500, 7);
    const std::string datas[2] = {lzma_data(content, true, 1 << 12), zstd_data(content, 19)};
    std::mt19937 rng(21);
    Sandbox box;
    for (int k = 0; k < 2; k++) {
        const uint16_t method = k == 0 ? LZMA : ZSTD;
        std::vector<std::pair<std::string, bool>> damaged;  // data, whether cut
        for (size_t n = 0; n < datas[k].size(); n++)
            damaged.push_back({datas[k].substr(0, n), true});
        for (int i = 0; i < 120; i++) {
            std::string d = datas[k];
            d[rng() % d.size()] ^= (char)(1 + rng() % 255);
            damaged.push_back({d, false});
        }
        std::map<int, int> statuses;
        int failures = 0;
        for (size_t i = 0; i < damaged.size() && failures < 5; i++) {
            ZipWriter z;
            add_member(z, "m.bin", content, method, damaged[i].first,
                       method == LZMA ? END_MARKER : 0);
            const std::string archive = z.bytes();
            SweepRun s = run_damaged(box, archive, i % 2 == 1);
            statuses[s.result.status]++;
            std::string trouble = s.trouble;
            if (damaged[i].second && s.result.status != 2)
                trouble += "a cut member passed; ";
            if (s.result.status == 0 && i % 2 == 0 &&
                s.result.out.find(" OK\n") == std::string::npos)
                trouble += "status 0 without a verdict; ";
            if (!trouble.empty()) {
                failures++;
                ADD_FAILURE() << "method " << method << " case " << i << ": " << trouble
                              << describe(s.result);
            }
        }
        EXPECT_EQ(failures, 0);
        EXPECT_GT(statuses[2], 0);
    }
}

// An archive past the size from which workers start (a stored member pads
// it), with sound, damaged, refused and over-long members of both methods:
// all CPUs give what one gives, status, both streams and the tree.
TEST(Methods, WorkersGiveWhatOneCpuGives)
{
    ZipWriter z;
    z.add("pad.bin", std::string(5 << 20, 'p'));
    for (int i = 0; i < 24; i++) {
        std::string content = sample(3000 + 977 * i, 100 + i);
        std::string name = "m" + std::to_string(i) + (i % 2 ? ".zst" : ".lzma");
        ZipEntry &e = i % 2 ? add_zstd(z, name, content, i % 7 - 2) : add_lzma(z, name, content);
        if (i % 6 == 5)
            e.data = e.data->substr(0, e.data->size() - 9);
        if (i % 8 == 3)
            e.usize = content.size() - 100;
        if (i % 10 == 7) {
            e.data = raw_frame(std::string("\x21\x07\x05", 3), "hello");
            e.usize = 5;
        }
    }
    const std::string archive = z.bytes();
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-t"}, std::vector<std::string>{}}) {
        SCOPED_TRACE(args.empty() ? "extract" : "test");
        RunResult results[2];
        std::string trees[2];
        for (int one : {1, 0}) {
            Sandbox box;
            box.write_sfx("self", archive);
            box.mkdir("out");
            Command cmd = box.stub_command("../self", args);
            cmd.cwd = box.path("out");
            if (one) {
                OneProcessor pinned;
                results[one] = run(cmd);
            } else {
                results[one] = run(cmd);
            }
            trees[one] = format_tree(list_tree(box.path("out")));
        }
        EXPECT_EQ(results[0].status, 2);
        EXPECT_EQ(results[0].status, results[1].status);
        EXPECT_EQ(results[0].out, results[1].out);
        EXPECT_EQ(results[0].err, results[1].err);
        EXPECT_EQ(trees[0], trees[1]);
        EXPECT_NE((results[0].out + results[0].err).find("not decoded"), std::string::npos);
        EXPECT_NE((results[0].out + results[0].err).find("invalid compressed data to decode"),
                  std::string::npos);
        EXPECT_NE((results[0].out + results[0].err).find("more data than the declared size"),
                  std::string::npos);
    }
}

}  // namespace
