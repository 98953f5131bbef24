/*
 * Builds pseudo-random byte strings from a seeded std::mt19937; three of the generators append
 * pieces until n is reached, then cut the overshoot, so the last word, run or record may be
 * partial.
 */
#include "support/test_data.h"

#include <random>
#include <vector>

#include "support/zip_writer.h"

namespace kvt {

std::string text_data(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<std::string> vocab;
    for (int i = 0; i < 400; i++) {
        std::string w;
        int len = 1 + rng() % 9;
        for (int j = 0; j < len; j++)
            w += (char)('a' + rng() % 26);
        vocab.push_back(w);
    }
    std::string s;
    while (s.size() < n) {
        // One draw in 20, on average, picks from the full 400 words and the others from the first
        // 40, so words recur often.
        s += vocab[(rng() % 20 == 0) ? rng() % 400 : rng() % 40];
        s += (rng() % 12 == 0) ? "\n" : " ";
    }
    s.resize(n);
    return s;
}

std::string random_data(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = (char)rng();
    return s;
}

std::string run_data(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n)
        s.append(1 + rng() % 300, (char)(rng() % 4));
    s.resize(n);
    return s;
}

// Records with slowly changing fields and short repeats at odd distances.
std::string binary_data(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string s;
    uint32_t v = 0;
    while (s.size() < n) {
        v += rng() % 5;
        s += le32(v);
        s += (char)(rng() % 3);
        // More than 20 bytes must exist, as d reaches 19. The copy reads bytes it has just added:
        // with d = 2, a tail "ab" grows by "ababababa".
        if (rng() % 7 == 0 && s.size() > 20) {
            size_t d = 1 + rng() % 19;
            for (int i = 0; i < 9; i++)
                s += s[s.size() - d];
        }
    }
    s.resize(n);
    return s;
}

}  // namespace kvt
