// Command-line options, banner and usage.
#ifndef KARVEX_OPTIONS_H
#define KARVEX_OPTIONS_H

int dv_opts(int *argc, char ***argv);
int usage(int error);
// The program line that starts the usage and every run.
void banner(unsigned flags);

// Splits the words left after the options into the include and exclude
// pattern lists at the first word "-x".
void split_patterns(int argc, char **argv);

#endif
