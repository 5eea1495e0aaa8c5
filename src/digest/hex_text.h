// A digest's text form: 32 lowercase hexadecimal digits. The library's
// hexdigest() writes it, and so does md5sum, which includes this header
// rather than write the digits a second way.
#ifndef MD5_DIGEST_HEX_TEXT_H
#define MD5_DIGEST_HEX_TEXT_H

#include <cstddef>
#include <cstdint>

#include "bytes.h"

namespace md5_detail {

// Writes four bytes as eight lowercase hex digits, high nibble first, with a
// few word operations instead of eight table lookups: the nibbles are spread
// one per byte, then each becomes '0' + n, plus 39 more when n > 9 to reach
// 'a'. No byte carries into the next, since every value stays below 256.
inline void write_hex4(char* out, const unsigned char* bytes)
{
    std::uint64_t spread = load_le32(bytes);
    spread = (spread | spread << 16) & 0x0000ffff0000ffff;
    spread = (spread | spread << 8) & 0x00ff00ff00ff00ff;
    const std::uint64_t nibbles =
        (spread >> 4 & 0x000f000f000f000f) | (spread & 0x000f000f000f000f) << 8;
    const std::uint64_t letters = (nibbles + 0x0606060606060606) >> 4 & 0x0101010101010101;
    const std::uint64_t digits = nibbles + 0x3030303030303030 + letters * 39;
    store_le32(reinterpret_cast<unsigned char*>(out), std::uint32_t(digits));
    store_le32(reinterpret_cast<unsigned char*>(out) + 4, std::uint32_t(digits >> 32));
}

// The 16 bytes of `digest` as 32 digits at `out`, with no terminating NUL.
inline void write_digest_hex(char* out, const unsigned char* digest)
{
    for (std::size_t i = 0; i < 16; i += 4)
        write_hex4(&out[2 * i], &digest[i]);
}

} // namespace md5_detail

#endif
