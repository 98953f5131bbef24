// The pager and the terminal layer: height, single-key reads, echo restore.
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "console/console.h"
#include "front/run_state.h"

// The height assumed when standard output is no terminal.
enum { DEFAULT_SCREEN_LINES = 24 };

// Blanks either prompt: CR, 57 blanks, CR.
static const char erase_line[] = "\r                                                         \r";

int screenlines()
{
    struct winsize ws;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0)
        return DEFAULT_SCREEN_LINES;
    return ws.ws_row;
}

int zgetch(int fd)
{
    struct termios t;
    int have = tcgetattr(fd, &t) == 0;
    cc_t vmin = 0, vtime = 0;
    // Set before echo goes off, so that a signal in between still finds
    // the terminal to restore.
    G.echo_fd = fd;
    if (have) {
        vmin = t.c_cc[VMIN];
        vtime = t.c_cc[VTIME];
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        t.c_lflag &= ~(ICANON | ECHO);
        tcsetattr(fd, TCSAFLUSH, &t);
    }
    unsigned char c;
    // End of input (or a read error) answers with -1, which ends a pause.
    int key = read(fd, &c, 1) == 1 ? (signed char)c : -1;
    if (have) {
        t.c_cc[VMIN] = vmin;
        t.c_cc[VTIME] = vtime;
        t.c_lflag |= ICANON | ECHO;
        tcsetattr(fd, TCSAFLUSH, &t);
    }
    G.echo_fd = -1;
    return key;
}

void Echon()
{
    if (G.echo_fd == -1)
        return;
    struct termios t;
    if (tcgetattr(G.echo_fd, &t) == 0) {
        t.c_lflag |= ECHO;
        tcsetattr(G.echo_fd, TCSAFLUSH, &t);
    }
    G.echo_fd = -1;
}

int read_answer()
{
    return fgets(G.answer_buf, ANSWER_SIZE, stdin) != nullptr;
}

void DvlMorePause(run_state *pG, const char *prompt, int flag)
{
    if (!pG->at_line_start)
        fputc('\n', stderr);
    fprintf(stderr, prompt, (unsigned long)pG->lines_shown);
    fflush(stderr);

    int key;
    for (;;) {
        key = zgetch(0);
        if (!(flag & 1) || key < 0)
            break;
        if (key == '\n' || key == '\r' || key == ' ' || key == 'q' || key == 'Q')
            break;
    }
    fputs(erase_line, stderr);
    fflush(stderr);
    if (key == 'Q')
        key = 'q';
    if (key == 'q')
        exit(0);
    pG->at_line_start = 1;
}
