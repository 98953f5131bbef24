// The long options of a setup file, its --help and its label.
#include <string.h>

#include "console/console.h"
#include "setup/setup.h"

// Turns long options into fields of Setup and G, and prints the record's texts. setup_options
// looks each flag up in this table and counts it up through its pointer; --target is handled apart
// because it takes a value. setup_help and setup_label read what the record left in Setup, so the
// record must be read before them.
static const struct {
    char name[8];
    int *flag;
} Flags[] = {
    {"keep", &Setup.keep},   {"noexec", &Setup.noexec}, {"accept", &Setup.accept},
    {"list", &Setup.list},   {"check", &Setup.check},   {"help", &Setup.help},
    {"quiet", &G.opt_quiet},
};

// Compacts argv while reading it: kept, the next slot to fill, never passes i, so no unread word
// is overwritten. "prog -q --keep a" becomes "prog -q a" with a count of 3.
int setup_options(int *pargc, char ***pargv)
{
    int argc = *pargc;
    char **argv = *pargv;
    int kept = argc > 0 ? 1 : 0;
    for (int i = kept; i < argc; i++) {
        char *w = argv[i];
        if (w[0] != '-' || w[1] != '-') {
            argv[kept++] = w;
            continue;
        }
        if (w[2] == 0) {
            // "--": the rest is the command's.
            Setup.user_words = argv + i + 1;
            Setup.user_count = argc - i - 1;
            break;
        }
        const char *name = w + 2;
        // The length test keeps memcmp inside the word; the test of name[6] leaves a word such as
        // --targets to the table, which refuses it.
        if (strlen(name) >= 6 && memcmp(name, "target", 6) == 0 &&
            (name[6] == 0 || name[6] == '=')) {
            if (name[6] == '=') {
                Setup.run_target = name + 7;
            } else if (i + 1 < argc) {
                // The next word is the folder whatever it starts with, and is skipped as an
                // option.
                Setup.run_target = argv[++i];
            } else {
                Info(OUT_ERROR | OUT_TO_STDERR, "error:  --target needs a folder\n");
                return STATUS_PARAM;
            }
            continue;
        }
        unsigned f = 0;
        while (f < sizeof Flags / sizeof Flags[0] && strcmp(name, Flags[f].name) != 0)
            f++;
        if (f == sizeof Flags / sizeof Flags[0]) {
            Info(OUT_ERROR | OUT_TO_STDERR, "error:  unknown option %s (--help lists them)\n",
                 FnFilter(w));
            return STATUS_PARAM;
        }
        // --quiet is -qq.
        *Flags[f].flag += Flags[f].flag == &G.opt_quiet ? 2 : 1;
    }
    // Without "--" this points at argv's closing null: an empty list, not a null pointer.
    if (!Setup.user_words)
        Setup.user_words = argv + argc;
    // After "--", kept is at most that word's own index, so the null cannot land on the command's
    // words.
    argv[kept] = nullptr;
    *pargc = kept;
    return STATUS_OK;
}

// Text from the record as it is shown: control characters as ^X, and no
// more of it than fnfilter has room for.
static void show(unsigned flags, const char *fmt, const char *s)
{
    char text[FILNAMSIZ];
    size_t n = strlen(s);
    n = n < sizeof text - 1 ? n : sizeof text - 1;
    memcpy(text, s, n);
    text[n] = 0;
    Info(flags, fmt, FnFilter(text));
}

bool setup_label(unsigned flags)
{
    if (!Setup.label)
        return false;
    show(flags, "%s\n", Setup.label);
    return true;
}

void setup_help()
{
    Info(0, "This setup file unpacks its members into ");
    if (Setup.temp) {
        Info(0, "a new private temporary folder, removed afterwards");
    } else if (Setup.target) {
        show(0, "%s", Setup.target);
    } else {
        Info(0, "the current folder");
    }
    Info(0, ",\nthen runs:");
    if (!Setup.run)
        Info(0, " nothing");
    // Steps from word to word over the NULs, which run_size counts: "sh" and "-c" make 6 bytes, so
    // w goes 0, 3, 6 and stops.
    for (const char *w = Setup.run; w && w < Setup.run + Setup.run_size; w += strlen(w) + 1)
        show(0, " %s", w);
    Info(0, "\n%s",
         "  --target DIR  unpack into DIR instead (made if missing)\n"
         "  --keep        keep the temporary folder and say where it is\n"
         "  --noexec      unpack only, run nothing\n"
         "  --accept      accept the licence without being asked\n"
         "  --quiet       print less (as -qq)\n"
         "  --list        list the members\n"
         "  --check       test every member and the setup record, run nothing\n"
         "  --help        show this text\n"
         "  --            pass every word after it to the command\n"
         "The options of any karvex file work too (-t, -q, -o, -n, ...; -h lists them).\n");
}
