/* The benchmark harnesses' view of an archive: read whole into memory, its
 * central directory walked member by member. Plain C, for the C and the
 * C++ harness alike. */
#ifndef KARVEX_BENCH_ZIP_WALK_H
#define KARVEX_BENCH_ZIP_WALK_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct zip_member {
    unsigned method;
    uint32_t crc;
    const unsigned char *data; /* the compressed bytes */
    uint32_t csize, usize;
};

struct zip_walk {
    unsigned char *archive;
    size_t size;
    const unsigned char *next_entry;
    unsigned left;
};

static unsigned zw_get16(const unsigned char *p)
{
    return p[0] | p[1] << 8;
}
static uint32_t zw_get32(const unsigned char *p)
{
    return zw_get16(p) | (uint32_t)zw_get16(p + 2) << 16;
}

static void zw_die(const char *what)
{
    fprintf(stderr, "zip_walk: %s\n", what);
    exit(2);
}

/* Reads the archive and finds its central directory. */
static void zw_open(struct zip_walk *w, const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        zw_die("cannot open the archive");
    fseek(f, 0, SEEK_END);
    w->size = (size_t)ftell(f);
    fseek(f, 0, SEEK_SET);
    w->archive = (unsigned char *)malloc(w->size);
    if (!w->archive || fread(w->archive, 1, w->size, f) != w->size)
        zw_die("cannot read the archive");
    fclose(f);
    size_t e = w->size - 22;
    while (e > 0 && memcmp(w->archive + e, "PK\5\6", 4) != 0)
        e--;
    if (memcmp(w->archive + e, "PK\5\6", 4) != 0)
        zw_die("no end record");
    w->left = zw_get16(w->archive + e + 10);
    w->next_entry = w->archive + zw_get32(w->archive + e + 16);
}

/* The next member, or 0 after the last. */
static int zw_next(struct zip_walk *w, struct zip_member *m)
{
    if (w->left == 0)
        return 0;
    w->left--;
    const unsigned char *p = w->next_entry;
    if (memcmp(p, "PK\1\2", 4) != 0)
        zw_die("bad central entry");
    m->method = zw_get16(p + 10);
    m->crc = zw_get32(p + 16);
    m->csize = zw_get32(p + 20);
    m->usize = zw_get32(p + 24);
    const unsigned char *local = w->archive + zw_get32(p + 42);
    m->data = local + 30 + zw_get16(local + 26) + zw_get16(local + 28);
    w->next_entry = p + 46 + zw_get16(p + 28) + zw_get16(p + 30) + zw_get16(p + 32);
    return 1;
}

#endif
