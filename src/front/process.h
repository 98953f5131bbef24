// One run over the program's own archive, from the buffers to their
// release.
#ifndef KARVEX_PROCESS_H
#define KARVEX_PROCESS_H

int process_zipfiles();
// The same run with another walk of the central directory than the
// batch driver's (which process_zipfiles takes).
int process_zipfiles_with(int (*walk)());
void free_G_buffers();

#endif
