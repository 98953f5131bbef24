// A run with no options over a real tree: a few thousand files in nested
// directories, with links and assorted modes and times, archived from disk
// the way an archiver walks a tree, must come back identical.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "support/extract_box.h"
#include "support/runner.h"
#include "support/texts.h"
#include "support/zip_writer.h"

using namespace kvt;

namespace {

const unsigned kFileModes[] = {0644, 0644, 0644, 0755, 0600, 0444, 0640, 0700, 0664, 04755, 0750};
const unsigned kDirModes[] = {0755, 0755, 0750, 0700, 0555, 0775};

std::string content_for(std::mt19937 &rng, int kind)
{
    std::uniform_int_distribution<int> byte(0, 255);
    std::string s;
    switch (kind) {
    case 0:  // empty
        break;
    case 1: {  // lines of text
        int lines = std::uniform_int_distribution<int>(1, 200)(rng);
        for (int i = 0; i < lines; i++)
            s += "line " + std::to_string(i) + " of some text, value " +
                 std::to_string(rng() % 100000) + "\n";
        break;
    }
    case 2: {  // random bytes: Deflate falls back to stored blocks
        size_t n = std::uniform_int_distribution<size_t>(1, 5000)(rng);
        for (size_t i = 0; i < n; i++)
            s += char(byte(rng));
        break;
    }
    case 3: {  // repeats at long distances
        std::string unit;
        for (int i = 0; i < 700; i++)
            unit += char('a' + rng() % 26);
        size_t n = std::uniform_int_distribution<size_t>(1000, 120000)(rng);
        while (s.size() < n)
            s += unit.substr(rng() % 100, 300 + rng() % 400) + char(byte(rng));
        s.resize(n);
        break;
    }
    default:  // a few short bytes
        s = std::string(1 + rng() % 40, char('A' + rng() % 26));
    }
    return s;
}

struct Source {
    struct Item {
        std::string path;
        char type;            // 'd', 'f' or 'l'
        unsigned mode = 0;
        std::string content;  // of a file, or a link's target
        int64_t mtime = 0, atime = 0;
    };
    std::vector<Item> items;  // in creation order: every directory before its contents
};

// Makes the tree under root and returns what it holds. Modes and times
// are set last, deepest first, so that filling a directory changes neither.
Source make_tree(const std::string &root, unsigned seed)
{
    std::mt19937 rng(seed);
    Source src;
    std::vector<std::string> dirs = {""};
    for (int i = 0; i < 90; i++) {
        const std::string &parent = dirs[rng() % dirs.size()];
        if (std::count(parent.begin(), parent.end(), '/') >= 5)
            continue;
        std::string path = (parent.empty() ? "" : parent + "/") + "dir" + std::to_string(i);
        dirs.push_back(path);
        Source::Item d{path, 'd', kDirModes[rng() % std::size(kDirModes)], "", 0, 0};
        src.items.push_back(d);
    }
    std::uniform_int_distribution<int64_t> when(utc_time(1985, 1, 1, 0, 0, 0),
                                                utc_time(2037, 12, 31, 0, 0, 0));
    for (int i = 0; i < 3000; i++) {
        const std::string &dir = dirs[rng() % dirs.size()];
        std::string path = (dir.empty() ? "" : dir + "/") + "file" + std::to_string(i);
        int kind = int(rng() % 10);
        kind = kind < 1 ? 0 : kind < 5 ? 1 : kind < 7 ? 2 : kind < 8 ? 3 : 4;
        if (i % 10 == 3)
            path += ".txt";
        Source::Item f{path, 'f', kFileModes[rng() % std::size(kFileModes)],
                       content_for(rng, kind), when(rng), when(rng)};
        src.items.push_back(f);
    }
    const char *targets[] = {"file7", "../dir3", ".", "missing-target", "/nonexistent/absolute",
                             "dir2/file100", "../../somewhere/else"};
    for (int i = 0; i < 60; i++) {
        const std::string &dir = dirs[rng() % dirs.size()];
        std::string path = (dir.empty() ? "" : dir + "/") + "link" + std::to_string(i);
        Source::Item l{path, 'l', 0777, targets[rng() % std::size(targets)], 0, 0};
        src.items.push_back(l);
    }

    for (const Source::Item &it : src.items) {
        const std::string full = root + "/" + it.path;
        if (it.type == 'd') {
            if (mkdir(full.c_str(), 0700) != 0)
                throw std::runtime_error("mkdir " + full);
        } else if (it.type == 'f') {
            write_file(full, it.content, 0600);
        } else if (symlink(it.content.c_str(), full.c_str()) != 0) {
            throw std::runtime_error("symlink " + full);
        }
    }
    for (Source::Item &it : src.items) {
        if (it.type != 'f')
            continue;
        // Half the files get even seconds only, which the DOS stamp alone
        // can carry.
        if (rng() % 2)
            it.mtime &= ~int64_t(1);
        chmod((root + "/" + it.path).c_str(), it.mode);
        set_times(root + "/" + it.path, it.atime, it.mtime);
    }
    std::vector<Source::Item *> by_depth;
    for (Source::Item &it : src.items)
        if (it.type == 'd')
            by_depth.push_back(&it);
    std::sort(by_depth.begin(), by_depth.end(),
              [](const Source::Item *a, const Source::Item *b) { return a->path > b->path; });
    for (Source::Item *d : by_depth) {
        d->mtime = when(rng);
        d->atime = d->mtime;
        set_times(root + "/" + d->path, d->atime, d->mtime);
        chmod((root + "/" + d->path).c_str(), d->mode);
    }
    return src;
}

uint16_t dos_date_of(int64_t t)
{
    time_t tt = time_t(t);
    tm u;
    gmtime_r(&tt, &u);
    return dos_date(u.tm_year + 1900, u.tm_mon + 1, u.tm_mday);
}

uint16_t dos_time_of(int64_t t)
{
    time_t tt = time_t(t);
    tm u;
    gmtime_r(&tt, &u);
    return dos_time(u.tm_hour, u.tm_min, u.tm_sec);
}

// Walks the tree from disk, parents before children, the way an archiver
// does, and returns the archive and the progress the stub should show.
ZipWriter archive_tree(const std::string &root, std::string *progress_out)
{
    ZipWriter z;
    std::mt19937 rng(7);
    std::vector<std::string> pending = {""};
    std::string shown;
    while (!pending.empty()) {
        std::string dir = pending.back();
        pending.pop_back();
        std::vector<TreeEntry> here;
        for (const TreeEntry &t : list_tree(dir.empty() ? root : root + "/" + dir))
            if (t.path.find('/') == std::string::npos)
                here.push_back(t);
        std::vector<std::string> subdirs;
        for (const TreeEntry &t : here) {
            const std::string path = dir.empty() ? t.path : dir + "/" + t.path;
            struct stat st = lstat_of(root + "/" + path);
            if (t.type == 'd') {
                ZipEntry &e = z.add_dir(path + "/").unix_mode(040000 | t.mode);
                e.extra = extra_timestamp(3, {uint32_t(st.st_mtime), uint32_t(st.st_atime)});
                e.mod_date = dos_date_of(st.st_mtime);
                e.mod_time = dos_time_of(st.st_mtime);
                shown += "   creating: " + path + "/\n";
                subdirs.push_back(path);
            } else if (t.type == 'l') {
                z.add(path, t.target).unix_mode(0120777);
                shown += kvt::progress("link", path) + "-> " + t.target + " \n";
            } else {
                ZipEntry &e = z.add(path, read_file(root + "/" + path)).unix_mode(0100000 | t.mode);
                e.mod_date = dos_date_of(st.st_mtime);
                e.mod_time = dos_time_of(st.st_mtime);
                // Odd seconds need the time-stamp block; some even ones
                // go without, as from an archiver that writes none.
                if (st.st_mtime % 2 || rng() % 3)
                    e.extra = extra_timestamp(rng() % 2 ? 1 : 3,
                                              {uint32_t(st.st_mtime), uint32_t(st.st_atime)});
                if (!e.content.empty() && rng() % 5) {
                    e.deflate(int(1 + rng() % 9));
                    shown += kvt::progress("inflat", path) + "\n";
                } else {
                    shown += extracted(path);
                }
            }
        }
        std::reverse(subdirs.begin(), subdirs.end());
        pending.insert(pending.end(), subdirs.begin(), subdirs.end());
    }
    *progress_out = shown;
    return z;
}

// Links get no time of their own on extraction: their times are left out.
std::vector<std::string> comparable(std::vector<TreeEntry> tree)
{
    std::vector<std::string> lines;
    for (TreeEntry &t : tree) {
        if (t.type == 'l')
            t.mtime = 0;
        lines.push_back(format_tree({t}, true));
    }
    return lines;
}

TEST(Tree, RunWithoutOptionsRebuildsTheTree)
{
    Sandbox src;
    const Source made = make_tree(src.dir(), 2024);
    std::string shown;
    ZipWriter z = archive_tree(src.dir(), &shown);
    ASSERT_EQ(z.size(), made.items.size());

    ExtractBox box(z.bytes());
    RunResult r = box.run();
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
    EXPECT_EQ(r.err.substr(0, 2000), "");
    EXPECT_TRUE(r.out == banner() + shown) << "stdout differs; starts with\n" << r.out.substr(0, 2000);

    const std::vector<std::string> want = comparable(list_tree(src.dir()));
    const std::vector<std::string> got = comparable(list_tree(box.out_dir()));
    EXPECT_EQ(got.size(), want.size());
    int shown_diffs = 0;
    for (size_t i = 0; i < std::max(want.size(), got.size()) && shown_diffs < 10; i++) {
        const std::string w = i < want.size() ? want[i] : "(none)\n";
        const std::string g = i < got.size() ? got[i] : "(none)\n";
        if (w != g) {
            ADD_FAILURE() << "entry " << i << "\n  source:    " << w << "  extracted: " << g;
            shown_diffs++;
        }
    }

    // The listing holds everything made, so the comparison covered it all.
    EXPECT_EQ(want.size(), made.items.size());
}

}  // namespace
