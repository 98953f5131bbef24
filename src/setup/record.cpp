// The setup record: found from where the archive starts, never by a
// search, and checked whole before anything else is done with it.
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/archive.h"
#include "console/console.h"
#include "inflate/crc32.h"
#include "setup/setup.h"

const char SetupSignature[8] = {'K', 'V', 'X', 'S', 'E', 'T', 'U', 'P'};

setup_state Setup;

static int quiet(run_state *, uint8_t *, int, unsigned)
{
    return MSG_OK;
}

// Where the archive starts in the file open on fd, reckoned as the run
// will reckon it, or -1. The run's input state is borrowed and given back
// as it was, and nothing is shown.
static int64_t archive_start_in(int fd, int64_t size)
{
    enum {
        FROM = offsetof(run_state, archive_path),
        TO = offsetof(run_state, csize_left),
    };
    uint8_t saved[TO - FROM];
    uint8_t block[INBUFSIZ + 4];
    memcpy(saved, (uint8_t *)&G + FROM, sizeof saved);
    msg_fn_t msg = G.msg_fn;
    G.msg_fn = quiet;
    G.in_fd = fd;
    G.archive_size = size;
    G.in_buf = G.in_ptr = block;
    G.in_hold = block + INBUFSIZ;
    make_signatures();
    int64_t start = archive_start();
    G.msg_fn = msg;
    memcpy((uint8_t *)&G + FROM, saved, sizeof saved);
    return start;
}

// What is wrong with the fields of a body, or null. The values are then
// NUL-terminated in place, over the tag behind each (read by then).
static const char *take_fields(char *body, uint32_t size)
{
    uint32_t end[SETUP_TAGS + 1] = {};
    for (uint32_t pos = 0; pos < size;) {
        if (size - pos < SETUP_FIELD_HEAD)
            return "field runs past the end";
        unsigned tag = (uint8_t)body[pos];
        uint32_t n = makelong((uint8_t *)body + pos + 1);
        pos += SETUP_FIELD_HEAD;
        if (n > size - pos)
            return "field runs past the end";
        if (tag - 1 >= SETUP_TAGS)
            return "unknown field";
        if (end[tag])
            return "repeated field";
        char *v = body + pos;
        // The value's NULs and newlines; RUN is words each ended by one
        // NUL: no empty word, nothing behind the last.
        bool nul = false, newline = false, bad_run = n == 0 || v[n - 1] != 0;
        for (uint32_t i = 0; i < n; i++) {
            newline |= v[i] == '\n';
            if (v[i] == 0) {
                nul = true;
                bad_run |= i == 0 || v[i - 1] == 0;
            }
        }
        switch (tag) {
        case SETUP_RUN:
            if (bad_run)
                return "bad RUN field";
            Setup.run = v;
            Setup.run_size = n;
            break;
        case SETUP_TEMP:
            if (n != 0)
                return "bad TEMP field";
            Setup.temp = 1;
            break;
        case SETUP_TARGET:
            if (n == 0 || nul)
                return "bad TARGET field";
            Setup.target = v;
            break;
        case SETUP_LICENCE:
            Setup.licence = v;
            Setup.licence_size = n;
            break;
        default:
            if (nul || newline)
                return "bad LABEL field";
            Setup.label = v;
        }
        pos += n;
        end[tag] = pos;
    }
    if (Setup.temp && Setup.target)
        return "TEMP and TARGET together";
    for (uint32_t e : end)
        if (e)
            body[e] = 0;
    return nullptr;
}

int setup_read_record(int fd, int64_t start)
{
    uint8_t tr[SETUP_TRAILER_SIZE];
    if (start < SETUP_TRAILER_SIZE ||
        pread(fd, tr, SETUP_TRAILER_SIZE, start - SETUP_TRAILER_SIZE) != SETUP_TRAILER_SIZE ||
        memcmp(tr + 12, SetupSignature, sizeof SetupSignature) != 0)
        return SETUP_NONE;

    uint32_t size = makelong(tr);
    const char *wrong = nullptr;
    if (makeword(tr + 8) != SETUP_VERSION)
        wrong = "unknown version";
    else if (size > SETUP_MAX_BODY || size > start - SETUP_TRAILER_SIZE)
        wrong = "bad length";
    else if (!(Setup.body = (char *)malloc(size + 1)))
        wrong = "no memory";
    else if (pread(fd, Setup.body, size, start - SETUP_TRAILER_SIZE - size) != (ssize_t)size)
        wrong = "bad length";
    else if (crc32(0, (uint8_t *)Setup.body, size) != makelong(tr + 4))
        wrong = "bad CRC";
    else
        wrong = take_fields(Setup.body, size);
    if (!wrong)
        return SETUP_FOUND;
    // The fields point into the body: none of them stays.
    free(Setup.body);
    Setup = {};
    Info(OUT_ERROR | OUT_TO_STDERR,
         "error [%s]:  setup record damaged (%s); nothing extracted or run\n", G.archive_path,
         wrong);
    return SETUP_DAMAGED;
}

int setup_probe()
{
    // A bare first word was found through PATH: only the program itself
    // is looked at then, never a file of that name in the current folder.
    static const char self[] = "/proc/self/exe";
    const char *path = self;
    for (const char *c = G.archive_path; *c; c++)
        if (*c == '/')
            path = G.archive_path;
    // Only a regular file is opened (a FIFO would wait, and lose what it
    // gives); its size is the open file's, which an emulator may not show
    // for the program's own link by name.
    struct stat st = {};
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return SETUP_NONE;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return SETUP_NONE;
    int r =
        fstat(fd, &st) == 0 ? setup_read_record(fd, archive_start_in(fd, st.st_size)) : SETUP_NONE;
    close(fd);
    if (r != SETUP_FOUND)
        return r;
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    // A fuzzed record is read, never run: its command would be the input's.
    free(Setup.body);
    Setup = {};
    return SETUP_NONE;
#endif

    // A name that stays right in any folder; the program's own link names
    // the program even when its file is gone.
    Setup.file = realpath(path, nullptr);
    if (!Setup.file && path == self)
        Setup.file = self;
    if (!Setup.file) {
        Info(OUT_ERROR | OUT_TO_STDERR, "error [%s]:  cannot name the setup file\n", path);
        return SETUP_DAMAGED;
    }
    G.archive_path = Setup.file;
    return SETUP_FOUND;
}
