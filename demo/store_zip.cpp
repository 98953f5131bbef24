// store_zip ARCHIVE FOLDER: writes a ZIP archive of FOLDER with every member
// stored, its name starting with the folder's own name. It lets demo.sh
// make a self-extracting file on a machine that has only a compiler and
// CMake; karvex-pack, which deflates, needs Python.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "inflate/crc32.h"

// Builds the whole archive in memory and writes it at the end. collect fills a list of members
// with their contents, then one pass over it appends headers and data to zip and the matching
// directory entries to central, which are joined behind the data with the end record. Numbers are
// appended low byte first. Helpers that fail print a message and return 1, which callers pass up
// to become the exit status.
static void put16(std::string &s, unsigned v)
{
    s += char(v & 0xFF);
    s += char(v >> 8 & 0xFF);
}

static void put32(std::string &s, uint32_t v)
{
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// data holds a file's bytes or a link's target and stays empty for a folder, whose name ends in a
// slash. mode keeps the file type bits along with the permissions.
struct Member {
    std::string name;
    std::string data;
    uint32_t mode;
    time_t mtime;
};

static int fail(const char *what, const std::string &path)
{
    fprintf(stderr, "store_zip: %s %s\n", what, path.c_str());
    return 1;
}

static int read_all(const std::string &path, std::string &out)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return fail("cannot read", path);
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return 0;
}

// Folders before their contents, names in byte order at every level.
static int collect(const std::string &path, const std::string &name, std::vector<Member> &out)
{
    struct stat st;
    // lstat does not follow links, so a link is stored as itself and one pointing back up the tree
    // cannot make the recursion endless.
    if (lstat(path.c_str(), &st) != 0)
        return fail("cannot stat", path);
    Member m{name, "", uint32_t(st.st_mode), st.st_mtime};
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t k = readlink(path.c_str(), target, sizeof target);
        if (k < 0)
            return fail("cannot read the link", path);
        // readlink writes no terminating zero, so the length has to come from k.
        m.data.assign(target, size_t(k));
        out.push_back(m);
        return 0;
    }
    if (S_ISREG(st.st_mode)) {
        // Pushed first, so the contents are read straight into the stored member and not copied
        // with it.
        out.push_back(m);
        return read_all(path, out.back().data);
    }
    // Sockets, pipes and devices are left out without an error.
    if (!S_ISDIR(st.st_mode))
        return 0;
    m.name += '/';
    out.push_back(m);
    DIR *d = opendir(path.c_str());
    if (!d)
        return fail("cannot list", path);
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            names.push_back(e->d_name);
    // Closed before the recursion, so deep trees do not hold one open directory per level.
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &n : names)
        if (collect(path + "/" + n, name + "/" + n, out))
            return 1;
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: store_zip ARCHIVE FOLDER\n");
        return 2;
    }
    std::string folder = argv[2];
    // Without this, docs/ would give an empty member name. A lone slash is kept.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    size_t slash = folder.rfind('/');
    std::vector<Member> members;
    if (collect(folder, slash == std::string::npos ? folder : folder.substr(slash + 1), members))
        return 1;
    if (!get_crc_table())
        return fail("no memory for", "the CRC table");

    std::string zip, central;
    for (const Member &m : members) {
        const struct tm *t = localtime(&m.mtime);
        // The year since 1980 sits above 4 bits of month and 5 of day: 5 March 2024 is 44 << 9 | 3
        // << 5 | 5, or 0x5865. Earlier years cannot be expressed and become 1 January 1980, 0x21.
        unsigned date = t->tm_year < 80 ? 0x21 : (t->tm_year - 80) << 9 | (t->tm_mon + 1) << 5 | t->tm_mday;
        // Seconds are halved to fit 5 bits, so 31 is stored as 15.
        unsigned dtime = t->tm_hour << 11 | t->tm_min << 5 | t->tm_sec / 2;
        uint32_t crc = crc32(0, (const uint8_t *)m.data.data(), m.data.size());
        // An extended time-stamp block keeps the exact second.
        std::string extra;
        put16(extra, 0x5455);
        // Five bytes follow: a flag byte saying that a modification time is present, and the time
        // itself.
        put16(extra, 5);
        extra += char(1);
        put32(extra, uint32_t(m.mtime));
        std::string fields;  // shared by the local header and the directory entry
        put16(fields, 0);    // flags
        put16(fields, 0);    // stored
        put16(fields, dtime);
        put16(fields, date);
        put32(fields, crc);
        // Compressed and uncompressed size, equal because the data is stored.
        put32(fields, uint32_t(m.data.size()));
        put32(fields, uint32_t(m.data.size()));
        put16(fields, unsigned(m.name.size()));
        put16(fields, unsigned(extra.size()));

        // Taken before the local header is appended, since the directory entry must point at its
        // start.
        const uint32_t offset = uint32_t(zip.size());
        zip += "PK\3\4";
        put16(zip, 10);
        zip += fields + m.name + extra + m.data;

        central += "PK\1\2";
        put16(central, 3 << 8 | 20);  // made on Unix
        put16(central, 10);
        central += fields;
        put16(central, 0);  // comment length
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        // The upper half carries the Unix mode, type included, so an extractor can recreate links;
        // 0x10 is the DOS directory bit. A folder of mode 040755 gives 0x41ED0010.
        put32(central, m.mode << 16 | (S_ISDIR(m.mode) ? 0x10 : 0));
        put32(central, offset);
        central += m.name + extra;
    }
    std::string end = "PK\5\6";
    put32(end, 0);
    put16(end, unsigned(members.size()));
    put16(end, unsigned(members.size()));
    put32(end, uint32_t(central.size()));
    // The directory's offset, which equals the size of zip only until central is appended below.
    put32(end, uint32_t(zip.size()));
    put16(end, 0);
    zip += central + end;

    FILE *f = fopen(argv[1], "wb");
    // fclose is checked too, because buffered bytes may fail to reach the disk only then.
    if (!f || fwrite(zip.data(), 1, zip.size(), f) != zip.size() || fclose(f) != 0)
        return fail("cannot write", argv[1]);
    return 0;
}
