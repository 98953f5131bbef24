/* The LZMA harnesses' common part: an archive read whole into memory and
 * its members walked through the central directory, each handed over with
 * its bytes, sizes, CRC, method and flags. No ZIP64: the benchmark archive
 * needs none. */
#ifndef KARVEX_BENCH_ZIP_MEMBERS_H
#define KARVEX_BENCH_ZIP_MEMBERS_H

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

struct zip_member {
    const unsigned char *data;
    uint32_t csize, usize, crc;
    unsigned method, flags;
};

static unsigned zm_get16(const unsigned char *p) { return p[0] | p[1] << 8; }
static uint32_t zm_get32(const unsigned char *p)
{
    return zm_get16(p) | (uint32_t)zm_get16(p + 2) << 16;
}

static void zm_die(const char *prog, const char *what)
{
    fprintf(stderr, "%s: %s\n", prog, what);
    exit(2);
}

/* The whole file in memory. */
static unsigned char *zm_load(const char *prog, const char *path, size_t *size)
{
    int fd = open(path, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        zm_die(prog, "cannot open the archive");
    unsigned char *buf = (unsigned char *)malloc(st.st_size ? st.st_size : 1);
    size_t got = 0;
    while (got < (size_t)st.st_size) {
        ssize_t n = read(fd, buf + got, st.st_size - got);
        if (n <= 0)
            zm_die(prog, "short read");
        got += n;
    }
    close(fd);
    *size = got;
    return buf;
}

/* Calls each(member, arg) for every member; returns the sum of its results. */
static int zm_walk(const char *prog, const unsigned char *zip, size_t size,
                   int (*each)(const struct zip_member *, void *), void *arg)
{
    size_t e = size < 22 ? 0 : size - 22;
    while (e > 0 && memcmp(zip + e, "PK\5\6", 4) != 0)
        e--;
    if (memcmp(zip + e, "PK\5\6", 4) != 0)
        zm_die(prog, "no end record");
    unsigned entries = zm_get16(zip + e + 10);
    const unsigned char *p = zip + zm_get32(zip + e + 16);
    int bad = 0;
    for (unsigned i = 0; i < entries; i++) {
        if (memcmp(p, "PK\1\2", 4) != 0)
            zm_die(prog, "bad central entry");
        struct zip_member m;
        m.flags = zm_get16(p + 8);
        m.method = zm_get16(p + 10);
        m.crc = zm_get32(p + 16);
        m.csize = zm_get32(p + 20);
        m.usize = zm_get32(p + 24);
        const unsigned char *local = zip + zm_get32(p + 42);
        m.data = local + 30 + zm_get16(local + 26) + zm_get16(local + 28);
        p += 46 + zm_get16(p + 28) + zm_get16(p + 30) + zm_get16(p + 32);
        bad += each(&m, arg);
    }
    return bad;
}

#endif
