/*
 * Hashes a buffer with OpenSSL's one-shot EVP call and spells the digest as lowercase hex,
 * throwing if the call fails.
 */
#include "oracle.h"

#include <openssl/evp.h>

#include <stdexcept>

std::string oracle_md5(const void* data, std::size_t size)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (EVP_Digest(data, size, digest, &digest_size, EVP_md5(), nullptr) != 1)
        throw std::runtime_error("EVP_Digest failed");
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < digest_size; ++i) {
        // High nibble first: byte 0x9a becomes '9', then 'a'.
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 15];
    }
    return text;
}
