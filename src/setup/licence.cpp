// The licence of a setup file: shown before anything is extracted,
// through the pager on a terminal; the run goes on only after y or yes.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "console/console.h"
#include "setup/setup.h"

static const char RefusedMsg[] = "error:  licence not accepted; nothing extracted or run\n";

static bool showing;

// q at the pager ends the program through exit, as a success; while the
// licence is shown that is a refusal.
static void quit_at_licence()
{
    if (!showing)
        return;
    Info(OUT_ERROR | OUT_TO_STDERR, RefusedMsg);
    _exit(STATUS_REFUSED);
}

// One line from standard input, read a byte at a time so that nothing
// behind it is taken from the command that may read it later: true when
// it says y or yes.
static bool answer_is_yes()
{
    uint32_t word = 0;  // the answer's letters, lowered, the last one lowest
    unsigned n = 0;
    char c;
    while (read(STDIN_FILENO, &c, 1) == 1) {
        if (c == '\n') {
            G.at_line_start = 1;
            break;
        }
        if (c != '\r' && c != ' ' && n++ < 4)
            word = word << 8 | (uint8_t)(c | 0x20);  // Y, E, S as y, e, s
    }
    return (n == 1 && word == 'y') || (n == 3 && word == ('y' << 16 | 'e' << 8 | 's'));
}

int setup_licence()
{
    if (!Setup.licence || Setup.accept)
        return STATUS_OK;
    // Text for the terminal: no byte of it can move the cursor or send
    // the terminal a command, so what is shown is what is accepted.
    for (unsigned i = 0; i < Setup.licence_size; i++) {
        unsigned char c = (unsigned char)Setup.licence[i];
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f)
            Setup.licence[i] = c == '\r' ? ' ' : '?';
    }
    int more = G.opt_more;
    G.opt_more = isatty(STDOUT_FILENO);
    showing = true;
    atexit(quit_at_licence);
    G.msg_fn(&G, (uint8_t *)Setup.licence, (int)Setup.licence_size, 0);
    showing = false;
    G.opt_more = more;
    if (!G.at_line_start)
        Info(0, "\n");

    Info(OUT_PROMPT | OUT_TO_STDERR, "Do you accept the licence? [y]es, [n]o: ");
    if (answer_is_yes())
        return STATUS_OK;
    Info(OUT_ERROR | OUT_NEWLINE_BEFORE | OUT_TO_STDERR, RefusedMsg);
    return STATUS_REFUSED;
}
