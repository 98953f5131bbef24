// match over arbitrary name/pattern pairs: the first byte chooses case
// folding, then come the name and the pattern, separated by a NUL. The
// result is checked against a direct model of the pattern rules written here
// independently (sets, ranges, escapes, and the rule that a '*' that is not
// last never meets an empty remainder and that an exhausted name ends every
// enclosing '*' search), and against two properties: a pattern that escapes
// every byte of the name matches exactly that name, and "*" matches anything.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "match/match.h"

namespace {

struct model {
    const std::string &p;
    const std::string &n;
    bool ic;

    unsigned fold(unsigned char c) const { return ic && isupper(c) ? (unsigned)tolower(c) : c; }
    bool same(unsigned a, unsigned char b) const { return fold((unsigned char)a) == fold(b); }

    // 0 no match, 1 match, 2 the name ran out inside a '*' search.
    int from(size_t pi, size_t ni) const
    {
        for (;;) {
            if (pi == p.size())
                return ni == n.size() ? 1 : 0;
            unsigned char c = p[pi];
            if (c == '?') {
                if (ni == n.size())
                    return 0;
                pi++, ni++;
            } else if (c == '*') {
                if (pi + 1 == p.size())
                    return 1;
                if (ni == n.size())
                    return 2;
                for (size_t k = ni; k < n.size(); k++) {
                    int r = from(pi + 1, k);
                    if (r != 0)
                        return r;
                }
                return 2;
            } else if (c == '[') {
                if (ni == n.size())
                    return 0;
                size_t q = pi + 1;
                bool negated = q < p.size() && (p[q] == '!' || p[q] == '^');
                if (negated)
                    q++;
                size_t e = q;
                while (e < p.size() && p[e] != ']')
                    e += (p[e] == '\\') ? 2 : 1;
                if (e >= p.size())
                    return 0;
                bool found = in_set(q, e, n[ni]);
                if (found == negated)
                    return 0;
                pi = e + 1, ni++;
            } else if (c == '\\') {
                if (pi + 1 == p.size())
                    return 0;
                if (ni == n.size() || !same((unsigned char)p[pi + 1], n[ni]))
                    return 0;
                pi += 2, ni++;
            } else {
                if (ni == n.size() || !same(c, n[ni]))
                    return 0;
                pi++, ni++;
            }
        }
    }

    bool in_set(size_t q, size_t e, unsigned char ch) const
    {
        bool literal = p[q] == '-';
        bool have_start = false;
        unsigned start = 0;
        for (size_t j = q; j < e; j++) {
            unsigned char c = p[j];
            if (!literal && c == '\\') {
                literal = true;
                continue;
            }
            if (!literal && c == '-') {
                start = (unsigned char)p[j - 1];
                have_start = true;
                continue;
            }
            if (p[j + 1] != '-') {
                unsigned lo = have_start ? start : c;
                for (unsigned v = lo; v <= c; v++)
                    if (same(v, ch))
                        return true;
            }
            literal = false;
            have_start = false;
        }
        return false;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int ignore_case = data[0] & 1;
    std::string rest((const char *)data + 1, size - 1);
    size_t cut = rest.find('\0');
    std::string name = rest.substr(0, cut);
    std::string pattern = cut == std::string::npos ? "" : rest.substr(cut + 1);
    pattern = pattern.substr(0, pattern.find('\0'));

    int r = match(name.c_str(), pattern.c_str(), ignore_case);
    int inner = match_from(pattern.c_str(), name.c_str(), ignore_case);
    int expected = model{pattern, name, ignore_case != 0}.from(0, 0);
    if (inner != expected || r != (inner == 1)) {
        fprintf(stderr, "match(\"%s\", \"%s\", %d) = %d, match_from = %d, model = %d\n",
                name.c_str(), pattern.c_str(), ignore_case, r, inner, expected);
        abort();
    }

    std::string escaped;
    for (char c : name)
        escaped += std::string("\\") + c;
    if (match(name.c_str(), escaped.c_str(), ignore_case) != 1 ||
        match(name.c_str(), "*", ignore_case) != 1) {
        fprintf(stderr, "\"%s\" does not match itself escaped, or \"*\"\n", name.c_str());
        abort();
    }
    return 0;
}
