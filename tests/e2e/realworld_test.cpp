// Differential test against archives written by other tools: each one is
// appended to the stub, tested with -t and extracted, and what the stub does
// with every member is compared with what Python's zipfile saw (oracle.txt
// beside the archives). Members zipfile reads with a good CRC must test OK
// and extract to the same bytes; encrypted members, other methods and newer
// format versions must be skipped with their messages; damaged archives must
// end by themselves with a documented status, and nothing may be created
// outside the extraction directory.
#include <gtest/gtest.h>

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wchar.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "extract/methods.h"
#include "support/runner.h"
#include "support/texts.h"
#include "support/zip_writer.h"

using namespace kvt;

namespace {

// The corpus stands beside the repository in this workplace; a clone kept
// elsewhere finds it through KARVEX_CORPUS or at its usual place.
std::string find_corpus()
{
    const char *env = getenv("KARVEX_CORPUS");
    std::string places[] = {env ? env : "", KARVEX_SOURCE_DIR "/../shared/corpus/realworld",
                            "/work/shared/corpus/realworld"};
    for (const auto &p : places)
        if (!p.empty() && access((p + "/oracle.txt").c_str(), R_OK) == 0)
            return p;
    return places[1];
}

const std::string kCorpus = find_corpus();

struct Member {
    std::string name;  // raw bytes
    bool is_dir = false;
    unsigned method = 0;
    unsigned flags = 0;
    uint32_t size = 0;
    uint32_t crc = 0;
    bool encrypted = false;
    unsigned mode = 0;
    unsigned needed = 0;
    unsigned host = 0;
    std::string data;  // zipfile's verdict
    std::string raw;   // the lenient check's verdict
    std::string held;  // the name as the stub holds it
    bool counted = true;  // within the end record's entry count
    bool local_differs = false;
    bool shares_data = false;  // its header and data hold another entry's start
};

struct Archive {
    std::string file;
    std::string bytes;
    bool opens = false;
    std::vector<Member> members;
};

// What the oracle does not list but the stub's name handling depends on:
// the end record's entry count and each central entry's "made by" version
// byte, read straight from the archive (end record found backwards from the
// end, the directory in front of it, as both readers locate it).
struct Directory {
    unsigned entries_total = 0;
    std::vector<unsigned> made_by_version;
    std::vector<bool> local_differs;  // method, CRC or size not as central
    std::vector<bool> shares_data;    // refused: see mark_shared_data
};

uint32_t get16(const std::string &b, size_t at)
{
    return (uint8_t)b[at] | (uint8_t)b[at + 1] << 8;
}

uint32_t get32(const std::string &b, size_t at)
{
    return get16(b, at) | get16(b, at + 2) << 16;
}

Directory read_directory(const std::string &zip)
{
    Directory d;
    size_t end = zip.size() < 22 ? std::string::npos : zip.rfind("PK\x05\x06", zip.size() - 22);
    if (end == std::string::npos)
        return d;
    d.entries_total = get16(zip, end + 10);
    size_t cd_size = get32(zip, end + 12);
    if (cd_size > end)
        return d;
    size_t at = end - cd_size;
    std::vector<size_t> starts, ends;
    for (unsigned i = 0; i < d.entries_total; i++) {
        if (at + 46 > zip.size() || zip.compare(at, 4, "PK\x01\x02") != 0)
            break;
        d.made_by_version.push_back((uint8_t)zip[at + 4]);
        // The stub decodes by the local header's method and, unless a data
        // descriptor follows, its CRC and compressed size.
        size_t local = (size_t)get32(zip, at + 42) + (end - cd_size - get32(zip, end + 16));
        bool differs = false;
        if (local + 30 <= zip.size() && zip.compare(local, 4, "PK\x03\x04") == 0) {
            bool descriptor = get16(zip, local + 6) & 8;
            differs = get16(zip, local + 8) != get16(zip, at + 10) ||
                      (!descriptor && (get32(zip, local + 14) != get32(zip, at + 16) ||
                                       get32(zip, local + 18) != get32(zip, at + 20)));
        }
        d.local_differs.push_back(differs);
        starts.push_back(local);
        ends.push_back(local);
        if (local + 30 <= zip.size() && zip.compare(local, 4, "PK\x03\x04") == 0) {
            bool descriptor = get16(zip, local + 6) & 8;
            ends.back() += 30 + get16(zip, local + 26) + get16(zip, local + 28) +
                           (descriptor ? get32(zip, at + 20) : get32(zip, local + 18));
        }
        at += 46 + get16(zip, at + 28) + get16(zip, at + 30) + get16(zip, at + 32);
    }
    // The stub refuses a member whose local header and data hold the start
    // of another entry, or reach into the central directory.
    for (size_t i = 0; i < starts.size(); i++) {
        bool shared = ends[i] > end - cd_size && starts[i] < at;
        for (size_t j = 0; j < starts.size() && !shared; j++)
            shared = j != i && starts[j] >= starts[i] && starts[j] < ends[i];
        d.shares_data.push_back(shared);
    }
    return d;
}

std::vector<std::string> split_tabs(const std::string &line)
{
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        f.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos)
            return f;
        start = tab + 1;
    }
}

