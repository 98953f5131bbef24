// Extraction: the batch driver, overwrite decisions, admission, one member
// and the output sink.
#ifndef KARVEX_EXTRACT_H
#define KARVEX_EXTRACT_H

#include <stdint.h>

#include "archive/archive.h"
#include "front/run_state.h"

extern const char CentSigMsg[];
extern const char FilenameNotMatched[];
extern const char ExclFilenameNotMatched[];

int extract_or_test_files();
// true when the member can be extracted (it keeps its batch slot).
bool admit_member();
int extract_one_member();
// The current member is to become a symbolic link.
int becomes_link();
int flush(const uint8_t *bytes, unsigned long len);
// The write-error question for the current member: sets disk_full by the
// answer; STATUS_DISK.
int ask_after_write_error();

#endif
