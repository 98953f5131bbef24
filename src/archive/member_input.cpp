// Bounded input of one member's compressed bytes.
#include <stdlib.h>
#include <unistd.h>

#include "archive/archive.h"
#include "console/console.h"

int readbyte()
{
    if (G.csize_left <= 0) {
        G.csize_left--;
        G.in_count = 0;
        return MEMBER_END;
    }
    ssize_t n = read(G.in_fd, G.in_buf, INBUFSIZ);
    if (n == 0) {
        G.in_count = 0;
        return MEMBER_END;
    }
    if (n < 0) {
        Info(OUT_ERROR | OUT_TO_STDERR, "error:  zipfile read error\n");
        Echon();
        exit(STATUS_BADERR);
    }
    G.in_count = (int)n;
    G.in_block_offset += INBUFSIZ;
    G.in_ptr = G.in_buf;
    defer_leftover_input();
    G.in_count--;
    return *G.in_ptr++;
}

void defer_leftover_input()
{
    if (G.in_count > G.csize_left) {
        if (G.csize_left < 0)
            G.csize_left = 0;
        G.leftover_ptr = G.in_ptr + G.csize_left;
        G.leftover_count = G.in_count - (int)G.csize_left;
        G.in_count = (int)G.csize_left;
    } else {
        G.leftover_count = 0;
    }
    G.csize_left -= G.in_count;
}

void undefer_input()
{
    if (G.in_count > 0)
        G.csize_left += G.in_count;
    if (G.leftover_count > 0) {
        G.in_count = G.leftover_count + (int)G.csize_left;
        G.in_ptr = G.leftover_ptr - G.csize_left;
        G.leftover_count = 0;
    } else if (G.in_count < 0) {
        G.in_count = 0;
    }
}
