/*
 * Builds repeatable contents of exactly n bytes from a line counter or a seed.
 */
#include "support/content.h"

namespace kvt {

std::string text_lines(size_t n)
{
    std::string s;
    for (int i = 0; s.size() < n; i++)
        s += "line " + std::to_string(i) + " of a fixture's text member\n";
    s.resize(n);
    return s;
}

std::string byte_pattern(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    uint32_t v = seed;
    for (char &c : s) {
        v = v * 2654435761u + 0x9E3779B9u;
        // The top byte is used because the low bits repeat after few steps.
        c = char(v >> 24);
    }
    return s;
}

}  // namespace kvt
