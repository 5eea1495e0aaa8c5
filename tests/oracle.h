// Independent digests from OpenSSL's libcrypto.
#ifndef MD5_TESTS_ORACLE_H
#define MD5_TESTS_ORACLE_H

#include <cstddef>
#include <string>

#include "test_data.h"

// Lowercase hexadecimal MD5 of `size` bytes at `data`, as OpenSSL computes it.
std::string oracle_md5(const void* data, std::size_t size);

#endif
