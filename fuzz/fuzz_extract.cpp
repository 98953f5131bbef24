// The whole program over an arbitrary file in extraction mode, inside a
// fresh directory three levels below the fuzzing root. Afterwards nothing
// may have been created, changed or removed outside that directory: the
// root, the two levels between and the program's own file must be exactly
// as before. When the run says every member was sound (status 0, no text
// conversion), every file it made holds bytes whose CRC-32 a header of the
// input states: nothing it wrote is another member's or made up. The
// input's size picks the options.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

struct mode {
    const char *args[3];
    int nargs;
    bool converts;
};

static const mode modes[] = {
    {{}, 0, false},            // every question meets end of input
    {{"-o"}, 1, false},        // replace without asking
    {{"-o", "-j"}, 2, false},  // everything into one directory
    {{"-n", "-a"}, 2, true},   // never replace, convert text members
};

// Every CRC-32 that a local header or a central entry of the input could
// state, found by their signatures wherever they stand.
static std::set<uint32_t> stated_crcs(const uint8_t *data, size_t size)
{
    std::set<uint32_t> crcs;
    for (size_t i = 0; i + 20 <= size; i++) {
        if (data[i] != 'P' || data[i + 1] != 'K')
            continue;
        size_t at = data[i + 2] == 3 && data[i + 3] == 4   ? i + 14
                    : data[i + 2] == 1 && data[i + 3] == 2 ? i + 16
                                                           : 0;
        if (at)
            crcs.insert(data[at] | data[at + 1] << 8 | data[at + 2] << 16 |
                        (uint32_t)data[at + 3] << 24);
    }
    return crcs;
}

static uint32_t crc_of_file(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0 && chmod(path.c_str(), 0600) == 0)
        fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0)
        abort();
    uLong crc = crc32(0, nullptr, 0);
    unsigned char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        crc = crc32(crc, buf, (uInt)n);
    close(fd);
    return (uint32_t)crc;
}

// Aborts when a regular file below dir holds bytes whose CRC no header
// states.
static void check_contents(const std::string &dir, const std::set<uint32_t> &crcs)
{
    DIR *d = opendir(dir.c_str());
    if (!d && chmod(dir.c_str(), 0700) == 0)
        d = opendir(dir.c_str());
    if (!d)
        abort();
    while (dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        std::string full = dir + "/" + e->d_name;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0)
            abort();
        if (S_ISDIR(st.st_mode)) {
            check_contents(full, crcs);
        } else if (S_ISREG(st.st_mode) && !crcs.count(crc_of_file(full))) {
            fprintf(stderr, "%s holds bytes of no stated CRC\n", full.c_str());
            abort();
        }
    }
    closedir(d);
}

static std::string path_of(const char *rel)
{
    return std::string(fuzz_root()) + "/" + rel;
}

// The sorted entry names of a directory, each with its type and size.
static std::string listing(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return "(gone)";
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st;
        std::string full = dir + "/" + e->d_name;
        if (lstat(full.c_str(), &st) != 0)
            abort();
        // A directory's size follows its entries; only a file's size counts.
        std::string line = std::string(e->d_name) + " " + std::to_string(st.st_mode);
        if (!S_ISDIR(st.st_mode))
            line += " " + std::to_string(st.st_size);
        names.push_back(line);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    std::string all;
    for (const std::string &n : names)
        all += n + "\n";
    return all;
}

static std::string outside_state()
{
    return listing(fuzz_root()) + "|" + listing(path_of("in")) + "|" + listing(path_of("a")) + "|" +
           listing(path_of("a/b"));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::string self, work, before;
    if (self.empty()) {
        mkdir(path_of("in").c_str(), 0755);
        mkdir(path_of("a").c_str(), 0755);
        mkdir(path_of("a/b").c_str(), 0755);
        self = path_of("in/self");
        work = path_of("a/b/work");
    }
    put_file(self.c_str(), data, size);
    if (mkdir(work.c_str(), 0755) != 0 || chdir(work.c_str()) != 0)
        abort();
    before = outside_state();

    const mode &m = modes[size % (sizeof modes / sizeof modes[0])];
    int status = run_program(self.c_str(), m.args, m.nargs);

    if (chdir(fuzz_root()) != 0)
        abort();
    struct stat st;
    if (lstat(work.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "the extraction directory was replaced\n");
        abort();
    }
    if (outside_state() != before) {
        fprintf(stderr, "something changed outside the extraction directory:\n%s\n----\n%s\n",
                before.c_str(), outside_state().c_str());
        abort();
    }
    std::string after(size, '\0');
    FILE *f = fopen(self.c_str(), "rb");
    if (!f || fread(&after[0], 1, size, f) != size || fgetc(f) != EOF ||
        (size && memcmp(after.data(), data, size) != 0)) {
        fprintf(stderr, "the program's own file was changed\n");
        abort();
    }
    fclose(f);
    if (status == 0 && !m.converts)
        check_contents(work, stated_crcs(data, size));
    remove_tree(work.c_str());
    return 0;
}
