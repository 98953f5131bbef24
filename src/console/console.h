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
// The character at p (NUL-terminated text, at or above 0x20) as it may be
// shown on a terminal: DEL as "^?", a C1 control (U+0080..U+009F in UTF-8,
// or a byte 0x80..0x9F that belongs to no UTF-8 sequence) as "~" and a
// letter; anything else as it is, a UTF-8 sequence whole. Puts at most
// twice the bytes it takes into out, and their number into *taken; returns
// the bytes put.
enum : uint8_t { DEL = 0x7F };
unsigned visible_form(const uint8_t *p, uint8_t *out, unsigned *taken);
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

// Formats a message into the scratch area and hands it to msg_fn.
int Info(unsigned flags, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// fnfilter into the scratch area behind the message, for a "%s" of Info.
const char *FnFilter(const char *name);
// The same at another offset of the scratch area.
const char *FnFilterAt(const char *name, unsigned offset);

#endif
