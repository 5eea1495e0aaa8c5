// Little-endian words in byte arrays, as MD5 reads and writes them.
#ifndef MD5_DIGEST_BYTES_H
#define MD5_DIGEST_BYTES_H

#include <cstdint>

namespace md5_detail {

inline std::uint32_t load_le32(const unsigned char* p)
{
    // Both GCC and Clang turn this into one load on little-endian targets.
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

inline void store_le32(unsigned char* p, std::uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

} // namespace md5_detail

#endif
