// The digest's text form and the string conveniences.
#include <cstddef>
#include <cstdint>
#include <ostream>

#include "bytes.h"
#include "md5.h"

namespace {

// Writes four bytes as eight lowercase hex digits, high nibble first, with a
// few word operations instead of eight table lookups: the nibbles are spread
// one per byte, then each becomes '0' + n, plus 39 more when n > 9 to reach
// 'a'. No byte carries into the next, since every value stays below 256.
void write_hex4(char* out, const unsigned char* bytes)
{
    std::uint64_t spread = md5_detail::load_le32(bytes);
    spread = (spread | spread << 16) & 0x0000ffff0000ffff;
    spread = (spread | spread << 8) & 0x00ff00ff00ff00ff;
    const std::uint64_t nibbles =
        (spread >> 4 & 0x000f000f000f000f) | (spread & 0x000f000f000f000f) << 8;
    const std::uint64_t letters = (nibbles + 0x0606060606060606) >> 4 & 0x0101010101010101;
    const std::uint64_t digits = nibbles + 0x3030303030303030 + letters * 39;
    md5_detail::store_le32(reinterpret_cast<unsigned char*>(out), std::uint32_t(digits));
    md5_detail::store_le32(reinterpret_cast<unsigned char*>(out) + 4, std::uint32_t(digits >> 32));
}

} // namespace

std::string MD5::hexdigest() const
{
    if (!finalized)
        return std::string();
    // Allocating before reading the digest lets the allocation run while the
    // compression function's chain is still finishing, right after finalize.
    std::string text(32, '\0');
    for (std::size_t i = 0; i < 16; i += 4)
        write_hex4(&text[2 * i], &digest[i]);
    return text;
}

std::ostream& operator<<(std::ostream& out, MD5 md5)
{
    return out << md5.hexdigest();
}

std::string md5(const std::string text)
{
    return MD5(text).hexdigest();
}