// Names are written as printable ASCII, "\\" for a backslash and \xHH for
// any other byte.
std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
            out += '\\';
            i++;
        } else if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
            out += (char)strtoul(s.substr(i + 2, 2).c_str(), nullptr, 16);
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<Archive> read_oracle()
{
    std::vector<Archive> all;
    std::istringstream in(read_file(kCorpus + "/oracle.txt"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> f = split_tabs(line);
        if (f[0] == "A" && f.size() >= 8) {
            Archive a;
            a.file = f[1];
            a.opens = f[4] == "ok";
            all.push_back(a);
        } else if (f[0] == "M" && f.size() >= 17) {
            Member m;
            m.name = unescape(f[3]);
            m.is_dir = f[4] == "1";
            m.method = (unsigned)strtoul(f[5].c_str(), nullptr, 10);
            m.flags = (unsigned)strtoul(f[6].c_str(), nullptr, 16);
            m.size = (uint32_t)strtoul(f[7].c_str(), nullptr, 10);
            m.crc = (uint32_t)strtoul(f[9].c_str(), nullptr, 16);
            m.encrypted = f[10] == "1";
            m.mode = (unsigned)strtoul(f[11].c_str(), nullptr, 8);
            m.needed = (unsigned)strtoul(f[13].c_str(), nullptr, 10);
            m.host = (unsigned)strtoul(f[14].c_str(), nullptr, 10);
            m.data = f[15];
            m.raw = f[16];
            if (!all.empty() && all.back().file == f[1])
                all.back().members.push_back(m);
        }
    }
    return all;
}

// Code page 850 to ISO 8859-1, for bytes 0x80 and up of names from FAT,
// HPFS and (when made by version 5.0) NTFS hosts.
const uint8_t kOem2Iso[128] = {
    0xC7, 0xFC, 0xE9, 0xE2, 0xE4, 0xE0, 0xE5, 0xE7, 0xEA, 0xEB, 0xE8, 0xEF, 0xEE, 0xEC, 0xC4, 0xC5,
    0xC9, 0xE6, 0xC6, 0xF4, 0xF6, 0xF2, 0xFB, 0xF9, 0xFF, 0xD6, 0xDC, 0xF8, 0xA3, 0xD8, 0xD7, 0x83,
    0xE1, 0xED, 0xF3, 0xFA, 0xF1, 0xD1, 0xAA, 0xBA, 0xBF, 0xAE, 0xAC, 0xBD, 0xBC, 0xA1, 0xAB, 0xBB,
    0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xC1, 0xC2, 0xC0, 0xA9, 0xA6, 0xA6, 0x2B, 0x2B, 0xA2, 0xA5, 0x2B,
    0x2B, 0x2D, 0x2D, 0x2B, 0x2D, 0x2B, 0xE3, 0xC3, 0x2B, 0x2B, 0x2D, 0x2D, 0xA6, 0x2D, 0x2B, 0xA4,
    0xF0, 0xD0, 0xCA, 0xCB, 0xC8, 0x69, 0xCD, 0xCE, 0xCF, 0x2B, 0x2B, 0xA6, 0x5F, 0xA6, 0xCC, 0xAF,
    0xD3, 0xDF, 0xD4, 0xD2, 0xF5, 0xD5, 0xB5, 0xFE, 0xDE, 0xDA, 0xDB, 0xD9, 0xFD, 0xDD, 0xAF, 0xB4,
    0xAD, 0xB1, 0x3D, 0xBE, 0xB6, 0xA7, 0xF7, 0xB8, 0xB0, 0xA8, 0xB7, 0xB9, 0xB3, 0xB2, 0xA6, 0xA0,
};

// The member name as the stub holds it: at most 1023 bytes, ending at the
// first NUL, translated from the DOS code page for those hosts.
std::string stub_name(const Member &m, unsigned made_by_version)
{
    std::string name = m.name.substr(0, 1023);
    name = name.substr(0, name.find('\0'));
    if (m.host == 0 || m.host == 6 || (m.host == 11 && made_by_version == 50))
        for (char &c : name)
            if ((uint8_t)c >= 0x80)
                c = (char)kOem2Iso[(uint8_t)c - 0x80];
    return name;
}

// Control bytes are shown as ^ and a letter.
// The name as the stub shows it: C0 controls and DEL in caret form, C1
// controls (as bytes outside UTF-8, or U+0080..U+009F in it) as "~" and a
// letter. The C library's UTF-8 decoder says what is UTF-8.
std::string shown(const std::string &name)
{
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
    locale_t was = uselocale(utf8);
    std::string out;
    for (size_t i = 0; i < name.size();) {
        unsigned char c = name[i];
        if (c < 0x20 || c == 0x7f) {
            out += '^';
            out += (char)(c == 0x7f ? '?' : c + 0x40);
            i++;
            continue;
        }
        wchar_t wc = 0;
        mbstate_t st = {};
        size_t n = c >= 0x80 ? mbrtowc(&wc, name.data() + i, name.size() - i, &st) : 1;
        bool text = c < 0x80 || (n != (size_t)-1 && n != (size_t)-2 && n != 0);
        unsigned control = text ? (c >= 0x80 && wc >= 0x80 && wc <= 0x9f ? (unsigned)wc : 0)
                                : (c >= 0x80 && c <= 0x9f ? c : 0);
        if (!text)
            n = 1;
        if (control) {
            out += '~';
            out += (char)(control - 0x40);
        } else {
            out.append(name, i, n);
        }
        i += n;
    }
    uselocale(was);
    return out;
}

// What -t must print for a member, or "" when zipfile itself could not read
// it (damaged): then only a clean end of the run is required. The corpus
// holds no ZIP64 end record and no ZIP64 block in a central header, so only
// a streamed member that needs version 4.5 is checked against 4.5.
std::string expected_line(const Member &m)
{
    char reason[96];
    const method_row *row = find_method(m.method);
    unsigned can_do = (m.flags & 8) && m.needed == 45 ? 45 : 20;
    if (row && row->version > can_do)
        can_do = row->version;
    if (m.needed > can_do) {
        snprintf(reason, sizeof reason, "need PK compat. v%u.%u (can do v%u.%u)", m.needed / 10,
                 m.needed % 10, can_do / 10, can_do % 10);
        return skipping(shown(m.held), reason);
    }
    if (!row) {
        snprintf(reason, sizeof reason, "unsupported compression method %u", m.method);
        return skipping(shown(m.held), reason);
    }
    if (m.encrypted)
        return skipping(shown(m.held), "encrypted (not supported)");
    if (m.data == "ok")
        return tested_ok(shown(m.held));
    return "";
}

size_t count_of(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        n++;
    return n;
}

bool documented(int status)
{
    static const std::set<int> ok = {0, 1, 2, 3, 4, 6, 11, 50, 51, 81};
    return ok.count(status) > 0;
}

// The run ended by itself, with a documented status, and no fault handler
// turned a crash into an ordinary-looking end.
void expect_clean_end(const RunResult &r)
{
    EXPECT_FALSE(r.timed_out) << describe(r);
    EXPECT_EQ(r.signal, 0) << describe(r);
    EXPECT_TRUE(documented(r.status)) << describe(r);
    EXPECT_EQ(r.out.find("probably corrupt"), std::string::npos) << describe(r);
    EXPECT_EQ(r.err.find("probably corrupt"), std::string::npos) << describe(r);
}

struct Tally {
    size_t archives = 0;
    size_t refused = 0;  // archives zipfile cannot open
    size_t skipped_alike = 0;  // skipped with the message their kind calls for
    size_t damaged = 0;  // unreadable data reported as an error
    size_t agreed = 0;
    std::map<std::string, size_t> skipped;
};

void print_tally(const char *what, const Tally &t)
{
    printf("%s: %zu archives (%zu that zipfile cannot open), %zu members agreed\n", what,
           t.archives, t.refused, t.agreed);
    if (t.skipped_alike)
        printf("  %zu members skipped with their message (encrypted, method, version)\n",
               t.skipped_alike);
    if (t.damaged)
        printf("  %zu damaged members in runs that ended with an error status\n", t.damaged);
    for (const auto &[reason, n] : t.skipped)
        printf("  %zu members not compared: %s\n", n, reason.c_str());
}

class RealWorld : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access((kCorpus + "/oracle.txt").c_str(), R_OK) != 0)
            GTEST_SKIP() << "no real-world corpus at " << kCorpus;
        archives = read_oracle();
        ASSERT_GT(archives.size(), 200u);
        for (Archive &a : archives) {
            a.bytes = read_file(kCorpus + "/" + a.file);
            Directory d = read_directory(a.bytes);
            for (size_t i = 0; i < a.members.size(); i++) {
                Member &m = a.members[i];
                m.counted = i < d.entries_total;
                m.local_differs = i < d.local_differs.size() && d.local_differs[i];
                m.shares_data = i < d.shares_data.size() && d.shares_data[i];
                m.held = stub_name(m, i < d.made_by_version.size() ? d.made_by_version[i] : 0);
            }
        }
    }
    std::vector<Archive> archives;
};

