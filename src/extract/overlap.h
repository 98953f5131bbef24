// Where the members' data lie, for refusing members that share bytes with
// another entry or with the central directory.
#ifndef KARVEX_OVERLAP_H
#define KARVEX_OVERLAP_H

#include <stddef.h>
#include <stdint.h>

#include "extract/methods.h"

// The local-header offsets of the central entries (as stored, before
// extra_bytes), sorted, and where the central directory itself lies in the
// file.
struct entry_starts {
    int64_t *at;
    size_t count;
    int64_t cd_start;
    int64_t cd_end;
    int64_t extra_bytes;  // the compensation when the list was made
    // The same walk counts what the entries' decoders may take (the worker
    // count is held to a budget of it).
    method_memory memory;
};

enum { SPAN_CLEAR = 0, SPAN_OVERLAPS_MEMBER = 1, SPAN_OVERLAPS_DIRECTORY = 2 };

// Reads the central directory from the input's position, which it leaves
// as it found it; false when there was no memory for the list.
bool collect_entry_starts(entry_starts *s);
void release_entry_starts(entry_starts *s);

// A member whose local header starts at start (as stored) and whose data
// end before end: SPAN_OVERLAPS_MEMBER when another entry starts inside
// [start, end) (one whose local header is there) or at start too,
// SPAN_OVERLAPS_DIRECTORY when it reaches
// into the central directory, else SPAN_CLEAR.
int span_conflict(const entry_starts *s, int64_t start, int64_t end);

#endif
