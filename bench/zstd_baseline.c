/* The Zstandard baseline: libzstd decoding every method-93 member of an
 * archive, the whole archive read into memory first.
 *
 *   zstd_baseline ARCHIVE [ROUNDS] [check]
 *
 * Decodes all members ROUNDS times (default 1), each into one output
 * buffer, and prints the decoding time alone and its speed in MB/s of
 * output; with check, also the CRC-32 of each member against the archive.
 * Exit status 1 when a member fails. bench/zstd_bench.cpp does the same
 * with karvex's decoder. */
#include <time.h>
#include <zlib.h>
#include <zstd.h>

#include "zip_walk.h"

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 4)
        zw_die("usage: zstd_baseline ARCHIVE [ROUNDS] [check]");
    int rounds = argc > 2 ? atoi(argv[2]) : 1;
    int check = argc > 3 && strcmp(argv[3], "check") == 0;
    ZSTD_DCtx *d = ZSTD_createDCtx();
    unsigned char *out = NULL;
    size_t out_cap = 0;
    int bad = 0;
    double bytes = 0, seconds = 0;
    for (int r = 0; r < rounds; r++) {
        struct zip_walk w;
        zw_open(&w, argv[1]);
        struct zip_member m;
        struct timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        while (zw_next(&w, &m)) {
            if (m.method != 93)
                continue;
            if (m.usize + 1 > out_cap) {
                out_cap = m.usize + 1;
                free(out);
                out = malloc(out_cap);
            }
            size_t n = ZSTD_decompressDCtx(d, out, out_cap, m.data, m.csize);
            if (ZSTD_isError(n) || n != m.usize || (check && crc32(0, out, (uInt)n) != m.crc)) {
                bad = 1;
                continue;
            }
            bytes += (double)n;
        }
        clock_gettime(CLOCK_MONOTONIC, &t1);
        seconds += (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
        free(w.archive);
    }
    printf("libzstd: %.1f MB in %.3f s: %.1f MB/s\n", bytes / 1e6, seconds, bytes / 1e6 / seconds);
    ZSTD_freeDCtx(d);
    free(out);
    return bad;
}
