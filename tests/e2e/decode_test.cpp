// Decoding through the real stub: the test verdicts of -t and -tq, member
// bytes on standard output with -c and -p, text conversion with -a and
// -aa, and a differential run over thousands of members compressed by
// zlib in every way it offers.
#include <gtest/gtest.h>

#include <stdio.h>
#include <zlib.h>

#include <random>

#include "support/bit_writer.h"
#include "support/runner.h"
#include "support/texts.h"
#include "support/zip_writer.h"

using namespace kvt;

namespace {

// Builds archives in memory, runs the stub on them in a sandbox and compares its status and
// outputs with text put together by helpers. Small tests write the expected text out next to the
// members. The differential tests grow both at once: add_member appends a member and what -t and
// -c should print for it, and check_archive then runs both modes, so members must be added in the
// order of the expected text. The last tests replace a member's compressed data with streams that
// end exactly on a byte, are cut short, or reach too far back.
std::string hex8(uint32_t v)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

// Fills a name up to 22 columns and adds one blank. A longer name is not cut to the column, only
// pushed past it: "bad.txt" gets 15 blanks of filling and then the separating one.
std::string padded(const std::string &name)
{
    char buf[1100];
    snprintf(buf, sizeof buf, "%-22s ", name.c_str());
    return buf;
}

// The computed value comes first and the one stated in the archive second.
std::string bad_crc(uint32_t got, uint32_t expected)
{
    return " bad CRC " + hex8(got) + "  (should be " + hex8(expected) + ")\n";
}

// The newline in front ends the progress line still open at that point. Quiet modes have no such
// line; there the message starts without it and ends with the member's name.
const char kInflateError[] = "\n  error:  invalid compressed data to inflate\n";

// Where two long outputs part, with some context, instead of both whole.
std::string first_difference(const std::string &got, const std::string &want)
{
    // Callers compare the result with an empty string, so a mismatch prints a short excerpt
    // instead of megabytes.
    if (got == want)
        return "";
    // If one text is the beginning of the other, i stops at the shorter length, and the two sizes
    // in the message tell the rest.
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        i++;
    auto around = [i](const std::string &s) {
        // Starts 40 bytes before the difference, or at 0 if there are fewer. As i is at most the
        // length of either text, substr cannot throw.
        size_t from = i < 40 ? 0 : i - 40;
        std::string out;
        for (char ch : s.substr(from, 100)) {
            // Without the cast a byte such as 0xff could be negative and print as ffffffff.
            unsigned char c = (unsigned char)ch;
            char buf[8];
            // The backslash is escaped as well, so that \x0a in the excerpt can only mean a byte
            // and not four characters of the text.
            if (c >= 0x20 && c < 0x7f && c != '\\')
                out += char(c);
            else
                snprintf(buf, sizeof buf, "\\x%02x", c), out += buf;
        }
        return out;
    };
    return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size()) +
           ", first difference at " + std::to_string(i) + "\n  got:  " + around(got) +
           "\n  want: " + around(want);
}

