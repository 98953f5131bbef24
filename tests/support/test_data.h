// Deterministic test data of a few kinds, the same for every seed on every
// machine, each making an encoder choose other blocks and codes.
#ifndef KARVEX_TESTS_TEST_DATA_H
#define KARVEX_TESTS_TEST_DATA_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace kvt {

// Words from a small vocabulary, in lines.
std::string text_data(size_t n, uint32_t seed);
// Random bytes.
std::string random_data(size_t n, uint32_t seed);
// Runs of one of four bytes, up to 300 long.
std::string run_data(size_t n, uint32_t seed);
// Records with slowly changing fields and short repeats at odd distances.
std::string binary_data(size_t n, uint32_t seed);

}  // namespace kvt

#endif
