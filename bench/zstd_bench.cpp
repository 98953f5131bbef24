// karvex's Zstandard decoder over every method-93 member of an archive,
// as bench/zstd_baseline.c runs libzstd over them:
//
//   zstd_bench ARCHIVE [ROUNDS] [check]
//
// The member's bytes are the decoder's input in one piece; the sink takes
// each block and does nothing with it (with check, it runs the CRC-32 the
// archive holds). One decoder state serves all members, as in the stub.
#include <time.h>
#include <zlib.h>

#include "zip_walk.h"
#include "zstd/zstd.h"

static size_t no_more(decode_input *)
{
    return 0;
}

struct sink_state {
    uLong crc;
    int check;
};

static int take(decode_sink *sink, const uint8_t *bytes, size_t len)
{
    sink_state *s = (sink_state *)sink->target;
    if (s->check)
        s->crc = crc32(s->crc, bytes, (uInt)len);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 4)
        zw_die("usage: zstd_bench ARCHIVE [ROUNDS] [check]");
    int rounds = argc > 2 ? atoi(argv[2]) : 1;
    int check = argc > 3 && strcmp(argv[3], "check") == 0;
    void *state = nullptr;
    int bad = 0;
    double bytes = 0, seconds = 0;
    size_t peak_window = 0, largest = 0;
    for (int r = 0; r < rounds; r++) {
        zip_walk w;
        zw_open(&w, argv[1]);
        zip_member m;
        timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        while (zw_next(&w, &m)) {
            if (m.method != 93)
                continue;
            sink_state s = {crc32(0, nullptr, 0), check};
            decode_context ctx;
            memset(&ctx, 0, sizeof ctx);
            ctx.in.next = m.data;
            ctx.in.end = m.data + m.csize;
            ctx.in.fill = no_more;
            ctx.out.put = take;
            ctx.out.target = &s;
            ctx.out_size = m.usize;
            ctx.state = state;
            int result = zstd_decode(&ctx);
            state = ctx.state;
            if (ctx.window_size > peak_window)
                peak_window = ctx.window_size;
            if (m.usize > largest)
                largest = m.usize;
            if (result != DECODE_OK || (check && s.crc != m.crc)) {
                bad = 1;
                continue;
            }
            bytes += m.usize;
        }
        clock_gettime(CLOCK_MONOTONIC, &t1);
        seconds += (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
        free(w.archive);
    }
    printf("karvex: %.1f MB in %.3f s: %.1f MB/s; largest ring %zu bytes, memory bound of the "
           "largest member %zu bytes\n",
           bytes / 1e6, seconds, bytes / 1e6 / seconds, peak_window, zstd_memory_bound(largest));
    zstd_release(state);
    return bad;
}
