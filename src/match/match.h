// Wildcard patterns against member names.
#ifndef KARVEX_MATCH_H
#define KARVEX_MATCH_H

// Results of match_from.
enum {
    MATCH_NO = 0,
    MATCH_YES = 1,
    MATCH_ABORT = 2,  // the name ran out inside a '*' search
};

// Non-zero when the whole name matches the pattern.
int match(const char *name, const char *pattern, int ignore_case);
int match_from(const char *pattern, const char *name, int ignore_case);

#endif