TEST(Decode, TestModePrintsOneLinePerMemberAndTheSummary)
{
    ZipWriter z;
    z.add("empty");
    z.add("stored.txt", "stored data\n");
    z.add("deflated.bin", std::string(5000, 'x') + "tail").deflate();
    z.add("a-name-longer-than-twenty-two-columns.txt", "long\n").deflate(9);
    z.add_dir("dir/");
    Sandbox box;
    box.write("t.zip", z.bytes());
    RunResult r = box.run("t.zip", {"-t"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, banner() + tested_ok("empty") + tested_ok("stored.txt") +
                         tested_ok("deflated.bin") +
                         tested_ok("a-name-longer-than-twenty-two-columns.txt") +
                         tested_ok("dir/") + "No errors detected in compressed data of t.zip.\n");
    // Spelled out by hand, because the check above takes its columns from tested_ok: a width that
    // was wrong in both the helper and the program would pass there.
    EXPECT_EQ(r.out.substr(banner().size(), 41), "    testing: empty                    OK\n");
    EXPECT_EQ(r.err, "");
    // Testing writes nothing.
    EXPECT_EQ(list_tree(box.dir()).size(), 1u);
}

// A content whose CRC has a leading zero digit and letters, so that both
// the width and the case of the hexadecimal digits show.
std::string content_with_low_crc()
{
    // Tries contents in a fixed order, so that each run finds the same one. About one CRC in
    // sixteen has a leading zero, which keeps the search short.
    for (int i = 0;; i++) {
        std::string s = "content " + std::to_string(i) + "\n";
        uint32_t c = crc_of(s);
        // Below 0x10000000 the first of the eight digits is 0.
        if (c < 0x10000000 && hex8(c).find_first_of("abcdef") != std::string::npos)
            return s;
    }
}

TEST(Decode, BadCrcShowsBothValuesAsEightLowerCaseDigits)
{
    const std::string data = content_with_low_crc();
    const uint32_t wrong = 0x00c0ffee;
    for (bool deflated : {false, true}) {
        SCOPED_TRACE(deflated ? "deflated" : "stored");
        ZipWriter z;
        ZipEntry &e = z.add("bad.txt", data);
        // Both headers get the same wrong value, so they agree with each other and only the CRC
        // computed from the data differs.
        e.central.crc = wrong;
        e.local.crc = wrong;
        if (deflated)
            e.deflate();
        // A sound member behind the bad one shows that testing goes on after an error.
        z.add("good.txt", "good\n");
        Sandbox box;
        box.write("c.zip", z.bytes());
        RunResult r = box.run("c.zip", {"-t"});
        EXPECT_EQ(r.status, 2) << describe(r);
        EXPECT_EQ(r.out, banner() + progress("test", "bad.txt") + bad_crc(crc_of(data), wrong) +
                             tested_ok("good.txt") + "At least one error was detected in c.zip.\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(Decode, QuietTestShowsOnlyDamagedMembers)
{
    const std::string data = "some data that will not match\n";
    ZipWriter z;
    z.add("good1.txt", "good\n");
    ZipEntry &bad = z.add("bad.txt", data);
    bad.central.crc = 0x12345678;
    bad.local.crc = 0x12345678;
    z.add("good2.bin", std::string(3000, 'g')).deflate();
    // Deflate data with block type 3.
    ZipEntry &broken = z.add("broken.bin", "x").deflate();
    // Read from the lowest bit, 0x07 is a set final-block bit followed by the two type bits 11,
    // which is type 3 and not a valid block.
    broken.data = std::string("\x07\x00", 2);
    // No progress line names the member in quiet mode, so the messages do: the CRC line puts the
    // name in front, the inflate error puts it at the end.
    const std::string damaged = padded("bad.txt") + bad_crc(crc_of(data), 0x12345678) +
                                "  error:  invalid compressed data to inflate broken.bin\n";
    // The second q takes away the banner and the summary; the lines for the damaged members stay.
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-tq"}, banner() + damaged + "At least one error was detected in q.zip.\n"},
        {{"-tqq"}, damaged},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        Sandbox box;
        box.write("q.zip", z.bytes());
        RunResult r = box.run("q.zip", c.args);
        EXPECT_EQ(r.status, 2) << describe(r);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }

    // The same modes must stay silent about sound members: only the banner and the summary remain.
    ZipWriter fine;
    fine.add("good1.txt", "good\n");
    fine.add("good2.bin", std::string(3000, 'g')).deflate();
    Sandbox box;
    box.write("q.zip", fine.bytes());
    RunResult r = box.run("q.zip", {"-tq"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, banner() + "No errors detected in compressed data of q.zip.\n");
    EXPECT_EQ(r.err, "");
}

// A round holds the 256 byte values once, in an order changed by the xor: round 1 starts 1, 0, 3,
// 2. Only the low eight bits are kept, so round 256 is equal to round 0.
std::string every_byte(int rounds)
{
    std::string s;
    for (int r = 0; r < rounds; r++)
        for (int b = 0; b < 256; b++)
            s += char(b ^ r);
    return s;
}

TEST(Decode, StandardOutputCarriesTheMemberBytesExactly)
{
    struct Member {
        std::string name, data;
        bool deflated;
    };
    // The first member gives its length, 10, because of the NULs in it. every_byte(128) is exactly
    // 32768 bytes, so in window.bin the zeros start right at the end of one window.
    const Member members[] = {
        {"nul.bin", std::string("\0\0\0a\0b\r\n\x1a\0", 10), false},
        {"all-bytes.bin", every_byte(300), true},
        {"crlf.txt", "dos\r\nline\r\n\x1a", false},
        {"empty", "", false},
        {"window.bin", every_byte(128) + std::string(40000, '\0'), false},
    };
    ZipWriter z;
    // Both expectations grow in the loop that adds the members, which keeps them in archive order.
    // plain is the bare data; framed has a progress line before and a newline after each member.
    std::string plain, framed;
    for (const Member &m : members) {
        ZipEntry &e = z.add(m.name, m.data);
        if (m.deflated)
            e.deflate();
        if (m.name == "crlf.txt")
            e.text();  // the flag alone converts nothing
        plain += m.data;
        framed += progress(m.deflated ? "inflat" : "extract", m.name, "", "\n") + m.data + "\n";
    }
    const struct {
        const char *option;
        std::string out;
    } cases[] = {
        {"-p", plain},
        {"-c", banner() + framed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        Sandbox box;
        box.write("s.zip", z.bytes());
        RunResult r = box.run("s.zip", {c.option});
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(first_difference(r.out, c.out), "");
        EXPECT_EQ(r.err, "");
        // Writing to standard output must leave no files behind.
        EXPECT_FALSE(box.exists("nul.bin"));
    }
}

// Text with its line ends in every form, a CR LF pair split by the 32 KiB
// window, and Ctrl-Z bytes.
std::string dos_text()
{
    std::string s = "one\r\ntwo\rthree\nfour\x1a\r\r\nfive";
    while (s.size() < 32767)
        s += "filler line\r\n";
    // Cuts the filler to 32767 bytes, so the CR added next is the last byte of the first 32768 and
    // its LF the first byte after them. A converter that forgets the CR between two buffers would
    // give two line ends there.
    s.resize(32767);
    s += "\r\nafter the window\r\n\x1a";
    return s;
}

// A separate, simple model of the conversion that works on the whole text at once and so has no
// buffer edges. CR LF and a lone CR become LF, and Ctrl-Z is dropped: "four\x1a\r\r\nfive" gives
// "four\n\nfive".
std::string unix_text(const std::string &dos)
{
    std::string out;
    for (size_t i = 0; i < dos.size(); i++) {
        if (dos[i] == '\x1a')
            continue;
        if (dos[i] == '\r') {
            out += '\n';
            // Steps over the LF of a pair so that it is not written a second time. The length
            // check covers a CR at the very end.
            if (i + 1 < dos.size() && dos[i + 1] == '\n')
                i++;
            continue;
        }
        out += dos[i];
    }
    return out;
}

TEST(Decode, TextConversionWithMarksAndWithout)
{
    const std::string text = dos_text();
    const std::string binary = "bin\r\nary\x1a";
    ZipWriter z;
    z.add("stored.txt", text).text();
    z.add("deflated.txt", text).text().deflate();
    z.add("binary.dat", binary).deflate();
    z.add("empty-stored");
    z.add("empty-text", "").text().deflate();
    z.add("empty-binary", "").deflate();
    const std::string conv = unix_text(text);
    // Checks the model against text written by hand, since the rows below compare the program only
    // with the model.
    ASSERT_EQ(conv.substr(0, 24), "one\ntwo\nthree\nfour\n\nfive");
    // With one -a only members flagged as text are converted, and binary.dat keeps its CR and
    // Ctrl-Z. The [empty] mark is expected for the stored empty member only; the deflated ones get
    // the mark of their text flag.
    const struct {
        const char *option;
        std::string out;
    } cases[] = {
        {"-a",
         progress("extract", "stored.txt", "[text]  ", "\n") + conv + "\n" +
             progress("inflat", "deflated.txt", "[text]  ", "\n") + conv + "\n" +
             progress("inflat", "binary.dat", "[binary]", "\n") + binary + "\n" +
             progress("extract", "empty-stored", "[empty] ", "\n") + "\n" +
             progress("inflat", "empty-text", "[text]  ", "\n") + "\n" +
             progress("inflat", "empty-binary", "[binary]", "\n") + "\n"},
        // Twice: every member is converted and no mark is shown.
        {"-aa",
         progress("extract", "stored.txt", "", "\n") + conv + "\n" +
             progress("inflat", "deflated.txt", "", "\n") + conv + "\n" +
             progress("inflat", "binary.dat", "", "\n") + unix_text(binary) + "\n" +
             progress("extract", "empty-stored", "", "\n") + "\n" +
             progress("inflat", "empty-text", "", "\n") + "\n" +
             progress("inflat", "empty-binary", "", "\n") + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        Sandbox box;
        box.write("a.zip", z.bytes());
        RunResult r = box.run("a.zip", {"-c", c.option});
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(first_difference(r.out, banner() + c.out), "");
        EXPECT_EQ(r.err, "");
    }

    // On disk too, with the marks on the progress lines.
    Sandbox box;
    box.write("a.zip", z.bytes());
    box.mkdir("out");
    // The run starts inside out, so the archive is named relative to that directory and the
    // members land there, apart from the archive.
    Command cmd = box.stub_command("../a.zip", {"-a"});
    cmd.cwd = box.path("out");
    RunResult r = run(cmd);
    EXPECT_EQ(r.status, 0) << describe(r);
    // On disk the progress line is followed directly by its newline, as no member bytes come
    // between.
    EXPECT_EQ(r.out, banner() + progress("extract", "stored.txt", "[text]  ") + "\n" +
                         progress("inflat", "deflated.txt", "[text]  ") + "\n" +
                         progress("inflat", "binary.dat", "[binary]") + "\n" +
                         progress("extract", "empty-stored", "[empty] ") + "\n" +
                         progress("inflat", "empty-text", "[text]  ") + "\n" +
                         progress("inflat", "empty-binary", "[binary]") + "\n");
    EXPECT_EQ(box.read("out/stored.txt"), conv);
    EXPECT_EQ(box.read("out/deflated.txt"), conv);
    // A single -a leaves an unflagged member unchanged on disk as well.
    EXPECT_EQ(box.read("out/binary.dat"), binary);
}

TEST(Decode, LinkMemberOnStandardOutputIsItsTargetText)
{
    ZipWriter z;
    // 0120777 is the Unix mode of a symbolic link, whose member data is the target path.
    z.add("ln", "some/target").unix_mode(0120777);
    z.add("ln2", "other/target").unix_mode(0120777).deflate();
    Sandbox box;
    box.write("l.zip", z.bytes());
    RunResult r = box.run("l.zip", {"-c"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, banner() + progress("extract", "ln", "", "\n") + "some/target\n" +
                         progress("inflat", "ln2", "", "\n") + "other/target\n");
    EXPECT_EQ(r.err, "");
    // With -c the link is printed and not created.
    EXPECT_FALSE(box.exists("ln"));

    r = box.run("l.zip", {"-t"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, banner() + tested_ok("ln") + tested_ok("ln2") +
                         "No errors detected in compressed data of l.zip.\n");
}

// --- Differential run ------------------------------------------------------

struct Variant {
    // Goes into the member's name only, so that a failing line says how its data was compressed.
    const char *tag;
    int method;   // 0 stored, 8 deflated
    int level;
    int strategy;
};

// One stored variant plus five strategies at ten levels, 51 in all.
std::vector<Variant> all_variants()
{
    std::vector<Variant> v = {{"stored", 0, 0, 0}};
    const struct {
        const char *tag;
        int strategy;
    } strategies[] = {{"default", Z_DEFAULT_STRATEGY}, {"filtered", Z_FILTERED},
                      {"huffman", Z_HUFFMAN_ONLY},     {"rle", Z_RLE},
                      {"fixed", Z_FIXED}};
    for (const auto &s : strategies)
        for (int level = 0; level <= 9; level++)
            v.push_back({s.tag, 8, level, s.strategy});
    return v;
}

// Data of one of several kinds: each makes the encoder choose other blocks
// and codes (stored blocks for noise, long matches for repeats, distance 1
// for runs, short codes for skewed text).
std::string make_data(std::mt19937 &rng, int kind, size_t size)
{
    // The bytes are drawn from the caller's generator, so a member's content depends on the calls
    // made before it: adding or reordering members changes the data of those behind them.
    std::string s;
    s.reserve(size);
    switch (kind % 6) {
    case 0:  // noise
        while (s.size() < size)
            s += char(rng());
        break;
    case 1:  // words
        while (s.size() < size) {
            static const char *words[] = {"inflate ", "window ", "the ", "of ", "block\n",
                                          "member ", "archive ", "Huffman ", "a ", "stub "};
            s += words[rng() % 10];
        }
        break;
    // A deflate match covers at most 258 bytes, so a run of up to 600 needs several in a row.
    case 2:  // runs of one byte, lengths past 258
        while (s.size() < size)
            s += std::string(1 + rng() % 600, char(rng() % 4));
        break;
    case 3: {  // a chunk repeated at a distance of nearly 32 KiB
        std::string unit;
        // The unit has 32760 random bytes and a single random byte follows each copy, so the next
        // copy lies 32761 back, just inside the 32768 that a distance can reach. Sizes below one
        // unit are plain noise.
        while (unit.size() < 32760)
            unit += char(rng());
        while (s.size() < size)
            s += unit.substr(0, std::min<size_t>(unit.size(), size - s.size())), s += char(rng());
        break;
    }
    case 4:  // zeros
        s.assign(size, '\0');
        break;
    default:  // skewed bytes
        while (s.size() < size) {
            unsigned r = rng();
            // One byte in seven may have any value; the others are a, b or c, which gives these
            // three short codes.
            s += char(r % 7 == 0 ? r >> 8 : 'a' + (r >> 8) % 3);
        }
    }
    // Some kinds overshoot by part of a word, a run or one byte; this brings them to the size
    // asked for.
    s.resize(size);
    return s;
}

// Holds member lines only. The banner and the summary are left to check_archive, which adds them
// once.
struct Expected {
    std::string test_out, stdout_out;
};

// Adds the members and what -t and -c should print for them.
void add_member(ZipWriter &z, Expected &x, const std::string &name, const std::string &data,
                const Variant &v)
{
    ZipEntry &e = z.add(name, data);
    // A stored member skips this call and keeps its data as it is, so its progress word below has
    // to be "extract".
    if (v.method == 8)
        e.deflate(v.level, v.strategy);
    x.test_out += tested_ok(name);
    x.stdout_out += progress(v.method == 8 ? "inflat" : "extract", name, "", "\n") + data + "\n";
}

// Runs the same archive through both modes: -t lets the program judge by its own CRC check, while
// -c compares the bytes with the source data. Failures show only the status and the error text, as
// the output can be many megabytes.
void check_archive(const ZipWriter &z, const Expected &x)
{
    Sandbox box;
    box.write("d.zip", z.bytes());
    RunResult t = box.run("d.zip", {"-t"});
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(first_difference(t.out, banner() + x.test_out +
                                          "No errors detected in compressed data of d.zip.\n"),
              "");
    EXPECT_EQ(t.err, "");
    RunResult c = box.run("d.zip", {"-c"});
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(first_difference(c.out, banner() + x.stdout_out), "");
    EXPECT_EQ(c.err, "");
}

// Every variant at every size around the window and block boundaries.
TEST(Decode, DifferentialAtBoundarySizes)
{
    // The sizes sit on and beside limits: 258 is the longest match, 32768 the window and 65535 the
    // longest stored block.
    const size_t sizes[] = {0, 1, 2, 3, 258, 259, 8191, 8192, 32767, 32768, 32769, 65535, 65536,
                            65537};
    std::mt19937 rng(1);
    ZipWriter z;
    Expected x;
    int n = 0;
    for (const Variant &v : all_variants())
        for (size_t size : sizes) {
            // Must be taken before the n++ in the name below. With 14 sizes and six kinds, a size
            // meets three kinds over the variants: size 0 comes at n = 0, 14, 28 and so gets kinds
            // 0, 2, 4.
            const int kind = n % 6;
            char name[96];
            snprintf(name, sizeof name, "b%04d-%s-%d-k%d-%zu", n++, v.tag, v.level, kind, size);
            add_member(z, x, name, make_data(rng, kind, size), v);
        }
    // 51 variants at 14 sizes make 714 members; a shortened list would be noticed here.
    ASSERT_GT(z.size(), 700u);
    check_archive(z, x);
}

// Many members of random sizes, and a few of some MiB.
TEST(Decode, DifferentialAtRandomAndLargeSizes)
{
    const std::vector<Variant> variants = all_variants();
    std::mt19937 rng(2);
    ZipWriter z;
    Expected x;
    for (int n = 0; n < 1500; n++) {
        const Variant &v = variants[rng() % variants.size()];
        // Sizes spread over magnitudes: most small, some up to 256 KiB.
        const size_t size = size_t(rng() % (1u << (rng() % 19)));
        const int kind = int(rng() % 6);
        char name[96];
        snprintf(name, sizeof name, "r%04d-%s-%d-k%d-%zu", n, v.tag, v.level, kind, size);
        add_member(z, x, name, make_data(rng, kind, size), v);
    }
    const Variant big[] = {{"stored", 0, 0, 0},
                           {"default", 8, 1, Z_DEFAULT_STRATEGY},
                           {"default", 8, 6, Z_DEFAULT_STRATEGY},
                           {"filtered", 8, 9, Z_FILTERED},
                           {"huffman", 8, 6, Z_HUFFMAN_ONLY},
                           {"rle", 8, 6, Z_RLE},
                           {"fixed", 8, 6, Z_FIXED}};
    int n = 0;
    for (const Variant &v : big) {
        // Even n gives 1 MiB and odd n 3 MiB. The added multiple of 4099 keeps most sizes off
        // round boundaries: n = 1 gives 3145728 + 4099 = 3149827.
        const size_t size = (n % 2 ? 3u << 20 : 1u << 20) + size_t(n) * 4099;
        const int kind = n % 6;
        char name[96];
        snprintf(name, sizeof name, "big%d-%s-%d-k%d-%zu", n++, v.tag, v.level, kind, size);
        add_member(z, x, name, make_data(rng, kind, size), v);
    }
    // One archive holds the random and the large members, so state left over from one member could
    // spoil the next and would show.
    check_archive(z, x);
}

// --- The input bound at the member's end -------------------------------------

// Six 9-bit literals between the 3-bit header and the 7-bit end code fill
// exactly 64 bits: the end code's last bit is the last bit of the data, so
// a decoder that looks ahead by more than the end code runs out of input.
std::string fixed_block_ending_on_a_byte()
{
    BitWriter w;
    const HuffmanCode &lit = fixed_literal_code();
    w.block_header(true, 1);
    // Values from 144 to 255 have 9-bit codes in the fixed table, smaller literals only 8 bits.
    // With 200 to 205 the sum is 3 + 6 * 9 + 7 = 64.
    for (unsigned b = 200; b < 206; b++)
        w.literal(lit, b);
    w.end_of_block(lit);
    return w.bytes();
}

// A dynamic block with short codes whose end code also ends on a byte.
std::string dynamic_block_ending_on_a_byte(std::string *data)
{
    // Lengths for symbols 0 to 256, so there are no match codes. Three codes of 2 bits and two of
    // 3 bits fill the code space exactly: 3/4 + 2/8 = 1.
    std::vector<unsigned> lit(257, 0);
    lit['a'] = 2;
    lit['b'] = 2;
    lit[256] = 2;
    lit['c'] = 3;
    lit['d'] = 3;
    // The header has to describe distances even though no match uses them; two 1-bit codes form a
    // complete set.
    const std::vector<unsigned> dist = {1, 1};
    const HuffmanCode code = canonical_code(lit);
    BitWriter w;
    w.block_header(true, 2).dynamic_header(lit, dist);
    data->clear();
    // A 3-bit c moves the residue by one: at most seven of them align it.
    w.literal(code, 'a').literal(code, 'b');
    *data += "ab";
    // The 2 stands for the end code still to come. With a residue of 1, five c's add 15 bits and
    // reach 16; since 3 and 8 share no factor, some count fits any residue.
    while ((w.bit_length() + 2) % 8 != 0) {
        w.literal(code, 'c');
        *data += 'c';
    }
    w.end_of_block(code);
    return w.bytes();
}

TEST(Decode, DataEndingExactlyWithTheLastBlockDecodesAndOneByteLessFails)
{
    struct Stream {
        const char *what;
        std::string content, data;
    };
    std::vector<Stream> streams;
    streams.push_back({"empty, fixed", "", raw_deflate("", 6)});
    // The repeats are short enough that a fixed block is expected here, against the dynamic block
    // of the long text below.
    streams.push_back({"short, fixed", "hello hello hello\n", raw_deflate("hello hello hello\n", 6)});
    std::string words;
    std::mt19937 rng(3);
    words = make_data(rng, 1, 100000);
    streams.push_back({"dynamic", words, raw_deflate(words, 9)});
    // Level 0 stores the data, and 70000 bytes do not fit one stored block of at most 65535, so
    // the last block is not the first.
    streams.push_back({"final stored block", words.substr(0, 70000), raw_deflate(words.substr(0, 70000), 0)});
    streams.push_back({"Huffman only", words.substr(0, 5000),
                       raw_deflate(words.substr(0, 5000), 6, Z_HUFFMAN_ONLY)});
    const std::string fixed = fixed_block_ending_on_a_byte();
    // If the stream did not have exactly 8 bytes, its end code would not finish on a byte and the
    // case would prove nothing.
    ASSERT_EQ(fixed.size(), 8u);
    streams.push_back({"fixed end code on a byte boundary", "\xc8\xc9\xca\xcb\xcc\xcd", fixed});
    std::string dyn_content;
    const std::string dyn = dynamic_block_ending_on_a_byte(&dyn_content);
    streams.push_back({"dynamic end code on a byte boundary", dyn_content, dyn});

    for (const Stream &s : streams) {
        SCOPED_TRACE(s.what);
        for (bool shortened : {false, true}) {
            SCOPED_TRACE(shortened ? "one byte less" : "whole");
            // Members follow so that bytes behind the data are there to be
            // (wrongly) read; the second copy ends on an 8192-byte block.
            ZipWriter z;
            for (int copy = 0; copy < 2; copy++) {
                // std::string("m"): g++ 12 at -O3 warns falsely on "m" + (-Wrestrict).
                ZipEntry &e = z.add(std::string("m") + std::to_string(copy), s.content).deflate();
                // Replaces the compressed bytes only; the member is still added with its full
                // content.
                e.data = shortened ? s.data.substr(0, s.data.size() - 1) : s.data;
            }
            z.add("after", "after\n");
            ZipLayout lay;
            // A first layout pass, needed to learn where the second copy ends before its padding
            // can be worked out.
            z.bytes(&lay);
            // The data ends after the 30-byte fixed part of the local header, the two-character
            // name m1 and the data itself.
            const size_t end1 = lay.local[1] + 30 + 2 + z[1].data->size();
            // An end at 8200 is 8 past a block, so 8184 bytes are put in front and it moves to
            // 16384. The outer remainder turns a full 8192 into 0 when the end already fits.
            z[1].before = std::string((8192 - end1 % 8192) % 8192, 'p');
            // The padding moves the second copy, so the layout is taken again and the check below
            // uses the new offset.
            z.bytes(&lay);
            ASSERT_EQ((lay.local[1] + 30 + 2 + z[1].data->size()) % 8192, 0u);

            Sandbox box;
            box.write("e.zip", z.bytes());
            RunResult r = box.run("e.zip", {"-t"});
            if (!shortened) {
                EXPECT_EQ(r.status, 0) << describe(r);
                EXPECT_EQ(r.out, banner() + tested_ok("m0") + tested_ok("m1") + tested_ok("after") +
                                     "No errors detected in compressed data of e.zip.\n");
            } else {
                EXPECT_EQ(r.status, 2) << describe(r);
                // Both copies must fail as bad compressed data, wherever they end in a block, and
                // the member behind them must still be found and pass.
                EXPECT_EQ(r.out, banner() + progress("test", "m0") + kInflateError +
                                     progress("test", "m1") + kInflateError + tested_ok("after") +
                                     "At least one error was detected in e.zip.\n");
            }
            EXPECT_EQ(r.err, "");
        }
    }
}

// A damaged member whose first match reaches 100 bytes back, before its own
// first byte, after a member of more than a window: that distance is bad
// data, and nothing of the member before comes out of it. Its stated CRC is
// that of the bytes the copy would give, so only the distance can fail it.
TEST(Decode, DistanceBeyondTheMembersOwnOutputIsBadData)
{
    std::mt19937 rng(11);
    // The 40000 bytes fill a 32768-byte window and then overwrite its positions 0 to 7231.
    // Positions 32669 to 32678, which the match below would reach, still hold this member's text.
    const std::string first = make_data(rng, 1, 40000);
    BitWriter w;
    w.block_header(true, 1).literal(fixed_literal_code(), 'x');
    // Ten bytes from 100 back, when the member has put out only the x: the source would start 99
    // bytes before its own first byte.
    w.match(fixed_literal_code(), fixed_distance_code(), 10, 100).end_of_block(fixed_literal_code());
    // What a shared window would have given: the first member's bytes that
    // were 100 back from the window's start.
    const std::string leaked = "x" + first.substr(32768 - 99, 10);
    ZipWriter z;
    z.add("first.txt", first).deflate();
    ZipEntry &second = z.add("second.bin", leaked).deflate();
    // The data made by deflate is exchanged for the crafted block, while the member's content
    // remains the text that a wrong copy would give.
    second.data = w.bytes();
    z.add("after.txt", "after\n").deflate();

    // Test modes report the error on standard output, extraction and -p on standard error. That is
    // why the progress line of second.bin has no newline on standard output in the extraction row:
    // its line end is the first byte of the error message.
    const struct {
        std::vector<std::string> args;
        std::string out, err;
    } cases[] = {
        {{"-t"},
         banner() + tested_ok("first.txt") + progress("test", "second.bin") + kInflateError +
             tested_ok("after.txt") + "At least one error was detected in d.zip.\n",
         ""},
        {{"-tq"},
         banner() + "  error:  invalid compressed data to inflate second.bin\n" +
             "At least one error was detected in d.zip.\n",
         ""},
        {{},
         banner() + progress("inflat", "first.txt") + "\n" + progress("inflat", "second.bin") +
             progress("inflat", "after.txt") + "\n",
         kInflateError},
        {{"-p", "second.bin"}, "", "  error:  invalid compressed data to inflate second.bin\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "extract" : c.args[0]);
        Sandbox box;
        box.write("d.zip", z.bytes());
        RunResult r = box.run("d.zip", c.args);
        EXPECT_EQ(r.status, 2) << describe(r);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // The x is left out of the search, so that the ten bytes of the first member are looked
        // for on their own. None of these runs prints that member, so any find is a leak.
        EXPECT_EQ(r.out.find(leaked.substr(1)), std::string::npos);
        if (c.args.empty()) {
            EXPECT_EQ(box.read("first.txt"), first);
            // Not even the x decoded before the bad distance is expected in the file, while the
            // members on both sides come out whole.
            EXPECT_EQ(box.read("second.bin"), "");
            EXPECT_EQ(box.read("after.txt"), "after\n");
        }
    }
}

}  // namespace
