// The whole program over an arbitrary file (stub bytes and archive) in the
// modes that write nothing to disk: test, output to standard output with and
// without line-end conversion, and the comment alone. The input's size picks
// the mode, so every input replays the same way.
#include <limits.h>
#include <stdio.h>

#include "harness.h"

struct mode {
    const char *args[4];
    int nargs;
};

static const mode modes[] = {
    {{"-t"}, 1},
    {{"-tq"}, 1},
    {{"-p", "-aa"}, 2},
    {{"-c", "-a"}, 2},
    {{"-t", "-C", "*[a-m]*", "-x"}, 4},
    {{"-z"}, 1},
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static char self[PATH_MAX];
    if (!self[0])
        snprintf(self, sizeof self, "%s/self", fuzz_root());
    put_file(self, data, size);
    const mode &m = modes[size % (sizeof modes / sizeof modes[0])];
    run_program(self, m.args, m.nargs);
    return 0;
}
