// Shared by the fuzz targets that run the whole program in-process: the
// input becomes the program's own file, standard input is /dev/null (every
// question gets end of input), and the run's status must be one the
// program documents.
#ifndef KARVEX_FUZZ_HARNESS_H
#define KARVEX_FUZZ_HARNESS_H

#include <stddef.h>
#include <stdint.h>

// A fresh private directory for this fuzzing process, made once.
const char *fuzz_root();

// Writes the bytes to path, replacing what was there; aborts on failure.
void put_file(const char *path, const uint8_t *data, size_t size);

// Runs the program with argv[0] = self and the given words behind it, in
// the current directory, and returns its status. Aborts when the status is
// not a documented one or when the run left a descriptor open.
int run_program(const char *self, const char *const *args, int nargs);

// Removes a tree that the program may have left without search or write
// permission; aborts when it cannot.
void remove_tree(const char *path);

#endif
