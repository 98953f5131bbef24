// One CPU against all of them, on archives generated from the input: the
// program runs twice in the same fresh directory, pinned to one CPU and
// then on every CPU it may use, and both runs must give the same status,
// the same standard output and standard error byte for byte, and the same
// tree (names, types, modes, sizes, contents, link targets, times). The
// product is built here with workers for every archive, so the second run
// takes the parallel path.
//
// The input is a recipe: an option set, then members (kind, a name from a
// small pool so that names meet again and files meet directories, size,
// contents, time), then byte changes to the finished archive.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"

struct mode {
    const char *args[4];
    int nargs;
};

static const mode modes[] = {
    {{}, 0},          {{"-t"}, 1},        {{"-o"}, 1},          {{"-q"}, 1},
    {{"-qq", "-o"}, 2}, {{"-a", "-o"}, 2}, {{"-j", "-o"}, 2},   {{"-n"}, 1},
    {{"-u", "-o"}, 2}, {{"-tq"}, 1},       {{"-o", "-x", "*3*"}, 3}, {{"-f"}, 1},
};

static const char *const names[] = {
    "f1", "f2", "d1/", "d1/f3", "d1/f4", "d1/d2/", "d1/d2/f5", "d3/f6", "f1/f7", "d1", "l1", "d3/",
};

// A byte source over the input that gives zeros once it runs out.
struct reader {
    const uint8_t *p, *end;
    unsigned byte() { return p < end ? *p++ : 0; }
    unsigned word() { return byte() | byte() << 8; }
};

static void put16(std::string &s, unsigned v)
{
    s += (char)(v & 0xFF);
    s += (char)(v >> 8 & 0xFF);
}

static void put32(std::string &s, uint32_t v)
{
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

static std::string deflated(const std::string &data)
{
    z_stream z = {};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = (Bytef *)data.data();
    z.avail_in = (uInt)data.size();
    z.next_out = (Bytef *)&out[0];
    z.avail_out = (uInt)out.size();
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Up to 24 members, then up to 8 changed bytes.
static std::string archive_from(reader &in)
{
    std::string local, central;
    unsigned count = in.byte() % 25;
    for (unsigned i = 0; i < count; i++) {
        unsigned kind = in.byte();
        std::string name = names[in.byte() % (sizeof names / sizeof names[0])];
        unsigned size = in.word() % 40000;
        unsigned seed = in.byte();
        unsigned dos_time = in.word(), dos_date = (in.byte() % 40 + 1) << 9 | 0x21;
        std::string data;
        uint32_t attr = 0100644;
        if (name.back() == '/') {
            attr = 040755;
        } else if (kind % 7 == 0) {
            attr = 0120777;
            data = kind & 8 ? "f2" : "d1/f3";
        } else {
            // Text from a few words, so that deflate finds matches.
            static const char *const words[] = {"zip ", "member ", "window ", "\r\n", "\n", "a"};
            while (data.size() < size)
                data += words[(seed = seed * 1103515245 + 12345) >> 16 & 3 ? seed % 3 : seed % 6];
            data.resize(size);
            if (kind & 16)
                attr = 0100755;
        }
        int deflate_it = kind & 1 && !data.empty();
        std::string body = deflate_it ? deflated(data) : data;
        uint32_t crc = (uint32_t)crc32(0, (const Bytef *)data.data(), (uInt)data.size());
        uint32_t offset = (uint32_t)local.size();
        auto header = [&](std::string &s, int is_central) {
            put32(s, is_central ? 0x02014b50 : 0x04034b50);
            if (is_central)
                put16(s, 3 << 8 | 20);
            put16(s, 20);
            put16(s, 0);
            put16(s, deflate_it ? 8 : 0);
            put16(s, dos_time);
            put16(s, dos_date);
            put32(s, crc);
            put32(s, (uint32_t)body.size());
            put32(s, (uint32_t)data.size());
            put16(s, (unsigned)name.size());
            put16(s, 0);
            if (is_central) {
                put16(s, 0);
                put16(s, 0);
                put16(s, kind & 32 ? 1 : 0);  // the text flag, for -a
                put32(s, attr << 16);
                put32(s, offset);
            }
            s += name;
        };
        header(local, 0);
        local += body;
        header(central, 1);
    }
    std::string zip = local + central;
    put32(zip, 0x06054b50);
    put32(zip, 0);
    put16(zip, count);
    put16(zip, count);
    put32(zip, (uint32_t)central.size());
    put32(zip, (uint32_t)local.size());
    put16(zip, 0);
    for (unsigned n = in.byte() % 9; n > 0 && !zip.empty(); n--) {
        unsigned at = (in.byte() << 16 | in.word()) % zip.size();
        zip[at] = (char)(zip[at] ^ (in.byte() | 1));
    }
    return zip;
}

// Every entry below dir, sorted: type and mode, size, contents or link
// target, and the modification time where the run set one from the archive
// (links, and directories the run made but did not stamp, have the time of
// the run).
static void list_tree(const std::string &dir, const std::string &rel, time_t started,
                      std::vector<std::string> &out)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    std::vector<std::string> entries;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            entries.push_back(e->d_name);
    closedir(d);
    std::sort(entries.begin(), entries.end());
    for (const std::string &n : entries) {
        std::string full = dir + "/" + n, name = rel + n;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0)
            abort();
        std::string line = name + " " + std::to_string(st.st_mode) + " " +
                           std::to_string(S_ISDIR(st.st_mode) ? 0 : st.st_size);
        if (S_ISREG(st.st_mode) || st.st_mtime < started - 3600)
            line += " " + std::to_string(st.st_mtime);
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            ssize_t k = readlink(full.c_str(), target, sizeof target);
            line += " -> " + std::string(target, k > 0 ? (size_t)k : 0);
        } else if (S_ISREG(st.st_mode)) {
            FILE *f = fopen(full.c_str(), "rb");
            std::string bytes(st.st_size, '\0');
            if (!f || fread(&bytes[0], 1, bytes.size(), f) != bytes.size())
                abort();
            fclose(f);
            line += " " + bytes;
        }
        out.push_back(line);
        if (S_ISDIR(st.st_mode)) {
            chmod(full.c_str(), 0700);
            list_tree(full, name + "/", started, out);
        }
    }
}