TEST_F(RealWorld, TestModeAgreesWithZipfile)
{
    Tally t;
    for (const Archive &a : archives) {
        SCOPED_TRACE(a.file);
        Sandbox box;
        box.write_sfx("case", a.bytes);
        Command cmd = box.stub_command("case", {"-t"});
        cmd.timeout_ms = 30000;
        RunResult r = run(cmd);
        expect_clean_end(r);
        t.archives++;
        if (!a.opens) {
            t.refused++;
            continue;
        }
        std::map<std::string, size_t> wanted;
        for (const Member &m : a.members) {
            std::string line = expected_line(m);
            if (!m.counted) {
                t.skipped["beyond the end record's entry count, which the stub reads"]++;
            } else if (m.shares_data && line.compare(0, 12, "   skipping:") != 0) {
                EXPECT_GE(r.status, 2) << describe(r);
                // Named by its local name, which may not be the central one.
                EXPECT_TRUE(r.out.find(" overlaps another member; skipped\n") != std::string::npos ||
                            r.out.find(" runs into the central directory; skipped\n") !=
                                std::string::npos)
                    << m.name << describe(r);
                t.skipped["refused: its data overlap another entry's"]++;
            } else if (m.local_differs && (line.empty() || line == tested_ok(shown(m.held)))) {
                t.skipped["local header's method, CRC or size not the central one's"]++;
            } else if (line.empty()) {
                // Data that neither zipfile nor the lenient check could read
                // is an error here too.
                if (m.raw == "crc-bad" || m.raw.compare(0, 6, "error:") == 0) {
                    EXPECT_GE(r.status, 2) << m.name << ": " << m.raw << describe(r);
                    t.damaged++;
                } else {
                    t.skipped["zipfile: " + m.data.substr(0, m.data.find(':', 6)) +
                              ", lenient check: " + m.raw]++;
                }
            } else {
                wanted[line]++;
            }
        }
        for (const auto &[line, n] : wanted) {
            size_t seen = count_of(r.out, line);
            EXPECT_GE(seen, n) << "missing: " << line << describe(r);
            (line.compare(0, 12, "   skipping:") == 0 ? t.skipped_alike : t.agreed) +=
                std::min(seen, n);
        }
    }
    print_tally("test mode", t);
}

