// Command-line options, banner and usage.
#ifndef KARVEX_OPTIONS_H
#define KARVEX_OPTIONS_H

int dv_opts(int *argc, char ***argv);
int usage(int error);

#endif
