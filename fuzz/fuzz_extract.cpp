// The whole program over an arbitrary file in extraction mode, inside a
// fresh directory three levels below the fuzzing root. Afterwards nothing
// may have been created, changed or removed outside that directory: the
// root, the two levels between and the program's own file must be exactly
// as before. The input's size picks the options.
#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"

struct mode {
    const char *args[3];
    int nargs;
};

static const mode modes[] = {
    {{}, 0},             // every question meets end of input
    {{"-o"}, 1},         // replace without asking
    {{"-o", "-j"}, 2},   // everything into one directory
    {{"-n", "-a"}, 2},   // never replace, convert text members
};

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
    return listing(fuzz_root()) + "|" + listing(path_of("in")) + "|" + listing(path_of("a")) +
           "|" + listing(path_of("a/b"));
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
    run_program(self.c_str(), m.args, m.nargs);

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
    remove_tree(work.c_str());
    return 0;
}
