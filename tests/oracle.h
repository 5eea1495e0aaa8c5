// Independent digests from OpenSSL's libcrypto, and test data.
#ifndef MD5_TESTS_ORACLE_H
#define MD5_TESTS_ORACLE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Lowercase hexadecimal MD5 of `size` bytes at `data`, as OpenSSL computes it.
std::string oracle_md5(const void* data, std::size_t size);

// The value of a hexadecimal digit (either case), or -1 for any other byte.
int model_digit(int c);

// Reproducible pseudo-random bytes.
std::vector<unsigned char> random_bytes(std::size_t size, std::uint32_t seed);

#endif
