// The run state and its initial values.
#include <fcntl.h>
#include <stdint.h>
#include <string.h>

#include "console/console.h"
#include "extract/extract.h"
#include "front/run_state.h"

run_state G;

static char star[] = "*";
char *fnames[2] = {star, nullptr};

run_state *globalsCtor()
{
    memset(&G, 0, sizeof G);
    G.include_patterns = fnames;
    G.exclude_patterns = fnames + 1;
    G.cur_member = G.member_batch;
    G.at_line_start = 1;
    G.msg_fn = DvlMessagePrnt;
    G.input_fn = DvlInput;
    G.pause_fn = DvlMorePause;
    G.password_fn = DvlPassword;
    G.echo_fd = -1;
    G.out_room = UINT64_MAX;
    // Until a path is mapped, names are taken from the current directory.
    G.out_dirfd = AT_FDCWD;
    G.out_leaf = G.filename;
    G.new_out_fd = -1;
    return &G;
}