// A name that extraction writes under exactly its own bytes: no control
// bytes or DEL/0xFF that are dropped, no version suffix, no absolute or
// ".." path.
bool literal_name(const std::string &name)
{
    if (name.empty() || name[0] == '/')
        return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == 0xFF)
            return false;
    std::string last = name.substr(name.rfind('/', name.size() - 2) + 1);
    size_t semi = last.rfind(';');
    if (semi != std::string::npos && last.find_first_not_of("0123456789/", semi + 1) == std::string::npos)
        return false;
    std::string padded = "/" + (name.back() == '/' ? name.substr(0, name.size() - 1) : name) + "/";
    return padded.find("/../") == std::string::npos && padded.find("//") == std::string::npos;
}

size_t longest_component(const std::string &path)
{
    size_t longest = 0, start = 0;
    for (size_t s = path.find('/'); ; s = path.find('/', start)) {
        size_t end = s == std::string::npos ? path.size() : s;
        longest = std::max(longest, end - start);
        if (s == std::string::npos)
            return longest;
        start = s + 1;
    }
}

bool is_link(const Member &m)
{
    return m.host == 3 && (m.mode & 0170000) == 0120000 && m.size > 0;
}

TEST_F(RealWorld, ExtractionGivesTheBytesZipfileReads)
{
    Tally t;
    for (const Archive &a : archives) {
        SCOPED_TRACE(a.file);
        Sandbox box;
        box.write_sfx("case", a.bytes);
        box.mkdir("work");
        Command cmd = box.stub_command("../case", {"-o"});
        cmd.cwd = box.path("work");
        cmd.timeout_ms = 30000;
        RunResult r = run(cmd);
        expect_clean_end(r);
        t.archives++;
        // Only the program's own file and the extraction directory stand
        // beside each other.
        std::set<std::string> top;
        for (const TreeEntry &e : list_tree(box.dir()))
            if (e.path.find('/') == std::string::npos)
                top.insert(e.path);
        EXPECT_EQ(top, (std::set<std::string>{"case", "work"}));
        if (!a.opens) {
            t.refused++;
            continue;
        }

        // Paths that more than one member writes, or that stand below a
        // link or a file member, end as the last writer leaves them.
        std::map<std::string, size_t> uses;
        std::set<std::string> non_dirs;
        for (const Member &m : a.members) {
            std::string path = m.is_dir ? m.held.substr(0, m.held.size() - 1) : m.held;
            uses[path]++;
            if (!m.is_dir)
                non_dirs.insert(path);
        }
        auto below_non_dir = [&](const std::string &path) {
            for (size_t s = path.find('/'); s != std::string::npos; s = path.find('/', s + 1))
                if (non_dirs.count(path.substr(0, s)))
                    return true;
            return false;
        };

        std::vector<TreeEntry> tree = list_tree(box.path("work"));
        std::map<std::string, const TreeEntry *> at;
        for (const TreeEntry &e : tree)
            at[e.path] = &e;
        for (const Member &m : a.members) {
            if (expected_line(m) != tested_ok(shown(m.held)) || !m.counted || m.local_differs ||
                m.shares_data) {
                t.skipped["skipped, damaged or not compared in test mode"]++;
                continue;
            }
            if (!literal_name(m.held)) {
                t.skipped["name not written literally (filtered, versioned, absolute or ..)"]++;
                continue;
            }
            std::string path = m.is_dir ? m.held.substr(0, m.held.size() - 1) : m.held;
            if (longest_component(path) > 255) {
                t.skipped["a name component longer than the file system allows"]++;
                continue;
            }
            if (uses[path] > 1 || below_non_dir(path)) {
                t.skipped["path written by another member too"]++;
                continue;
            }
            SCOPED_TRACE(path);
            auto it = at.find(path);
            if (it == at.end()) {
                ADD_FAILURE() << "not extracted" << describe(r);
                continue;
            }
            const TreeEntry &e = *it->second;
            bool same;
            if (m.is_dir)
                same = e.type == 'd';
            else if (is_link(m))
                same = e.type == 'l' && crc_of(e.target) == m.crc;
            else
                // The lenient check found the declared size wrong for a few
                // members whose CRC is right; their bytes are what counts.
                same = e.type == 'f' && e.hash == m.crc &&
                       (m.raw == "ok-size-differs" || e.size == (int64_t)m.size);
            EXPECT_TRUE(same) << "type " << e.type << ", size " << e.size << ", crc " << std::hex
                              << e.hash << " (zipfile: size " << std::dec << m.size << ", crc "
                              << std::hex << m.crc << ")";
            if (same)
                t.agreed++;
        }
    }
    print_tally("extraction", t);
}

}  // namespace