static std::string read_all(int fd)
{
    std::string s(lseek(fd, 0, SEEK_END), '\0');
    if (pread(fd, &s[0], s.size(), 0) != (ssize_t)s.size())
        abort();
    return s;
}

struct outcome {
    int status;
    std::string out, err;
    std::vector<std::string> tree;
    bool operator==(const outcome &o) const
    {
        return status == o.status && out == o.out && err == o.err && tree == o.tree;
    }
};

static outcome run_on(const cpu_set_t *cpus, const char *self, const std::string &work,
                      const mode &m)
{
    if (sched_setaffinity(0, sizeof *cpus, cpus) != 0)
        abort();
    if (mkdir(work.c_str(), 0755) != 0 || chdir(work.c_str()) != 0)
        abort();
    fflush(stdout);
    fflush(stderr);
    int saved_out = dup(1), saved_err = dup(2);
    int out = memfd_create("out", 0), err = memfd_create("err", 0);
    dup2(out, 1);
    dup2(err, 2);
    time_t started = time(nullptr);
    outcome o;
    o.status = run_program(self, m.args, m.nargs);
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    o.out = read_all(out);
    o.err = read_all(err);
    close(out);
    close(err);
    if (chdir(fuzz_root()) != 0)
        abort();
    list_tree(work, "", started, o.tree);
    remove_tree(work.c_str());
    return o;
}

static void print(const char *label, const outcome &o)
{
    fprintf(stderr, "---- %s: status %d\nstdout:\n%s\nstderr:\n%s\ntree:\n", label, o.status,
            o.out.c_str(), o.err.c_str());
    for (const std::string &line : o.tree)
        fprintf(stderr, "  %.200s\n", line.c_str());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static cpu_set_t all, one;
    static char self[PATH_MAX];
    static std::string work;
    if (!self[0]) {
        snprintf(self, sizeof self, "%s/self", fuzz_root());
        work = std::string(fuzz_root()) + "/work";
        if (sched_getaffinity(0, sizeof all, &all) != 0)
            abort();
        CPU_ZERO(&one);
        for (int c = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &all)) {
                CPU_SET(c, &one);
                break;
            }
    }
    reader in = {data, data + size};
    const mode &m = modes[in.byte() % (sizeof modes / sizeof modes[0])];
    std::string zip = archive_from(in);
    put_file(self, (const uint8_t *)zip.data(), zip.size());

    outcome a = run_on(&one, self, work, m);
    outcome b = run_on(&all, self, work, m);
    if (!(a == b)) {
        print("one CPU", a);
        print("every CPU", b);
        abort();
    }
    return 0;
}
