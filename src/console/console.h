// The message printer, the pager and the terminal layer.
#ifndef KARVEX_CONSOLE_H
#define KARVEX_CONSOLE_H

#include <stdint.h>

#include "front/run_state.h"

int DvlMessagePrnt(run_state *pG, uint8_t *text, int len, unsigned flags);
int DvlInput(run_state *pG, char *prompt, int *len, int flag);
int DvlPassword(run_state *pG);
char *fnfilter(const char *name, char *out);

void DvlMorePause(run_state *pG, const char *prompt, int flag);
int screenlines();
int zgetch(int fd);
void Echon();

// Reads the one-line answer to a question into answer_buf; 0 at the end of
// input, when answer_buf keeps the answer it held.
int read_answer();

// Formats a message into the scratch area and hands it to msg_fn.
int Info(unsigned flags, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// fnfilter into the scratch area behind the message, for a "%s" of Info.
const char *FnFilter(const char *name);
// The same at another offset of the scratch area.
const char *FnFilterAt(const char *name, unsigned offset);

#endif
