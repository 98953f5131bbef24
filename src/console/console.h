// The message printer, the pager and the terminal layer.
#ifndef KARVEX_CONSOLE_H
#define KARVEX_CONSOLE_H

#include <stddef.h>
#include <stdint.h>

#include "front/run_state.h"

int DvlMessagePrnt(run_state *pG, uint8_t *text, int len, unsigned flags);
int DvlInput(run_state *pG, char *prompt, int *len, int flag);
int DvlPassword(run_state *pG);
char *fnfilter(const char *name, char *out);
// Writes all len bytes, again after a short write or an interruption; 0
// when they all went out, -1 at the first failure.
int write_fully(int fd, const void *bytes, size_t len);

void DvlMorePause(run_state *pG, const char *prompt, int flag);
int screenlines();
int zgetch(int fd);
void Echon();

// Reads the one-line answer to a question into answer_buf; 0 at the end of
// input, when answer_buf keeps the answer it held.
int read_answer();

// Formats a message into the scratch area at the start of window and hands
// it to msg_fn. Not for use while a member is being decoded: the scratch
// area is Deflate history then.
int Info(unsigned flags, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// fnfilter into the second half of window, for a "%s" of Info.
const char *FnFilter(const char *name);
// The same at another offset of the scratch area.
const char *FnFilterAt(const char *name, unsigned offset);

// Where Info and FnFilter format: window, except while parallel work keeps
// the window for the members in order and messages are held (see
// extract/parallel.h). scratch_note, when set, hears of every FnFilter.
extern uint8_t *msg_scratch;
extern void (*scratch_note)(unsigned offset, unsigned len);

#endif
