// Option words, the banner and the usage line.
#include <string.h>
#include <unistd.h>

#include "console/console.h"
#include "front/options.h"
#include "front/run_state.h"
#include "front/version.h"
#include "setup/setup.h"

enum {
    VERSION_MAJOR = KARVEX_VERSION_MAJOR,
    VERSION_MINOR = KARVEX_VERSION_MINOR,
    VERSION_PATCH = KARVEX_VERSION_PATCH,
};
static const char VersionSuffix[] = KARVEX_VERSION_SUFFIX;
static const char VersionDate[] = KARVEX_VERSION_DATE;

void banner(unsigned flags)
{
    // A setup file's label takes the place of the program line.
    if (setup_label(flags))
        return;
    Info(flags, "karvex %d.%d.%d%s of %s, self-extracting ZIP archive stub for Unix.\n",
         VERSION_MAJOR, VERSION_MINOR, VERSION_PATCH, VersionSuffix, VersionDate);
}

int usage(int error)
{
    unsigned flags = error ? (unsigned)OUT_TO_STDERR : 0u;
    banner(flags);
    // M and X go in through %s, so the modifiers read -abjnoqCLMVX.
    Info(flags, "Valid options are -tfupcz; modifiers are -abjnoqCL%sV%s.\n", "M", "X");
    return error ? STATUS_PARAM : STATUS_OK;
}

// Lowers a counter by the pending negation count, not below 0.
static void lower(int *counter, int by)
{
    *counter = *counter > by ? *counter - by : 0;
}

// Walks the leading words that start with a dash, letter by letter, and sets G as it goes.
// Conflicts are judged after the last word, on the settings as they finally stand. Except after
// -h, *pargc and *pargv then begin at the first word left over.
int dv_opts(int *pargc, char ***pargv)
{
    int argc = *pargc;
    char **argv = *pargv;
    // Counts the dashes, past the first of each word, that no letter has used up: in "---o" the
    // letter o sees 2. It lives outside the loop, so a count left at the end of a word carries
    // into the next: "-- -o" negates o.
    int negative = 0;
    int bad = 0;

    // Skip the program's own path.
    if (argc > 0) {
        argc--;
        argv++;
    }
    while (argc > 0 && argv[0][0] == '-') {
        const char *word = argv[0];
        int stop = 0;
        for (const char *s = word + 1; *s; s++) {
            int c = (unsigned char)*s;
            int neg = negative;
            // Letters other than e, h, x and unknown ones use the count up.
            int uses_count = 1;
            switch (c) {
            case '-':
                negative++;
                uses_count = 0;
                break;
            case 'a':
                // A negated counter drops by the number of dashes, not to zero: after "-aaa",
                // "---a" leaves 1.
                if (neg)
                    lower(&G.opt_text_conv, neg);
                else
                    G.opt_text_conv++;
                break;
            case 'b':
                if (!neg)
                    G.opt_text_conv = 0;
                break;
            case 'c':
                G.opt_to_stdout = !neg;
                break;
            case 'C':
                G.opt_ignore_case = !neg;
                break;
            case 'e':
                uses_count = 0;
                break;
            case 'f':
                // Sets opt_update too, so the checks on opt_update after the loop also catch -f
                // with -c or -t, unless a later word clears it.
                G.opt_freshen = G.opt_update = !neg;
                break;
            case 'h':
                // The count of -1 tells this return from a finished parse, which gives STATUS_OK
                // as well. Later words are not read and *pargv stays as it was.
                usage(0);
                *pargc = -1;
                return STATUS_OK;
            case 'j':
                G.opt_junk_paths = !neg;
                break;
            case 'L':
                G.opt_lowercase = !neg;
                break;
            case 'M':
                G.opt_more = !neg;
                break;
            case 'n':
                G.opt_never_overwrite = !neg;
                break;
            case 'o':
                if (neg)
                    lower(&G.opt_overwrite_all, neg);
                else
                    G.opt_overwrite_all++;
                break;
            case 'p':
                // The 999 lifts opt_quiet far past the banner's limit of 2. Undoing it takes off
                // 999 rather than neg, so a -q given besides survives: "-qp" makes 1000 and "--p"
                // brings it back to 1.
                if (neg) {
                    G.opt_to_stdout = 0;
                    lower(&G.opt_quiet, 999);
                } else {
                    G.opt_to_stdout = 1;
                    G.opt_quiet += 999;
                }
                break;
            case 'q':
                if (neg)
                    lower(&G.opt_quiet, neg);
                else
                    G.opt_quiet++;
                break;
            case 't':
                G.opt_test = !neg;
                break;
            case 'T':
                G.opt_hide_comment = !neg;
                break;
            case 'u':
                G.opt_update = !neg;
                break;
            case 'U':
                // The reverse of L on the same field: plain U clears it, negated U sets it.
                G.opt_lowercase = neg ? 1 : 0;
                break;
            case 'V':
                G.opt_keep_version = !neg;
                break;
            case 'x':
                uses_count = 0;
                // "-x" followed by a word without a dash starts the
                // exclude list; any other x is ignored.
                if (s == word + 1 && s[1] == '\0' && argc > 1 && argv[1][0] != '-')
                    stop = 1;
                break;
            case 'X':
                if (neg)
                    lower(&G.opt_restore_owner, neg);
                else
                    G.opt_restore_owner++;
                break;
            case 'z':
                if (neg)
                    lower(&G.opt_comment, neg);
                else
                    G.opt_comment++;
                break;
            default:
                // Parsing goes on after an unknown letter, so the usage is shown once, at the end.
                bad = 1;
                uses_count = 0;
                break;
            }
            if (uses_count)
                negative = 0;
        }
        // Leaves before the step to the next word, so "-x" is still the first word left and
        // split_patterns can split there.
        if (stop)
            break;
        argc--;
        argv++;
    }

    if ((G.opt_to_stdout && G.opt_test) || (G.opt_to_stdout && G.opt_update) ||
        (G.opt_test && G.opt_update) || (G.opt_freshen && G.opt_never_overwrite)) {
        Info(OUT_ERROR | OUT_TO_STDERR,
             "error:  -fn or any combination of -c, -l, -p, -t, -u and -v options invalid\n");
        bad = 1;
    }
    // Capped only after the loop, so that negations work on the full count: "-aaaa --a" gives 3,
    // then 2, where a cap at each letter would end at 1.
    if (G.opt_text_conv > 2)
        G.opt_text_conv = 2;
    if (G.opt_overwrite_all && G.opt_never_overwrite) {
        Info(OUT_ERROR | OUT_TO_STDERR, "caution:  both -n and -o specified; ignoring -o\n");
        G.opt_overwrite_all = 0;
    }
    // Paging needs a terminal on standard output; with a pipe or a file there, -M is dropped
    // without a message.
    if (G.opt_more && !isatty(1))
        G.opt_more = 0;

    *pargc = argc;
    *pargv = argv;
    if (bad)
        return usage(1);
    // A single -q still shows the banner; two of them, or -p with its 999, suppress it. A bad
    // command line has already had it from usage.
    if (G.opt_quiet < 2)
        banner(0);
    G.comment_pause_ok = !(G.opt_to_stdout || G.opt_test || G.opt_comment || G.opt_hide_comment);
    return STATUS_OK;
}
