// Wildcard patterns against member names: '*', '?', [sets] with ranges and
// negation, and backslash escapes. No state, no allocation.
#include <ctype.h>
#include <stdint.h>

#include "match/match.h"

static unsigned fold(unsigned c, int ignore_case)
{
    return (ignore_case && isupper(c)) ? (unsigned)tolower(c) : c;
}

// Does the name byte c equal one of the raw byte values lo..hi?
static bool in_range(unsigned lo, unsigned hi, unsigned c, int ignore_case)
{
    if (!ignore_case)
        return lo <= c && c <= hi;
    unsigned fc = fold(c, 1);
    for (unsigned v = lo; v <= hi; v++)
        if (fold(v, 1) == fc)
            return true;
    return false;
}

// Tests the name byte c against the set that starts at set and ends at the
// ']' at end; true when a member of the set compares equal.
static bool in_set(const uint8_t *set, const uint8_t *end, unsigned c, int ignore_case)
{
    int literal = *set == '-';
    int have_start = 0;
    unsigned start = 0;
    for (const uint8_t *q = set; q < end; q++) {
        if (!literal && *q == '\\') {
            literal = 1;
            continue;
        }
        if (!literal && *q == '-') {
            start = q[-1];
            have_start = 1;
            continue;
        }
        if (q[1] != '-') {
            if (!have_start)
                start = *q;
            if (in_range(start, *q, c, ignore_case))
                return true;
        }
        literal = 0;
        have_start = 0;
    }
    return false;
}

int match_from(const char *pattern, const char *name, int ignore_case)
{
    const uint8_t *p = (const uint8_t *)pattern;
    const uint8_t *s = (const uint8_t *)name;

    for (;;) {
        unsigned c = *p++;
        switch (c) {
        case '\0':
            return *s == '\0' ? MATCH_YES : MATCH_NO;
        case '?':
            if (*s == '\0')
                return MATCH_NO;
            s++;
            break;
        case '*':
            if (*p == '\0')
                return MATCH_YES;
            if (*s == '\0')
                return MATCH_ABORT;
            // Once an inner search has run out of name, no later start
            // position can do better: pass the abort outwards.
            for (; *s; s++) {
                int r = match_from((const char *)p, (const char *)s, ignore_case);
                if (r != MATCH_NO)
                    return r;
            }
            return MATCH_ABORT;
        case '[': {
            if (*s == '\0')
                return MATCH_NO;
            bool negated = *p == '!' || *p == '^';
            const uint8_t *set = negated ? p + 1 : p;
            const uint8_t *end = set;
            while (*end && *end != ']') {
                if (*end == '\\' && end[1])
                    end++;
                end++;
            }
            if (*end != ']')
                return MATCH_NO;  // unterminated set
            if (in_set(set, end, *s, ignore_case) == negated)
                return MATCH_NO;
            s++;
            p = end + 1;
            break;
        }
        case '\\':
            if (*p == '\0')
                return MATCH_NO;
            c = *p++;
            [[fallthrough]];
        default:
            if (*s == '\0' || fold(c, ignore_case) != fold(*s, ignore_case))
                return MATCH_NO;
            s++;
            break;
        }
    }
}

int match(const char *name, const char *pattern, int ignore_case)
{
    return match_from(pattern, name, ignore_case) == MATCH_YES;
}
