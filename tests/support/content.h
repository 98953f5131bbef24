// Member contents for fixtures: numbered text lines, and bytes that do not
// compress, both the same on every run.
#ifndef KARVEX_TESTS_CONTENT_H
#define KARVEX_TESTS_CONTENT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace kvt {

// n bytes of lines "line N of ..." (the last one cut).
std::string text_lines(size_t n);
// n bytes of a multiplicative hash sequence from seed.
std::string byte_pattern(size_t n, uint32_t seed = 0);

}  // namespace kvt

#endif
