// Wildcard patterns against member names.
#ifndef KARVEX_MATCH_H
#define KARVEX_MATCH_H

int match(const char *name, const char *pattern, int ignore_case);
int match_from(const char *pattern, const char *name, int ignore_case);

#endif
