/* The benchmark's baseline: what a plain zlib-based extractor does.
 *
 *   zlib_baseline test ARCHIVE [PREFIX]     inflate and CRC-check every member
 *   zlib_baseline extract ARCHIVE [PREFIX]  the same, writing each member
 *                                           below the current directory (open,
 *                                           write, close) and creating its
 *                                           directories
 *
 * With PREFIX, only the members whose names start with it.
 *
 * It walks the central directory, reads each local header for the data
 * offset, and decodes stored and deflated members. Exit status 1 when a
 * member fails.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

/* Streams each selected member through two fixed buffers, so memory use does not grow with a
   member's size. main locates the end record, loads the central directory in one read and steps
   through it, taking each data offset from the local header. Every archive read goes through
   read_at with an explicit offset. One z_stream serves all members. A member that fails to decode
   sets bad and the walk goes on, while die stops the run with status 2. */
enum { IN_SIZE = 65536, OUT_SIZE = 32768 };

static unsigned get16(const unsigned char *p) { return p[0] | p[1] << 8; }
/* The cast comes before the shift, so a high half of 0x8000 or more does not reach the sign bit of
   an int. */
static uint32_t get32(const unsigned char *p) { return get16(p) | (uint32_t)get16(p + 2) << 16; }

static void die(const char *what)
{
    fprintf(stderr, "zlib_baseline: %s\n", what);
    exit(2);
}

/* An offset past the end of the file gives fewer bytes than asked for and ends the run here, so
   callers need no result check. */
static void read_at(int fd, void *buf, size_t n, off_t at)
{
    if (pread(fd, buf, n, at) != (ssize_t)n)
        die("short read");
}

/* Creates the directories of path, remembering the last one made. */
static void make_parents(const char *path)
{
    /* Static, so it starts empty and lasts between calls: consecutive members of one directory
       cost a comparison and no mkdir. */
    static char last[4096];
    const char *slash = strrchr(path, '/');
    if (!slash)
        return;
    size_t n = (size_t)(slash - path);
    if (n == strlen(last) && memcmp(last, path, n) == 0)
        return;
    char dir[4096];
    memcpy(dir, path, n);
    dir[n] = 0;
    /* Starts at the second character, so a leading slash never yields an empty path. For
       a/b/c.txt, dir is a/b: the loop makes a, and the mkdir after it makes a/b. EEXIST is fine,
       since an earlier member may have made the directory. */
    for (char *p = dir + 1; *p; p++)
        if (*p == '/') {
            *p = 0;
            if (mkdir(dir, 0755) != 0 && errno != EEXIST)
                die("mkdir");
            *p = '/';
        }
    if (mkdir(dir, 0755) != 0 && errno != EEXIST)
        die("mkdir");
    memcpy(last, dir, n + 1);
}

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4)
        die("usage: zlib_baseline test|extract ARCHIVE [PREFIX]");
    const char *prefix = argc == 4 ? argv[3] : "";
    int extract = strcmp(argv[1], "extract") == 0;
    int fd = open(argv[2], O_RDONLY);
    if (fd < 0)
        die("cannot open the archive");
    struct stat st;
    fstat(fd, &st);

    /* The end record, searched backwards. */
    off_t tail = st.st_size < 66000 ? st.st_size : 66000;
    /* An end record is 22 bytes plus a comment of at most 65535, 65557 in all, so a tail of 66000
       bytes can hold it. */
    unsigned char *t = malloc(tail);
    read_at(fd, t, tail, st.st_size - tail);
    /* The last place a whole record fits. For a file under 22 bytes this is negative, the loop
       does not run and the check below ends the run. */
    off_t e = tail - 22;
    while (e >= 0 && memcmp(t + e, "PK\5\6", 4) != 0)
        e--;
    if (e < 0)
        die("no end record");
    unsigned entries = get16(t + e + 10);
    uint32_t cd_size = get32(t + e + 12);
    uint32_t cd_offset = get32(t + e + 16);
    free(t);

    unsigned char *cd = malloc(cd_size);
    read_at(fd, cd, cd_size, cd_offset);
    unsigned char *in = malloc(IN_SIZE), *out = malloc(OUT_SIZE);
    z_stream z;
    memset(&z, 0, sizeof z);
    /* Negative window bits select raw Deflate, as ZIP members carry no zlib header or trailer. */
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
        die("inflateInit2");

    int bad = 0;
    const unsigned char *p = cd;
    for (unsigned i = 0; i < entries; i++) {
        if (memcmp(p, "PK\1\2", 4) != 0)
            die("bad central entry");
        unsigned method = get16(p + 10);
        uint32_t crc = get32(p + 16), csize = get32(p + 20);
        unsigned nlen = get16(p + 28), xlen = get16(p + 30), clen = get16(p + 32);
        uint32_t local = get32(p + 42);
        char name[4096];
        memcpy(name, p + 46, nlen);
        name[nlen] = 0;
        /* Advances before any continue below, so a skipped member still leaves p on the next
           entry. */
        p += 46 + nlen + xlen + clen;
        if (strncmp(name, prefix, strlen(prefix)) != 0)
            continue;

        unsigned char lh[30];
        read_at(fd, lh, 30, local);
        /* The lengths come from the local header because its extra field may differ from the
           central one. A header at 100 with a 5-byte name and 9 extra bytes puts the data at 144. */
        off_t at = local + 30 + get16(lh + 26) + get16(lh + 28);
        int is_dir = nlen > 0 && name[nlen - 1] == '/';
        int out_fd = -1;
        if (extract) {
            /* For a directory entry such as a/b/ the last slash is the final character, so this
               call makes a/b itself and nothing is left to open. */
            make_parents(name);
            if (is_dir)
                continue;
            out_fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out_fd < 0)
                die("cannot create a member");
        } else if (is_dir) {
            continue;
        }

        uint32_t c = 0;
        uint32_t left = csize;
        int done = 0;
        if (method == 8)
            inflateReset(&z);
        while (!done) {
            unsigned n = left < IN_SIZE ? left : IN_SIZE;
            if (n)
                read_at(fd, in, n, at);
            at += n;
            left -= n;
            if (method == 0) {
                c = crc32(c, in, n);
                if (out_fd >= 0 && write(out_fd, in, n) != (ssize_t)n)
                    die("write");
                /* An empty stored member finishes on its first pass, with c still 0. */
                done = left == 0;
                continue;
            }
            z.next_in = in;
            z.avail_in = n;
            do {
                z.next_out = out;
                z.avail_out = OUT_SIZE;
                int r = inflate(&z, Z_NO_FLUSH);
                unsigned got = OUT_SIZE - z.avail_out;
                c = crc32(c, out, got);
                if (out_fd >= 0 && write(out_fd, out, got) != (ssize_t)got)
                    die("write");
                if (r == Z_STREAM_END) {
                    done = 1;
                    break;
                }
                if (r != Z_OK && r != Z_BUF_ERROR) {
                    bad = done = 1;
                    break;
                }
            } while (z.avail_out == 0 || z.avail_in > 0);
            /* The input ran out before the stream's end. Without this the outer loop would repeat
               forever with n at 0. */
            if (!done && left == 0) {
                bad = done = 1;
            }
        }
        if (out_fd >= 0)
            close(out_fd);
        if (c != crc) {
            fprintf(stderr, "%s: bad CRC\n", name);
            bad = 1;
        }
    }
    inflateEnd(&z);
    return bad;
}
