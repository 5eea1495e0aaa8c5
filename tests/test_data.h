// Test data that needs no reference implementation, so that it serves every
// build, the big-endian one included.
#ifndef MD5_TESTS_TEST_DATA_H
#define MD5_TESTS_TEST_DATA_H

#include <cstddef>
#include <cstdint>
#include <vector>

// The value of a hexadecimal digit (either case), or -1 for any other byte.
int model_digit(int c);

// Reproducible pseudo-random bytes.
std::vector<unsigned char> random_bytes(std::size_t size, std::uint32_t seed);

#endif
