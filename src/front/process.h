// One run over the program's own archive, from the buffers to their
// release.
#ifndef KARVEX_PROCESS_H
#define KARVEX_PROCESS_H

int process_zipfiles();
void free_G_buffers();

#endif
