// Little-endian words in byte arrays, as MD5 reads and writes them.
#ifndef MD5_DIGEST_BYTES_H
#define MD5_DIGEST_BYTES_H

#include <cstdint>
#include <cstring>

namespace md5_detail {

// On little-endian targets a word is copied as a whole: the compilers then
// keep each load and store in one piece instead of splitting it into the
// bytes they can prove constant, which would stall the loads that follow.
inline std::uint32_t load_le32(const unsigned char* p)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
#else
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
#endif
}

inline void store_le32(unsigned char* p, std::uint32_t v)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(p, &v, sizeof v);
#else
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
#endif
}

} // namespace md5_detail

#endif
